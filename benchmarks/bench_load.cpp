// Reading a knowledge-base file of 100,000 engine-like keypoints (integer
// descriptors 0 to 255, as extraction gives) against the bare cost of parsing
// every number in it, and how the read scales with the file's size.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "knowledge/KnowledgeBase.h"
#include "search/KDTree.h"

// Draws from the caller's generator, so equal seeds and equal call orders give equal keypoints.
// The keypoints are newly allocated and this function keeps no pointer to them.
std::vector<keypoint*> bench::engineLikeKeypoints(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<keypoint*> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) {
    keypoint* k = new keypoint();
    k->imageX = k->modelX = 640 * u(rng);
    k->imageY = k->modelY = 480 * u(rng);
    k->imageScale = k->modelScale = 1 + 4 * u(rng);
    k->imageOrientation = k->modelOrientation = 6.28 * u(rng) - 3.14;
    k->desc.resize(128);
    for (double& v : k->desc) {
      // One draw decides both things: its last decimal digit whether the value is 0, its higher
      // bits the value otherwise. For r = 1234567 the digit is 7, so the value is 77160 % 256 =
      // 104.
      const unsigned r = rng();
      v = r % 10 < 3 ? 0.0 : static_cast<double>((r >> 4) % 256);
    }
    keys.push_back(k);
  }
  return keys;
}

namespace {

// The floor: read the file and convert every whitespace-separated token with
// strtod, nothing else.
double parseNumbersSeconds(const std::string& path, size_t& numbers) {
  // The clock starts before the file is opened, so the floor includes reading it into memory as
  // well as the conversions.
  const double t0 = bench::now();
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double sum = 0;
  numbers = 0;
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
    if (!*p) break;
    char* end;
    // strtod leaves end at p when nothing could be converted, which is how words are told from
    // numbers. A mixed token such as 12ab counts once as 12, and the next pass skips ab.
    sum += std::strtod(p, &end);
    if (end == p) {  // a name: skip the word
      while (*p && *p != ' ' && *p != '\n') ++p;
    } else {
      p = end;
      ++numbers;
    }
  }
  const double t = bench::now() - t0;
  if (sum == -1.0) std::printf("%g\n", sum);  // keep the conversions
  return t;
}

void runSize(int keypoints, std::mt19937& rng, const std::string& dir) {
  KnowledgeBase kb;
  {
    bench::QuietStdout quiet;
    const int objects = 100;
    for (int o = 0; o < objects; ++o) {
      // The division is whole, so sizes should be multiples of 100: 10050 would store only 10000
      // keypoints while the row still printed 10050.
      std::vector<keypoint*> keys = bench::engineLikeKeypoints(keypoints / objects, rng);
      kb.learn_newObject(&keys);
    }
  }
  const std::string path = dir + "/kb.txt";
  {
    std::ofstream out(path);
    out.precision(8);
    out.setf(std::ios::fixed | std::ios::showpoint);
    kb.saveToFile(out);
  }
  size_t numbers = 0;
  double parse = 1e9;
  // The best of three is kept, starting from a value above any real time. The count of numbers is
  // set afresh on each pass, so it is not tripled.
  for (int r = 0; r < 3; ++r) parse = std::min(parse, parseNumbersSeconds(path, numbers));
  double read = 1e9, rebuild = 1e9;
  bool ok = true;
  for (int r = 0; r < 3; ++r) {
    // A new base for each round, so that every read starts empty. Its destruction falls at the end
    // of the round, after both times are taken.
    KnowledgeBase copy;
    const double t0 = bench::now();
    {
      bench::QuietStdout quiet;
      std::ifstream in(path);
      // The read stands left of && so that it runs even after an earlier failure; in the other
      // order a failed round would make the later ones look very fast. One failure marks the whole
      // row.
      ok = copy.readFromFile(in) && ok;
      copy.ensureIndex();  // the read leaves it to the first search
    }
    read = std::min(read, bench::now() - t0);
    const double t1 = bench::now();
    // Declared after the base whose keypoints it indexes, and therefore destroyed before it.
    KDTree tree(copy.keypoints);
    rebuild = std::min(rebuild, bench::now() - t1);
  }
  std::ifstream sized(path, std::ios::binary | std::ios::ate);
  const double megabytes = static_cast<double>(sized.tellg()) / 1e6;
  // The ratio is the full read over the bare parse: 300 ms against 100 ms prints 3.00.
  std::printf("%9d  %8.1f  %10zu  %9.0f  %9.0f  %9.0f  %6.2f%s\n", keypoints, megabytes, numbers,
              parse * 1e3, read * 1e3, rebuild * 1e3, read / parse, ok ? "" : "  READ FAILED");
  std::fflush(stdout);
  // Each size writes to this same path, and the directory must be empty again when the section
  // calls rmdir.
  std::remove(path.c_str());
}

}  // namespace

TAVORIN_BENCH(load) {
  char dir[] = "/tmp/tavorin-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    std::printf("load: cannot make a scratch directory\n");
    return;
  }
  std::mt19937 rng(99u);
  std::printf("knowledge-base file read (best of 3) against parsing its numbers with strtod;\n");
  std::printf("the read includes the index rebuild, also shown alone.\n");
  std::printf("%9s  %8s  %10s  %9s  %9s  %9s  %6s\n", "keypoints", "MB", "numbers", "parse ms",
              "read ms", "index ms", "ratio");
  const std::vector<int> sizes =
      bench::quick() ? std::vector<int>{10000} : std::vector<int>{25000, 50000, 100000, 200000};
  for (int n : sizes) runSize(n, rng, dir);
  rmdir(dir);
}
