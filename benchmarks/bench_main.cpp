#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench.h"

namespace bench {

namespace {
std::map<std::string, Section>& sections() {
  static std::map<std::string, Section> s;
  return s;
}
bool quickMode = false;

long statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}
}  // namespace

bool registerSection(const char* name, Section section) {
  sections()[name] = section;
  return true;
}

long residentKB() { return statusField("VmRSS:"); }
long peakResidentKB() { return statusField("VmHWM:"); }

std::string samplePath(const std::string& name) { return std::string(TAVORIN_SAMPLES_DIR) + "/" + name; }

bool quick() { return quickMode; }

}  // namespace bench

// Usage: tavorin-bench [--quick] [--list] [SECTION...]; no section runs all.
int main(int argc, char** argv) {
  std::map<std::string, bench::Section>& all = bench::sections();
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--quick") == 0) {
      bench::quickMode = true;
    } else if (std::strcmp(argv[first], "--list") == 0) {
      for (auto& s : all) std::printf("%s\n", s.first.c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--list] [SECTION...]\n", argv[0]);
      return 2;
    }
  }
  if (first == argc) {
    for (auto& s : all) {
      std::printf("== %s ==\n", s.first.c_str());
      std::fflush(stdout);
      s.second();
    }
    return 0;
  }
  for (int i = first; i < argc; ++i) {
    auto it = all.find(argv[i]);
    if (it == all.end()) {
      std::fprintf(stderr, "unknown section '%s' (see --list)\n", argv[i]);
      return 2;
    }
    std::printf("== %s ==\n", it->first.c_str());
    std::fflush(stdout);
    it->second();
  }
  return 0;
}
