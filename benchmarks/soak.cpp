// Soak run: many recognitions of the sample scene in one process against the
// five trained object images, reporting resident memory as it goes. Every
// recognition frees its test image, candidates and match tables, so memory
// must stay flat once the first recognitions have warmed the allocator.
//
//   tavorin-soak [RECOGNITIONS]      (default 10000)
//
// Prints one line per report (every 1,000 recognitions, or a tenth of a
// smaller run) and fails when resident memory grew by more than the bound
// between the first and the last report, or when a recognition's results
// differ from the first one's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fstream>

#include "bench.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"

namespace {

const long kGrowthBoundKB = 4096;  // growth allowed after the first report

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string samplePath(const std::string& name) {
  return std::string(TAVORIN_SAMPLES_DIR) + "/" + name;
}

struct Result {
  int objectID;
  int modelID;
  double scale;
};

std::vector<Result> recognise(SiftTavorin& service, const std::string& scene) {
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(scene, matches);
  std::vector<Result> out;
  for (SiftMatch* m : matches) {
    out.push_back({m->objectID, m->modelID, m->scale});
    delete m;
  }
  return out;
}

bool same(const std::vector<Result>& a, const std::vector<Result>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].objectID != b[i].objectID || a[i].modelID != b[i].modelID || a[i].scale != b[i].scale)
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 10000;
  if (argc > 2 || (argc == 2 && (count = std::strtol(argv[1], nullptr, 10)) < 1)) {
    std::fprintf(stderr, "usage: %s [RECOGNITIONS]\n", argv[0]);
    return 2;
  }
  const long every = count >= 10000 ? 1000 : (count >= 10 ? count / 10 : 1);

  // The library's progress text goes nowhere; the report keeps the real output.
  std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int devnull = open("/dev/null", O_WRONLY);
  if (!report || devnull < 0) return 2;
  std::fflush(stdout);
  dup2(devnull, STDOUT_FILENO);
  close(devnull);

  SiftTavorin service;
  const char* objects[] = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};
  for (const char* name : objects) {
    if (service.train_addNewObject(samplePath(name)) < 0) {
      std::fprintf(stderr, "soak: could not train %s\n", name);
      return 1;
    }
  }
  const std::string scene = samplePath("scene.pgm");

  std::fprintf(report, "soak: %ld recognitions of scene.pgm, resident memory every %ld\n", count,
               every);
  std::fprintf(report, "%12s %12s %12s %10s\n", "recognitions", "resident KB", "growth KB",
               "s/recog");
  std::fflush(report);
  const std::vector<Result> first = recognise(service, scene);
  long firstKB = -1, lastKB = -1;
  long mismatches = 0;
  double start = bench::now();
  for (long i = 1; i <= count; ++i) {
    if (i > 1 && !same(recognise(service, scene), first)) ++mismatches;
    if (i % every == 0 || i == count) {
      const long kb = residentKB();
      if (firstKB < 0) firstKB = kb;
      lastKB = kb;
      const double now = bench::now();
      std::fprintf(report, "%12ld %12ld %12ld %10.3f\n", i, kb, kb - firstKB,
                   (now - start) / (i % every == 0 ? every : i % every));
      std::fflush(report);
      start = now;
    }
  }
  const long growth = lastKB - firstKB;
  std::fprintf(report, "soak: %zu matches per recognition, %ld differing, growth %ld KB (bound %ld)\n",
               first.size(), mismatches, growth, kGrowthBoundKB);
  std::fflush(report);
  if (first.empty() || mismatches > 0 || growth > kGrowthBoundKB) {
    std::fprintf(report, "soak: FAILED\n");
    return 1;
  }
  std::fprintf(report, "soak: flat\n");
  return 0;
}
