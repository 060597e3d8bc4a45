// KnowledgeBase::readFromFile on arbitrary section text, read into a store
// that already holds a small knowledge base. A section that is refused must
// leave that store exactly as it was (its saved form is the oracle); one that
// reads must save and read back to the same bytes.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/fuzz_common.h"
#include "knowledge/KnowledgeBase.h"

namespace {

const char kReference[] = TAVORIN_FUZZ_KB_SECTION;

// The section as the service saves it (fixed, 8 decimals).
std::string saved(KnowledgeBase& kb, const std::string& path) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.precision(8);
    out.setf(std::ios::fixed | std::ios::showpoint);
    kb.saveToFile(out);
  }
  return fuzz::slurp(path);
}

bool readFrom(KnowledgeBase& kb, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return kb.readFromFile(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input(".kb");
  static fuzz::InputFile output(".kb-saved");
  static KnowledgeBase* kb = nullptr;
  static std::string reference;
  if (!kb) {
    kb = new KnowledgeBase();
    fuzz::check(input.write(reinterpret_cast<const uint8_t*>(kReference), sizeof kReference - 1),
                "write the reference");
    fuzz::check(readFrom(*kb, input.path()), "the reference section reads");
    reference = saved(*kb, output.path());
  }
  if (!input.write(data, size)) return 0;

  if (!readFrom(*kb, input.path())) {
    fuzz::check(saved(*kb, output.path()) == reference, "a refused section changes nothing");
    return 0;
  }
  // Read: recognition could size its match tables for it (an absurd size is
  // an allocation beyond libFuzzer's malloc limit) ...
  {
    MatchTable table = kb->makeMatchTable();
    fuzz::check(!table.empty() || kb->objects.empty(), "a match table for every object");
  }
  // ... and the saved form is a fixed point of save and read.
  const std::string first = saved(*kb, output.path());
  const std::string copy = input.path() + ".copy";
  {
    std::ofstream(copy, std::ios::binary) << first;
  }
  fuzz::check(readFrom(*kb, copy), "a saved section reads back");
  std::remove(copy.c_str());
  fuzz::check(saved(*kb, output.path()) == first, "save, read and save give the same bytes");

  // Back to the reference for the next input.
  fuzz::check(input.write(reinterpret_cast<const uint8_t*>(kReference), sizeof kReference - 1),
              "write the reference");
  fuzz::check(readFrom(*kb, input.path()), "the reference section reads again");
  return 0;
}
