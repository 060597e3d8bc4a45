// The detector's vectorised candidate scan against the one-sample-at-a-time
// test it replaces, on rows built to hit its corner cases: ties with
// neighbours, values exactly at the threshold, signed zeros, infinities and
// NaN, and every row width around the lane counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "extraction/sift-cpu.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-simd.h"
#include "util/testutil.h"

namespace {

using SiftEngine::pixel_t;

typedef int (*Scan)(const pixel_t* const*, int, float, int*);

std::vector<int> run(Scan scan, const pixel_t* const* rows, int w, float threshold) {
  std::vector<int> columns(static_cast<size_t>(w) + 1, -7);
  const int n = scan(rows, w, threshold, columns.data());
  columns.resize(static_cast<size_t>(n));
  return columns;
}

TEST(SiftDetectionScan, VectorisedScanFindsTheSameCandidates) {
  testutil::seed(20261220);
  std::mt19937& rng = testutil::rng();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float threshold = 0.8f * static_cast<float>(0.04 / 3 / 2);
  // Few distinct values make ties and threshold hits common.
  const float special[] = {0.0f, -0.0f, threshold, -threshold, std::nextafter(threshold, 0.0f),
                           -std::nextafter(threshold, 0.0f), 0.01f, -0.01f, 0.02f, -0.02f, inf, -inf, nan};
  std::vector<Scan> scans = {SiftEngine::Detail::scanDogRow};
#if TAVORIN_X86_KERNELS
  scans.push_back(SiftEngine::Detail::scanDogRowSse2);
  if (SiftEngine::Detail::processorHasAvx()) scans.push_back(SiftEngine::Detail::scanDogRowAvx);
  if (SiftEngine::Detail::cpuHasAvx512()) scans.push_back(SiftEngine::Detail::scanDogRowAvx512);
#endif

  long candidates = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    const int w = trial < 3000 ? 1 + trial % 40 : 64 + static_cast<int>(rng() % 200);
    const int mode = trial % 4;
    std::vector<std::vector<pixel_t>> data(9, std::vector<pixel_t>(static_cast<size_t>(w)));
    for (auto& row : data)
      for (pixel_t& v : row) {
        const unsigned pick = rng() % 100;
        if (mode == 0) v = std::uniform_real_distribution<float>(-0.03f, 0.03f)(rng);
        else if (mode == 1) v = special[rng() % 10];  // finite specials: many ties
        else if (pick < 3) v = special[10 + rng() % 3];
        else v = std::uniform_real_distribution<float>(-0.03f, 0.03f)(rng);
      }
    // Peaks and pits at the centre row, some tied with one neighbour.
    for (int x = 1; x + 1 < w; ++x) {
      if (rng() % 3 != 0) continue;
      const float peak = (rng() % 2 ? 1.0f : -1.0f) * (mode == 3 ? inf : 0.05f);
      data[4][x] = peak;
      if (rng() % 4 == 0) data[rng() % 9][x - 1 + static_cast<int>(rng() % 3)] = peak;
    }
    const pixel_t* rows[9];
    for (int r = 0; r < 9; ++r) rows[r] = data[r].data();
    const float t = trial % 7 == 0 ? 0.0f : threshold;
    const std::vector<int> expected = run(SiftEngine::Detail::scanDogRowReference, rows, w, t);
    candidates += static_cast<long>(expected.size());
    for (Scan scan : scans) ASSERT_EQ(run(scan, rows, w, t), expected) << "trial " << trial << " width " << w;
  }
  EXPECT_GT(candidates, 10000);  // the cases did exercise the accepting path
}

}  // namespace
