#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "extraction/sift-exp.h"
#include "extraction/sift.h"

using SiftEngine::Detail::expnApprox;
using SiftEngine::Detail::expnBatch;
using SiftEngine::Detail::expnExact;
using SiftEngine::Detail::expnNearRounding;

namespace {

// The weight as the engine has always defined it.
float oldWeight(float x) {
  if (!(x <= 25.0f)) x = 25.0f;
  return static_cast<float>(std::exp(-static_cast<double>(x)));
}

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Compares expnBatch over xs (one call, so blocks and their tails are
// crossed) and fast_expn with the old weight, bit for bit.
void expectOldWeights(const std::vector<float>& xs, bool scalarToo) {
  std::vector<float> out(xs.size());
  expnBatch(out.data(), xs.data(), static_cast<int>(xs.size()));
  int failures = 0;
  for (size_t i = 0; i < xs.size() && failures < 10; ++i) {
    const float want = oldWeight(xs[i]);
    if (floatBits(out[i]) != floatBits(want)) {
      ADD_FAILURE() << "x = " << xs[i] << " (0x" << std::hex << floatBits(xs[i]) << std::dec
                    << "): batch " << out[i] << ", old " << want;
      ++failures;
    }
    if (scalarToo && floatBits(SiftEngine::fast_expn(xs[i])) != floatBits(want)) {
      ADD_FAILURE() << "fast_expn(" << xs[i] << ") differs from the old weight";
      ++failures;
    }
  }
}

const float largestArgumentBelow25 = 0x1.8fffffp4f;  // the float just below 25

TEST(SiftExp, EdgeCasesGiveTheOldWeights) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> xs = {0.0f, -0.0f, FLT_TRUE_MIN, FLT_MIN, FLT_EPSILON, 0x1p-25f, 0x1p-24f,
                           0.5f, 1.0f, 0.6931472f, 1.5625f, 4.5f, largestArgumentBelow25, 25.0f,
                           0x1.900002p4f, 1e9f, FLT_MAX, inf, nan, -nan};
  expectOldWeights(xs, true);
  std::vector<float> out(1);
  expnBatch(out.data(), &xs[0], 1);
  EXPECT_EQ(out[0], 1.0f);
  expnBatch(out.data(), &xs[18], 1);  // NaN counts as the largest argument
  EXPECT_EQ(out[0], static_cast<float>(std::exp(-25.0)));
  // Negative arguments never come from the engine; the batch still gives the
  // defining expression for them (fast_expn asserts against them).
  expectOldWeights({-0x1p-30f, -1.0f, -3.5f, -80.0f, -200.0f, -inf}, false);
}

TEST(SiftExp, RandomArgumentsOverTheWholeRangeGiveTheOldWeights) {
  std::mt19937 rng(20261220);
  std::uniform_real_distribution<float> uniform(0.0f, 25.0f);
  // Uniform bit patterns below 25 weigh every binade, down to the subnormals.
  std::uniform_int_distribution<uint32_t> pattern(0, floatBits(25.0f));
  std::vector<float> xs;
  for (int i = 0; i < 1000000; ++i) xs.push_back(uniform(rng));
  for (int i = 0; i < 1000000; ++i) xs.push_back(bitsFloat(pattern(rng)));
  // The descriptor's arguments: (nx^2 + ny^2) / 8 for bin coordinates.
  std::uniform_real_distribution<float> coordinate(-2.5f, 2.5f);
  for (int i = 0; i < 200000; ++i) {
    const float nx = coordinate(rng), ny = coordinate(rng);
    xs.push_back((nx * nx + ny * ny) / 8);
  }
  expectOldWeights(xs, false);
  // The scalar path on a part of them.
  xs.resize(100000);
  expectOldWeights(xs, true);
}

TEST(SiftExp, EveryHundredthFloatOfTheRange) {
  std::vector<float> xs;
  for (uint32_t u = 0; u <= floatBits(25.0f); u += 97) xs.push_back(bitsFloat(u));
  expectOldWeights(xs, false);
}

// The approximation's error against a long double reference stays inside the
// bound the rounding check relies on (2^-47 relative).
TEST(SiftExp, ApproximationErrorStaysInsideTheBound) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pattern(0, floatBits(25.0f));
  long double worst = 0;
  for (int i = 0; i < 300000; ++i) {
    const double x = i < 1000 ? 25.0 * i / 1000 : static_cast<double>(bitsFloat(pattern(rng)));
    const long double reference = std::exp(-static_cast<long double>(x));
    const long double error = std::fabs(static_cast<long double>(expnApprox(x)) - reference) / reference;
    if (error > worst) worst = error;
  }
  EXPECT_LT(worst, std::ldexp(1.0L, -47)) << "worst relative error " << static_cast<double>(worst);
}

// Inputs whose approximation lies near a rounding boundary take the library
// path; they exist, and they give the old weights as well.
TEST(SiftExp, ValuesNearARoundingBoundaryUseTheLibrary) {
  std::vector<float> near;
  for (uint32_t u = floatBits(0x1p-20f); u <= floatBits(25.0f) && near.size() < 200; u += 7) {
    const float x = bitsFloat(u);
    if (expnNearRounding(expnApprox(x))) near.push_back(x);
  }
  ASSERT_GE(near.size(), 20u);
  expectOldWeights(near, true);
}

TEST(SiftExp, NearRoundingMarksTheMarginAroundFloatMidpoints) {
  const uint64_t margin = SiftEngine::Detail::expnRoundingMargin;
  const double values[] = {1.0, 0.75, 0.3, 1e-5, 1.4e-11};
  for (double v : values) {
    const float f = static_cast<float>(v);
    const double up = static_cast<double>(std::nextafter(f, 2.0f));
    const double mid = (static_cast<double>(f) + up) / 2;  // exact in double
    const uint64_t m = SiftEngine::Detail::doubleBits(mid);
    EXPECT_TRUE(expnNearRounding(mid)) << v;
    EXPECT_TRUE(expnNearRounding(SiftEngine::Detail::bitsDouble(m + margin))) << v;
    EXPECT_TRUE(expnNearRounding(SiftEngine::Detail::bitsDouble(m - margin))) << v;
    EXPECT_FALSE(expnNearRounding(SiftEngine::Detail::bitsDouble(m + margin + 1))) << v;
    EXPECT_FALSE(expnNearRounding(SiftEngine::Detail::bitsDouble(m - margin - 1))) << v;
    EXPECT_FALSE(expnNearRounding(static_cast<double>(f))) << v;
    EXPECT_FALSE(expnNearRounding(up)) << v;
  }
  // The midpoint just below a power of two lies in the lower binade.
  const double belowOne = 1.0 - 0x1p-25;
  EXPECT_TRUE(expnNearRounding(belowOne));
  EXPECT_FALSE(expnNearRounding(1.0));
}

TEST(SiftExp, BatchLengthsAndInPlace) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(0.0f, 30.0f);
  for (int n : {0, 1, 7, 255, 256, 257, 513, 1000}) {
    std::vector<float> xs(n), out(n + 1, -1.0f);
    for (float& x : xs) x = uniform(rng);
    expnBatch(out.data(), xs.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(floatBits(out[i]), floatBits(oldWeight(xs[i]))) << n << " " << i;
    EXPECT_EQ(out[n], -1.0f) << "wrote past the end, n = " << n;
    std::vector<float> same = xs;
    expnBatch(same.data(), same.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(floatBits(same[i]), floatBits(out[i])) << n << " " << i;
  }
  for (float x : {0.0f, 3.0f, 30.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(floatBits(expnExact(x)), floatBits(oldWeight(x)));
}

}  // namespace
