/*
 * Keeps a table of benchmark sections by name and runs those chosen on the command line. Sections
 * enter the table through registerSection; main then turns the options into settings that the
 * sections read back through the small accessors in namespace bench. Options are parsed and names
 * checked before the first section starts, so a mistyped name costs no benchmark time. Sections
 * run in the order given, or in alphabetical order when none is named.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

namespace {
// The table is a local static, built on first use, so a section may register during static
// initialisation whatever order the source files are initialised in.
std::map<std::string, Section>& sections() {
  static std::map<std::string, Section> s;
  return s;
}
bool quickMode = false;
std::string catalogueFile;
int keypointOption = 0;
int threadOption = 4;
}  // namespace

// A second section with the same name replaces the first. The constant result lets a call serve as
// the initialiser of a variable.
bool registerSection(const char* name, Section section) {
  sections()[name] = section;
  return true;
}

bool quick() { return quickMode; }

const std::string& cataloguePath() { return catalogueFile; }

int keypointCount(int fallback) { return keypointOption > 0 ? keypointOption : fallback; }

int threads() { return threadOption; }

}  // namespace bench

// Usage: tavorin-bench [--quick] [--catalogue PATH] [--keypoints N] [--threads N]
// [--list] [SECTION...]; no section runs all.
int main(int argc, char** argv) {
  std::map<std::string, bench::Section>& all = bench::sections();
  // Options may stand anywhere among the section names.
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') {
      names.push_back(argv[i]);
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      bench::quickMode = true;
    } else if (std::strcmp(argv[i], "--catalogue") == 0 && i + 1 < argc) {
      bench::catalogueFile = argv[++i];
    } else if (std::strcmp(argv[i], "--keypoints") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is no number, and negatives are raised to 0; either way
      // keypointCount then returns the section's own fallback. Threads are raised to at least 1 in
      // the same way.
      bench::keypointOption = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      bench::threadOption = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--list") == 0) {
      for (auto& s : all) std::printf("%s\n", s.first.c_str());
      return 0;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--catalogue PATH] [--keypoints N] [--threads N] [--list] "
                   "[SECTION...]\n",
                   argv[0]);
      return 2;
    }
  }
  for (const std::string& name : names)
    if (all.find(name) == all.end()) {
      std::fprintf(stderr, "unknown section '%s' (see --list)\n", name.c_str());
      return 2;
    }
  if (names.empty())
    for (auto& s : all) names.push_back(s.first);
  for (const std::string& name : names) {
    std::printf("== %s ==\n", name.c_str());
    // Flushed so that the heading is visible while a long section is still running.
    std::fflush(stdout);
    all.find(name)->second();
  }
  return 0;
}
