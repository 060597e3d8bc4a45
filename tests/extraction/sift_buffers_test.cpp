// Engines hand their buffers on to the next engine of the same shape. What the
// last engine left in them (levels, differences of Gaussians, gradients of
// another image) must not show in the next engine's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine_results.h"
#include "extraction/sift.h"

using SiftEngine::Sift;
using SiftEngine::pixel_t;

namespace {

const int S = 3;

std::vector<pixel_t> noise(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> v(0.0f, 1.0f);
  std::vector<pixel_t> px(static_cast<size_t>(w) * h);
  for (pixel_t& p : px) p = v(rng);
  return px;
}

std::unique_ptr<Sift> engine(const std::vector<pixel_t>& px, int w, int h) {
  const float sigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / S));
  return std::unique_ptr<Sift>(new Sift(px.data(), w, h, 0.5f, sigma0, 4, S, -1, -1, S + 1));
}

// Everything an extraction reads from an engine: levels, keypoints and the
// orientations and descriptors of the first keypoints.
std::vector<float> results(Sift& sift) { return enginetest::results(sift, true, 300); }

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(SiftBuffers, ReusedBuffersGiveTheResultsOfFreshOnes) {
  const int w = 96, h = 72;
  const std::vector<pixel_t> a = noise(w, h, 1), b = noise(w, h, 2);
  const std::vector<pixel_t> odd(static_cast<size_t>(w) * h, std::nanf(""));  // NaN everywhere
  // Fresh buffers: the spare set, if any, has another shape.
  engine(noise(50, 40, 3), 50, 40).reset();
  std::unique_ptr<Sift> fresh = engine(b, w, h);
  const std::vector<float> expected = results(*fresh);
  fresh.reset();

  for (const std::vector<pixel_t>* before : {&a, &odd}) {
    std::unique_ptr<Sift> first = engine(*before, w, h);
    results(*first);
    // The scratch now holds the gradients of the last level described; all
    // levels' (prepareGrad) go to a larger one, which is kept too.
    const pixel_t* used = first->temp;
    for (int o = first->omin; o < first->omin + first->O; ++o) first->prepareGrad(o);
    first.reset();
    std::unique_ptr<Sift> second = engine(b, w, h);
    EXPECT_EQ(second->temp, used);  // the case this test is about did happen
    EXPECT_TRUE(sameBits(results(*second), expected));
  }
}

TEST(SiftBuffers, EnginesAliveTogetherKeepTheirOwnBuffers) {
  const int w = 64, h = 48;
  const std::vector<pixel_t> a = noise(w, h, 4), b = noise(w, h, 5);
  const std::vector<float> ra = results(*engine(a, w, h)), rb = results(*engine(b, w, h));
  std::unique_ptr<Sift> x = engine(a, w, h);
  std::unique_ptr<Sift> y = engine(b, w, h);
  EXPECT_NE(x->temp, y->temp);
  EXPECT_TRUE(sameBits(results(*x), ra));
  EXPECT_TRUE(sameBits(results(*y), rb));
  // A second image through the same engine, and one of another shape.
  x->process(b.data(), w, h);
  EXPECT_TRUE(sameBits(results(*x), rb));
  const std::vector<pixel_t> c = noise(40, 30, 6);
  const std::vector<float> rc = results(*engine(c, 40, 30));
  y->process(c.data(), 40, 30);
  EXPECT_TRUE(sameBits(results(*y), rc));
}

}  // namespace
