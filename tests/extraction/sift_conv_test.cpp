// One smoothing pass against the plain clamped convolution, bit for bit, on
// every instruction-set variant, for shapes around the tile sizes and for rows
// split into arbitrary blocks (as the extraction threads split them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extraction/sift-conv.h"
#include "extraction/sift.h"

namespace {

using SiftEngine::pixel_t;

// The pass as first written: clamped indices, taps summed in order from zero,
// output transposed.
std::vector<pixel_t> plainPass(const std::vector<pixel_t>& src, int width, int height,
                               const std::vector<pixel_t>& filter, int W) {
  std::vector<pixel_t> dst(src.size());
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      SiftEngine::float_t acc = 0;
      for (int t = 0; t <= 2 * W; ++t) {
        const int k = std::min(std::max(i + t - W, 0), width - 1);
        acc += filter[t] * src[static_cast<size_t>(j) * width + k];
      }
      dst[static_cast<size_t>(i) * height + j] = acc;
    }
  return dst;
}

std::vector<pixel_t> gaussian(int W, double sigma) {
  std::vector<pixel_t> f(2 * W + 1);
  float acc = 0;
  for (int t = 0; t <= 2 * W; ++t) {
    f[t] = static_cast<pixel_t>(std::exp(-0.5 * (t - W) * (t - W) / (sigma * sigma)));
    acc += f[t];
  }
  for (pixel_t& v : f) v /= acc;
  return f;
}

typedef void (*RowsPass)(pixel_t*, const pixel_t*, int, int, const pixel_t*, int, int, int);

bool sameBits(const std::vector<pixel_t>& a, const std::vector<pixel_t>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(pixel_t)) == 0;
}

TEST(Smoothing, EveryVariantEqualsThePlainPass) {
  std::vector<std::pair<const char*, RowsPass>> variants = {
      {"baseline", SiftEngine::Detail::econvolveRowsBaseline}};
  if (SiftEngine::Detail::hasAvx2Convolution())
    variants.push_back({"avx2", SiftEngine::Detail::econvolveRowsAvx2});
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(0, 1);
  const int shapes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {4, 4}, {7, 9},
                           {8, 8}, {16, 17}, {17, 16}, {31, 33}, {64, 40},
                           {1008, 9}};  // with W = 8, padded rows of exactly 4 KB
  for (const auto& shape : shapes) {
    const int width = shape[0], height = shape[1];
    std::vector<pixel_t> src(static_cast<size_t>(width) * height);
    for (pixel_t& v : src) v = level(rng);
    for (int W : {0, 1, 3, 8, 13, 40}) {
      const std::vector<pixel_t> filter = gaussian(W, std::max(W, 1) / 4.0);
      const std::vector<pixel_t> expected = plainPass(src, width, height, filter, W);
      const std::string what = std::to_string(width) + " x " + std::to_string(height) + ", W " +
                               std::to_string(W);
      std::vector<pixel_t> whole(src.size());
      SiftEngine::Detail::econvolve(whole.data(), src.data(), width, height, filter.data(), W);
      EXPECT_TRUE(sameBits(whole, expected)) << what;
      for (const auto& variant : variants) {
        // All rows at once, then in blocks of every size from 1 to 9 rows.
        for (int block = 0; block <= 9; ++block) {
          std::vector<pixel_t> out(src.size(), -1.0f);
          const int step = block == 0 ? height : block;
          for (int first = 0; first < height; first += step)
            variant.second(out.data(), src.data(), width, height, filter.data(), W, first,
                           std::min(height, first + step));
          EXPECT_TRUE(sameBits(out, expected)) << what << ", " << variant.first << ", blocks of "
                                               << step;
        }
      }
    }
  }
}

}  // namespace
