#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "extraction/sift.h"
#include "util/testutil.h"

// The windows compute only the tiles of the gradient cache they read. These
// tests hold that to the whole cache of prepareGrad: the same bits wherever a
// window looks, whatever was computed before, on every octave and level.
using SiftEngine::Sift;
using SiftEngine::float_t;
using SiftEngine::pixel_t;

namespace {

// Noise with some structure, in a size that is no multiple of any tile.
std::vector<pixel_t> texture(int w, int h) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::vector<pixel_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[static_cast<size_t>(y) * w + x] = ((x / 9 + y / 7) % 2 ? 0.6f : 0.1f) + noise(gen);
  return px;
}

const int W = 203, H = 147, S = 3;

Sift* engine(const std::vector<pixel_t>& px) {
  const float_t sigma0 = 1.6f * std::pow(2.0f, 1.0f / S);
  return new Sift(px.data(), W, H, 0.5f, sigma0, 5, S, -1, -1, S + 1);
}

// The interior samples of level s of octave o, from the whole cache.
std::vector<float_t> wholeLevel(Sift& sift, int o, int s) {
  sift.tempIsGrad = false;
  sift.prepareGrad(o);
  const long wh = static_cast<long>(sift.getOctaveWidth(o)) * sift.getOctaveHeight(o);
  const float_t* M = sift.gradientLevel(o, s);
  const float_t* A = sift.gradientAngles(o, s);
  std::vector<float_t> both(M, M + wh);
  both.insert(both.end(), A, A + wh);
  return both;
}

bool sameBits(float_t a, float_t b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Random windows on random octaves and levels, in random order: every sample
// a window asked for holds the whole cache's value, also after the cache moved
// to another octave and back (no tile of the earlier octave may count then).
TEST(GradientTiles, WindowsReadTheWholeCacheValues) {
  const std::vector<pixel_t> px = texture(W, H);
  std::unique_ptr<Sift> reference(engine(px));
  std::unique_ptr<Sift> lazy(engine(px));
  std::vector<std::vector<std::vector<float_t>>> whole;
  for (int o = reference->omin; o < reference->omin + reference->O; ++o) {
    whole.emplace_back();
    for (int s = reference->smin + 1; s <= reference->smax - 2; ++s) whole.back().push_back(wholeLevel(*reference, o, s));
  }
  std::mt19937 gen(11);
  long checked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int o = lazy->omin + static_cast<int>(gen() % lazy->O);
    const int s = lazy->smin + 1 + static_cast<int>(gen() % (lazy->smax - lazy->smin - 2));
    const int w = lazy->getOctaveWidth(o), h = lazy->getOctaveHeight(o);
    // Windows reaching past the borders too: only interior samples are asked for.
    const int x0 = static_cast<int>(gen() % (w + 20)) - 10, y0 = static_cast<int>(gen() % (h + 20)) - 10;
    const int x1 = x0 + static_cast<int>(gen() % 70), y1 = y0 + static_cast<int>(gen() % 70);
    lazy->prepareGradWindow(o, s, y0, y1, x0, x1);
    const float_t* M = lazy->gradientLevel(o, s);
    const float_t* A = lazy->gradientAngles(o, s);
    const std::vector<float_t>& want = whole[o - lazy->omin][s - lazy->smin - 1];
    const long wh = static_cast<long>(w) * h;
    for (int y = std::max(y0, 1); y <= std::min(y1, h - 2); ++y)
      for (int x = std::max(x0, 1); x <= std::min(x1, w - 2); ++x) {
        const long i = static_cast<long>(y) * w + x;
        ASSERT_TRUE(sameBits(M[i], want[i]) && sameBits(A[i], want[wh + i]))
            << "octave " << o << " level " << s << " at " << x << ", " << y;
        ++checked;
      }
    // Now and then the smoothing scratch is overwritten, as the detector does.
    if (trial % 50 == 49) {
      std::fill(lazy->temp, lazy->temp + lazy->tempReserved, -1.0f);
      lazy->tempIsGrad = false;
    }
  }
  EXPECT_GT(checked, 100000);
}

// Orientations and descriptors of detected keypoints and of keypoints at the
// borders, taken in an order that hops between octaves, against an engine
// whose whole cache was prepared before each keypoint.
TEST(GradientTiles, KeypointsDescribeAsWithTheWholeCache) {
  const std::vector<pixel_t> px = texture(W, H);
  std::unique_ptr<Sift> reference(engine(px));
  std::unique_ptr<Sift> lazy(engine(px));
  lazy->detectKeypoints(0.005f, 10.0f);
  std::vector<Sift::Keypoint> keypoints = lazy->keypoints;
  ASSERT_GT(keypoints.size(), 20u);
  for (float_t sigma : {1.0f, 3.0f, 9.0f, 40.0f})
    for (float_t x : {0.0f, 1.0f, W / 2.0f, W - 1.0f})
      for (float_t y : {0.0f, H - 1.0f, 33.3f}) keypoints.push_back(lazy->getKeypoint(x, y, sigma));
  std::shuffle(keypoints.begin(), keypoints.end(), std::mt19937(5));
  int described = 0;
  for (const Sift::Keypoint& k : keypoints) {
    if (!lazy->isUsable(k)) continue;
    float_t a[4], b[4];
    reference->tempIsGrad = false;
    reference->prepareGrad(k.o);
    const int n = lazy->computeKeypointOrientations(a, k);
    ASSERT_EQ(n, reference->computeKeypointOrientations(b, k));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(sameBits(a[i], b[i]));
      float_t da[128] = {}, db[128] = {};
      lazy->computeKeypointDescriptor(da, k, a[i]);
      reference->computeKeypointDescriptor(db, k, b[i]);
      ASSERT_EQ(std::memcmp(da, db, sizeof da), 0) << "keypoint at " << k.x << ", " << k.y << " octave " << k.o;
      ++described;
    }
  }
  EXPECT_GT(described, 20);
}
