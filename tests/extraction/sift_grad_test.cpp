// The gradient cache's fast samples, on every instruction set, against the
// expressions that define them: many random differences of every kind and
// the special values (the whole cache of photographs is in the kernels test).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "extraction/sift-grad.h"
#include "extraction/sift.h"
#include "util/testutil.h"

namespace {

using SiftEngine::float_t;

// The cache's sample as it is defined (the reference gradient's expressions).
float_t oldAngle(float_t gx, float_t gy) { return SiftEngine::Detail::gradientAngle(gx, gy); }
float_t oldModulus(float_t gx, float_t gy) { return std::sqrt(gx * gx + gy * gy); }

uint32_t bitsOf(float_t f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Bit for bit, except that any NaN matches any NaN: which payload the sum of
// two NaNs keeps follows the operand order the compiler picks (the old release
// loop kept gx's, oldModulus above compiled at -O2 keeps gy's).
bool same(float_t a, float_t b) {
  return std::isnan(a) ? std::isnan(b) : bitsOf(a) == bitsOf(b);
}

typedef int (*GradientKernel)(float_t*, float_t*, const float_t*, const float_t*, int);

struct Kernel {
  const char* name;
  GradientKernel run;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> k = {{"baseline", SiftEngine::Detail::gradientSamplesBaseline},
                           {"dispatched", SiftEngine::Detail::gradientSamples}};
  if (SiftEngine::Detail::hasAvx2Gradients())
    k.push_back({"avx2", SiftEngine::Detail::gradientSamplesAvx2});
  return k;
}

// Runs every kernel over the pairs and compares each output with the old
// expressions bit for bit; returns the first kernel's count of exact samples.
int expectOldSamples(const std::vector<float_t>& gx, const std::vector<float_t>& gy,
                     const std::string& what) {
  const int n = static_cast<int>(gx.size());
  std::vector<float_t> modulus(n), angle(n);
  for (int i = 0; i < n; ++i) {
    modulus[i] = oldModulus(gx[i], gy[i]);
    angle[i] = oldAngle(gx[i], gy[i]);
  }
  int exactCount = -1;
  std::vector<float_t> outM(static_cast<size_t>(n) + 1), outA(static_cast<size_t>(n) + 1);
  for (const Kernel& kernel : kernels()) {
    outM.back() = outA.back() = 12345.0f;  // guards past the ends
    const int exact = kernel.run(outM.data(), outA.data(), gx.data(), gy.data(), n);
    if (exactCount < 0) exactCount = exact;
    EXPECT_EQ(exact, exactCount) << what << ", " << kernel.name;
    int bad = 0;
    for (int i = 0; i < n && bad < 5; ++i) {
      if (!same(outM[i], modulus[i]) || !same(outA[i], angle[i])) {
        ++bad;
        ADD_FAILURE() << what << ", " << kernel.name << ": (" << std::hexfloat << gx[i] << ", "
                      << gy[i] << ") gives " << outM[i] << ", " << outA[i] << " instead of "
                      << modulus[i] << ", " << angle[i];
      }
    }
    EXPECT_EQ(outM.back(), 12345.0f) << what << ", " << kernel.name;
    EXPECT_EQ(outA.back(), 12345.0f) << what << ", " << kernel.name;
  }
  return exactCount;
}

float_t anyFloat(std::mt19937& rng) {
  const uint32_t b = static_cast<uint32_t>(rng());
  float_t f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The kinds of differences: what smoothed images give, and what stresses the
// approximation (near the axes and the diagonal, near the reduction's
// thresholds, far-apart magnitudes, any bit pattern at all).
struct PairKind {
  const char* name;
  int count;
  double maxExactFraction;  // the fast path must carry the rest
  std::function<void(std::mt19937&, float_t&, float_t&)> draw;
};

float_t randomSign(std::mt19937& rng, float_t v) { return (rng() & 1) ? -v : v; }

const std::vector<PairKind>& pairKinds() {
  static const std::vector<PairKind> kinds = {
      {"smoothed-image differences", 8 << 20, 1e-3,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         std::uniform_real_distribution<float_t> level(0, 1);
         std::uniform_int_distribution<int> scale(0, 12);
         const float_t s = std::ldexp(1.0f, -scale(rng));
         x = 0.5f * (s * level(rng) - s * level(rng));
         y = 0.5f * (s * level(rng) - s * level(rng));
       }},
      {"8-bit level differences", 4 << 20, 1e-3,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         std::uniform_int_distribution<int> level(0, 255);
         x = 0.5f * (level(rng) / 255.0f - level(rng) / 255.0f);
         y = 0.5f * (level(rng) / 255.0f - level(rng) / 255.0f);
       }},
      {"any bit pattern", 4 << 20, 1.0,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         x = anyFloat(rng);
         y = anyFloat(rng);
       }},
      {"every exponent", 4 << 20, 1.0,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         std::uniform_real_distribution<float_t> mantissa(0.5f, 1);
         std::uniform_int_distribution<int> exponent(-149, 128);
         x = randomSign(rng, std::ldexp(mantissa(rng), exponent(rng)));
         y = randomSign(rng, std::ldexp(mantissa(rng), exponent(rng)));
       }},
      {"near an axis", 4 << 20, 1.0,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         std::uniform_real_distribution<float_t> value(-1, 1);
         std::uniform_int_distribution<int> ratio(0, 70);
         x = value(rng);
         y = x * std::ldexp(value(rng), -ratio(rng));
         if (rng() & 1) std::swap(x, y);
       }},
      {"near the diagonal and the reduction thresholds", 4 << 20, 1.0,
       [](std::mt19937& rng, float_t& x, float_t& y) {
         // tan(j pi / 32): thresholds (odd j), centres (even j), the diagonal.
         std::uniform_int_distribution<int> j(1, 8);
         std::uniform_real_distribution<double> offset(-1, 1);
         std::uniform_int_distribution<int> closeness(10, 60);
         std::uniform_real_distribution<float_t> value(0.01f, 1);
         const double ratio = std::tan(j(rng) * M_PI / 32) *
                              (1 + std::ldexp(offset(rng), -closeness(rng)));
         x = randomSign(rng, value(rng));
         y = randomSign(rng, static_cast<float_t>(std::fabs(x) * ratio));
         if (rng() & 1) std::swap(x, y);
       }},
  };
  return kinds;
}

