#ifndef TAVORIN_BENCHMARKS_BENCH_H
#define TAVORIN_BENCHMARKS_BENCH_H

#include <chrono>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// A named benchmark section of the tavorin-bench program. Each section prints
// its own figures; sections register themselves with TAVORIN_BENCH.
class KnowledgeBase;
class keypoint;
class SiftMatch;
class SiftTavorin;
struct ImageBuffer;

namespace bench {

typedef void (*Section)();
bool registerSection(const char* name, Section section);

// Seconds since an arbitrary start, from a steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident set size and its peak, in kilobytes, from /proc/self/status.
long residentKB();
long peakResidentKB();

// Path of a bundled sample image.
std::string samplePath(const std::string& name);

// Silences the library's progress text on std::cout while it lives, so the
// figures stay readable.
class QuietStdout {
public:
  QuietStdout() : previous_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(previous_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

private:
  std::ostringstream sink_;
  std::streambuf* previous_;
};

// True when the run asked for the quick variant (smaller sizes), as CI does.
bool quick();

// The catalogue file given with --catalogue PATH, empty without one.
const std::string& cataloguePath();

// The keypoint count given with --keypoints N, or `fallback` without one.
int keypointCount(int fallback);

// The thread count given with --threads N (at least 1), or 4 without one.
int threads();

// n keypoints like extraction's: frames spread over a 640 x 480 image,
// descriptors of integers 0 to 255, about 30 % of them 0. The caller owns them.
std::vector<keypoint*> engineLikeKeypoints(int n, std::mt19937& rng);

// Best times over the rounds of keypoint matching (index search, ratio test,
// propagation) and model matching (clustering, fitting, scoring) of fresh
// copies of the test keypoints, called on the knowledge base directly.
void matchingSplit(KnowledgeBase& kb, const std::vector<keypoint*>& testKeypoints, int rounds,
                   double* keypointMatching, double* modelMatching);

// One recognition of the image with the service, its two steps timed apart:
// extraction into the test image, then matching. The caller owns the matches.
std::vector<SiftMatch*> recognise(SiftTavorin& service, const ImageBuffer& image, double* extraction,
                                  double* matching);

}  // namespace bench

#define TAVORIN_BENCH(name)                                                   \
  static void bench_section_##name();                                         \
  static const bool bench_registered_##name =                                 \
      bench::registerSection(#name, bench_section_##name);                    \
  static void bench_section_##name()

#endif
