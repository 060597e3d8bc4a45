// SiftTavorin::loadFile on arbitrary database files, loaded into a service
// that already holds a small database with an image. A refused file must
// leave that service exactly as it was (its saved form is the oracle); one
// that loads must save and load back to the same bytes.
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_common.h"
#include "service/SiftTavorin.h"

namespace {

const char kReference[] =
    "1\n4\n1\n"
    "2\n2 1\n7 9 \n1\n1\n4\n2 1 10 11 \n1\n2 \n"
    TAVORIN_FUZZ_KB_SECTION;

std::string saved(SiftTavorin& service, const std::string& path) {
  fuzz::check(service.saveToFile(path.c_str(), true), "a loaded service saves");
  return fuzz::slurp(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input(".db");
  static fuzz::InputFile output(".db-saved");
  static SiftTavorin* service = nullptr;
  static std::string reference;
  const uint8_t* ref = reinterpret_cast<const uint8_t*>(kReference);
  if (!service) {
    service = new SiftTavorin();
    fuzz::check(input.write(ref, sizeof kReference - 1), "write the reference");
    fuzz::check(service->loadFile(input.path().c_str()), "the reference database loads");
    reference = saved(*service, output.path());
  }
  if (!input.write(data, size)) return 0;

  if (!service->loadFile(input.path().c_str())) {
    fuzz::check(saved(*service, output.path()) == reference, "a refused file changes nothing");
    return 0;
  }
  // Loaded: a recognition could size its match tables for it, and the saved
  // form is a fixed point of save and load.
  {
    MatchTable table = service->knowledgeBase.makeMatchTable();
    (void)table;
  }
  const std::string first = saved(*service, output.path());
  fuzz::check(service->loadFile(output.path().c_str()), "a saved database loads back");
  fuzz::check(saved(*service, output.path()) == first, "save, load and save give the same bytes");

  fuzz::check(input.write(ref, sizeof kReference - 1), "write the reference");
  fuzz::check(service->loadFile(input.path().c_str()), "the reference database loads again");
  return 0;
}