TEST(GradientSamples, EqualTheOldExpressionsOnRandomDifferences) {
  std::mt19937 rng(20261220);
  for (const PairKind& kind : pairKinds()) {
    std::vector<float_t> gx(kind.count), gy(kind.count);
    for (int i = 0; i < kind.count; ++i) kind.draw(rng, gx[i], gy[i]);
    const int exact = expectOldSamples(gx, gy, kind.name);
    EXPECT_LE(exact, kind.maxExactFraction * kind.count) << kind.name;
  }
}

// Every combination of signed zeros, subnormals, extremes, infinities and
// NaNs, in every lane position and in the scalar tail.
TEST(GradientSamples, EqualTheOldExpressionsOnSpecialValues) {
  const float_t inf = std::numeric_limits<float_t>::infinity();
  const float_t nan = std::numeric_limits<float_t>::quiet_NaN();
  const std::vector<float_t> values = {0.0f, -0.0f, FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, -FLT_MIN,
                                       1.0f, -1.0f, 0.75f, FLT_MAX, -FLT_MAX, inf, -inf, nan, -nan};
  std::vector<float_t> gx, gy;
  for (float_t x : values)
    for (float_t y : values) {
      gx.push_back(x);
      gy.push_back(y);
    }
  for (int shift = 0; shift < 4; ++shift) {
    std::vector<float_t> sx(gx.begin() + shift, gx.end()), sy(gy.begin() + shift, gy.end());
    expectOldSamples(sx, sy, "special values from pair " + std::to_string(shift));
  }
  // Short runs: only tail, one vector and a tail, nothing at all.
  for (int n = 0; n <= 9; ++n) {
    std::vector<float_t> sx(gx.begin() + 20, gx.begin() + 20 + n);
    std::vector<float_t> sy(gy.begin() + 20, gy.begin() + 20 + n);
    expectOldSamples(sx, sy, "a run of " + std::to_string(n));
  }
}

// Exactly on the axes and diagonals the fast path needs no margin.
TEST(GradientSamples, AxesStayOnTheFastPath) {
  std::vector<float_t> gx, gy;
  for (float_t v : {0.5f, -0.25f, 1e-20f, -3e30f}) {
    for (float_t zero : {0.0f, -0.0f}) {
      gx.insert(gx.end(), {v, zero, zero, zero});
      gy.insert(gy.end(), {zero, v, zero, -zero});
    }
  }
  EXPECT_EQ(expectOldSamples(gx, gy, "axes"), 0);
}

}  // namespace
