// The benchmarks' helpers that every benchmark program shares: memory
// figures and the sample images' place.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench.h"

namespace bench {

namespace {
long statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}
}  // namespace

long residentKB() { return statusField("VmRSS:"); }
long peakResidentKB() { return statusField("VmHWM:"); }

std::string samplePath(const std::string& name) { return std::string(TAVORIN_SAMPLES_DIR) + "/" + name; }

}  // namespace bench
