// Row doubling against its definition, on shapes around the block size of
// the implementation (and single columns), with values whose means round.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "extraction/sift.h"

namespace {

using SiftEngine::pixel_t;

TEST(SiftResample, RowDoublingWritesTheTransposedDefinition) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  const int shapes[][2] = {{1, 1}, {1, 17}, {2, 1}, {5, 15}, {7, 16}, {9, 33}, {31, 47}, {64, 64}, {3, 100}};
  for (const auto& shape : shapes) {
    const int w = shape[0], h = shape[1];
    std::vector<pixel_t> src(static_cast<size_t>(w) * h);
    for (pixel_t& p : src) p = value(rng);
    std::vector<pixel_t> dst(static_cast<size_t>(2 * w) * h, -1.0f);
    SiftEngine::Detail::copyAndUpsampleRows(dst.data(), src.data(), w, h);
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < 2 * w; ++i) {
        const int x = i / 2;
        const pixel_t* r = &src[static_cast<size_t>(y) * w];
        const pixel_t expected = i % 2 == 0 || x == w - 1 ? r[x] : (r[x] + r[x + 1]) / 2.0f;
        ASSERT_EQ(dst[static_cast<size_t>(i) * h + y], expected) << w << "x" << h << " at " << i << "," << y;
      }
  }
}

}  // namespace
