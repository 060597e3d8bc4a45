// Opening a damaged catalogue file: the catalogue opened for reading, listed,
// asked for its parameters and exported (which loads every record and blob).
// Whatever the bytes, nothing crashes and the file is left exactly as it was,
// with nothing beside it.
#include <unistd.h>

#include <memory>
#include <string>

#include "catalogue/Catalogue.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input(".db");
  static fuzz::InputFile output(".txt");
  if (!input.write(data, size)) return 0;
  const std::string before(reinterpret_cast<const char*>(data), size);
  {
    CatalogueResult<std::unique_ptr<Catalogue>> opened = Catalogue::open(input.path(), false);
    if (opened.ok()) {
      Catalogue& c = *opened.value;
      CatalogueResult<CatalogueListing> listing = c.list();
      if (listing.ok()) {
        for (const ObjectSummary& o : listing.value.objects)
          fuzz::check(o.keypoints < (size_t(1) << 40), "keypoint counts are counts");
      }
      c.parameters();
      c.exportText(output.path());
    }
  }
  fuzz::check(fuzz::slurp(input.path()) == before, "reading a catalogue changes nothing");
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fuzz::check(access((input.path() + suffix).c_str(), F_OK) != 0, "nothing is left beside the file");
  return 0;
}
