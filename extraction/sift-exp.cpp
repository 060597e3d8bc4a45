// The window weights exp(-x): the exported table, the one-value function
// and the batch used by the windows.
#include "extraction/sift-exp.h"

#include <cassert>
#include <cmath>

#include "extraction/sift-simd.h"
#include "extraction/sift.h"

// Why expnApprox(x) rounds to the same float as the library exp whenever
// expnNearRounding is false, for 0 <= x <= 25:
//  - k is the integer nearest to x / ln 2 up to the rounding of x * invLn2
//    (below 2^-47), so |x - k ln 2| <= ln 2 / 2 + 2^-47 and 0 <= k <= 37.
//  - k * ln2Hi is exact (k < 2^21) and so is x - k * ln2Hi (the operands lie
//    within a factor of two of each other when k >= 1); the second
//    subtraction rounds once, so r is within 2^-55 of x - k ln 2, which
//    changes exp(-r) by a relative 2^-55.
//  - Taylor remainder of exp(u), |u| <= 0.3466, after u^13:
//    |u|^14 / 14! * e^|u| < 4.2e-18, relative to exp(u) >= 0.707: < 2^-56.
//  - Rounding in Estrin's scheme: each term c_i u^i passes through at most
//    14 roundings (its own product and sum at each of the four levels, and
//    the three squarings that make u^8), so the error is at most gamma_14 *
//    sum |c_i| |u|^i <= 14 * 2^-53 * (1 + 2^-49) * e^0.3466; relative to
//    exp(u) >= e^-0.3466 that is < 2^-48.1. The rounded coefficients add
//    2^-52 at most.
//  - Scaling by 2^-k is exact (the result stays above 2^-38).
// Together the relative error is below 2^-47.8. The library exp is within
// one unit in the last place (2^-52 relative). Both values therefore lie
// within 2^-47.6 * y of exp(-x), which is fewer than 2^7 units of the last
// place of y's binade; if no midpoint between floats lies within the margin of
// the approximation, none lies between the two values, and rounding to
// nearest gives the same float for both.
namespace SiftEngine {
namespace Detail {

const int expnTableSize = 256;
const float_t expnTableMax = expnArgumentMax;
float_t expnTable[256 + 1];

buildExpnTable::buildExpnTable() {
  for (int i = 0; i <= expnTableSize; ++i)
    expnTable[i] = static_cast<float_t>(std::exp(-static_cast<double>(expnTableMax) * i / expnTableSize));
}
buildExpnTable _buildExpnTable;

namespace {

inline float clampArgument(float x) { return x <= expnArgumentMax ? x : expnArgumentMax; }

}  // namespace

float expnExact(float x) { return static_cast<float>(std::exp(-static_cast<double>(clampArgument(x)))); }

// Blocks keep the arguments and doubles in small buffers between the
// vectorised passes and the check for values near a rounding boundary.
TAVORIN_AVX2_CLONES void expnBatch(float* out, const float* x, int n) {
  const int block = 256;
  float xc[block];
  double y[block];
  for (int first = 0; first < n; first += block) {
    const int m = n - first < block ? n - first : block;
    for (int i = 0; i < m; ++i) xc[i] = clampArgument(x[first + i]);
    for (int i = 0; i < m; ++i) y[i] = expnApprox(static_cast<double>(xc[i]));
    uint32_t near = 0;
    for (int i = 0; i < m; ++i) near |= static_cast<uint32_t>(expnNearRounding(y[i]));
    // Negative arguments (never passed by the engine) go to the library too.
    int negative = 0;
    for (int i = 0; i < m; ++i) negative |= xc[i] < 0;
    if (near || negative) {
      for (int i = 0; i < m; ++i)
        if (expnNearRounding(y[i]) || xc[i] < 0) y[i] = std::exp(-static_cast<double>(xc[i]));
    }
    for (int i = 0; i < m; ++i) out[first + i] = static_cast<float>(y[i]);
  }
}

}  // namespace Detail

float_t fast_expn(float_t x) {
  // Only outside keypoints of tiny scale go beyond the range (or give 0/0 when
  // their squared scale underflows); exp(-25) is already negligible as a weight.
  if (!(x <= Detail::expnTableMax)) x = Detail::expnTableMax;
  assert(SiftEngine::float_t(0) <= x && x <= Detail::expnTableMax);
  const double y = Detail::expnApprox(x);
  if (!(x >= 0) || Detail::expnNearRounding(y)) return Detail::expnExact(x);
  return static_cast<float_t>(y);
}

}  // namespace SiftEngine
