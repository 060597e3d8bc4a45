// Soak run: many recognitions of the sample scene in one process against the
// five trained object images, reporting resident memory as it goes. Every
// recognition frees its test image, candidates and match tables, so memory
// must stay flat once the first recognitions have warmed the allocator.
//
//   tavorin-soak [RECOGNITIONS]      (default 10000)
//
// Prints one line per report (every 1,000 recognitions, or a tenth of a
// smaller run) with the resident memory and the bytes the allocator has
// handed out and not had back. Fails when, between the first report and the
// last, the bytes in use grew by more than a small bound (anything a
// recognition forgot to free adds up there exactly) or resident memory grew
// by more than the allocator's own slack, or when a recognition's results
// differ from the first one's.
#include <fcntl.h>
#include <malloc.h>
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

// Growth allowed after the first report. Resident memory moves by a few
// megabytes with where the allocator places each recognition's large scale-
// space arrays; the bytes in use do not move unless something is kept.
const long kResidentBoundKB = 16384;
const long kInUseBoundKB = 256;

// Bytes handed out by malloc and not yet freed, in kilobytes.
long inUseKB() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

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
  std::fprintf(report, "%12s %12s %10s %10s %10s %8s\n", "recognitions", "resident KB", "growth", "in use KB",
               "growth", "s/recog");
  std::fflush(report);
  const std::vector<Result> first = recognise(service, scene);
  long firstKB = -1, lastKB = -1, firstInUse = -1, lastInUse = -1;
  long mismatches = 0;
  double start = bench::now();
  for (long i = 1; i <= count; ++i) {
    if (i > 1 && !same(recognise(service, scene), first)) ++mismatches;
    if (i % every == 0 || i == count) {
      const long kb = residentKB();
      const long used = inUseKB();
      if (firstKB < 0) {
        firstKB = kb;
        firstInUse = used;
      }
      lastKB = kb;
      lastInUse = used;
      const double now = bench::now();
      std::fprintf(report, "%12ld %12ld %10ld %10ld %10ld %8.3f\n", i, kb, kb - firstKB, used,
                   used - firstInUse, (now - start) / (i % every == 0 ? every : i % every));
      std::fflush(report);
      start = now;
    }
  }
  const long growth = lastKB - firstKB;
  const long inUseGrowth = lastInUse - firstInUse;
  std::fprintf(report,
               "soak: %zu matches per recognition, %ld differing; growth after the first report: "
               "resident %ld KB (bound %ld), in use %ld KB (bound %ld)\n",
               first.size(), mismatches, growth, kResidentBoundKB, inUseGrowth, kInUseBoundKB);
  std::fflush(report);
  if (first.empty() || mismatches > 0 || growth > kResidentBoundKB || inUseGrowth > kInUseBoundKB) {
    std::fprintf(report, "soak: FAILED\n");
    return 1;
  }
  std::fprintf(report, "soak: flat\n");
  return 0;
}
