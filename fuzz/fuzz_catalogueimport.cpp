// The catalogue's import of a text database on arbitrary file content, into
// an empty in-memory catalogue. A refused file leaves the catalogue exactly
// as it was (its export is the oracle); one that imports exports what the
// service itself saves after reading the file, and imports again to the same
// export.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "catalogue/Catalogue.h"
#include "fuzz/fuzz_common.h"
#include "service/SiftTavorin.h"

namespace {

std::string exported(Catalogue& c, const fuzz::InputFile& file) {
  CatalogueResult<TextExport> e = c.exportText(file.path());
  fuzz::check(e.ok(), "a catalogue exports");
  return fuzz::slurp(file.path());
}

// What the service writes after reading the file, or empty when it refuses it.
std::string serviceResave(const fuzz::InputFile& from, const fuzz::InputFile& to) {
  SiftTavorin service;
  std::ostringstream progress;
  std::streambuf* out = std::cout.rdbuf(progress.rdbuf());
  const bool loaded = service.loadFile(from.path().c_str());
  std::cout.rdbuf(out);
  if (!loaded) return std::string();
  const bool withImages = fuzz::slurp(from.path()).compare(0, 1, "1") == 0;
  fuzz::check(service.saveToFile(to.path().c_str(), withImages), "the service saves what it read");
  return fuzz::slurp(to.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input(".txt");
  static fuzz::InputFile output(".exported");
  static fuzz::InputFile resaved(".resaved");
  static std::string empty;
  if (empty.empty()) {
    std::unique_ptr<Catalogue> fresh = Catalogue::inMemory();
    empty = exported(*fresh, output);
  }
  if (!input.write(data, size)) return 0;

  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  CatalogueResult<TextImport> r = c->importText(input.path());
  if (!r.ok()) {
    fuzz::check(r.error.kind != CatalogueErrorKind::none, "a refusal has a kind");
    fuzz::check(exported(*c, output) == empty, "a refused import changes nothing");
    return 0;
  }
  const std::string first = exported(*c, output);
  fuzz::check(first == serviceResave(input, resaved), "the export is what the service saves");
  std::unique_ptr<Catalogue> again = Catalogue::inMemory();
  fuzz::check(again->importText(output.path()).ok(), "an export imports");
  fuzz::check(exported(*again, resaved) == first, "import and export are a fixed point");
  return 0;
}
