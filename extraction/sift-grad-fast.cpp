// The fast path's gradient cache: the angle from a single-precision
// arctangent (within 1e-6 rad of the double-precision one), modulus and angle
// of a row's samples in one loop that the compiler runs in lanes. One body,
// built for the baseline and for AVX2 and AVX-512 (this file is built with
// contraction and without errno, so square roots and products-plus-sums are
// single instructions).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "extraction/sift-kernels.h"
#include "extraction/sift-simd.h"

// atan2(gy, gx): with mx = max(|gx|, |gy|), mn = min(|gx|, |gy|) the angle in
// the first octant is atan(t), t = mn / mx in [0, 1], and atan(t) =
// t + t^3 q(t^2) with q of degree 6 fitted for the least largest error
// (4.9e-8 in exact arithmetic); the single-precision evaluation adds a few
// units in the last place, and the octant (pi/2 - r, pi - r, the sign of gy)
// and the move into [0, 2pi) one rounding each. Measured against the
// double-precision angle on millions of pairs: at most 5.3e-7 rad, half of it
// the spacing of floats just below 2pi. Zeros, axes and infinities give
// atan2's values (+-0 and +-pi/2 and +-pi, pi/4 for two infinities); a NaN
// gives NaN.
namespace SiftEngine {
namespace Detail {

namespace {

const float halfPi = 0x1.921fb6p+0f;
const float pi = 0x1.921fb6p+1f;
const float twoPi = 0x1.921fb6p+2f;  // the single-precision 2pi of the exact path
const float q0 = -0x1.5550f2p-2f, q1 = 0x1.98d610p-3f, q2 = -0x1.1e3d88p-3f, q3 = 0x1.912beap-4f,
            q4 = -0x1.d947cap-5f, q5 = 0x1.797d08p-6f, q6 = -0x1.1d6f40p-8f;

// Written without branches or arms that compute, so that the compiler runs
// it in lanes with few instructions.
inline __attribute__((always_inline)) float fastAngle(float gx, float gy) {
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  const bool steep = ay > ax;
  const float mx = steep ? ay : ax;
  const float mn = steep ? ax : ay;
  // A zero gradient has t = 0; two infinities (inf / inf) t = 1, pi/4.
  float t = mn / (mx > 0 ? mx : 1.0f);
  t = t == t ? t : 1.0f;
  const float z = t * t;
  float r = t + (t * z) * (q0 + z * (q1 + z * (q2 + z * (q3 + z * (q4 + z * (q5 + z * q6))))));
  r = steep ? halfPi - r : r;
  r = std::copysign(1.0f, gx) < 0 ? pi - r : r;
  r = std::copysign(r, gy);
  r = r < 0 ? r + twoPi : r;
  const bool nan = (gx != gx) | (gy != gy);
  return nan ? std::numeric_limits<float>::quiet_NaN() : r;
}

inline __attribute__((always_inline)) void gradientRowsBody(pixel_t* __restrict M, pixel_t* __restrict A,
                                                           const pixel_t* __restrict L, int w, int yFirst,
                                                           int yEnd, int xFirst, int xEnd) {
  for (int y = yFirst; y < yEnd; ++y) {
    const long at = static_cast<long>(y) * w;
    const pixel_t* __restrict row = L + at;
    const pixel_t* __restrict up = row - w;
    const pixel_t* __restrict down = row + w;
    pixel_t* __restrict m = M + at;
    pixel_t* __restrict a = A + at;
    for (int x = xFirst; x < xEnd; ++x) {
      const float gx = 0.5f * (row[x + 1] - row[x - 1]);
      const float gy = 0.5f * (down[x] - up[x]);
      m[x] = std::sqrt(gx * gx + gy * gy);
      a[x] = fastAngle(gx, gy);
    }
  }
}

}  // namespace

float_t fastGradientAngle(float_t gx, float_t gy) { return fastAngle(gx, gy); }

void gradientRowsFastPortable(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                              int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}

TAVORIN_TARGET_AVX2 void gradientRowsFastAvx2(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst,
                                              int yEnd, int xFirst, int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}
TAVORIN_TARGET_AVX512 void gradientRowsFastAvx512(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst,
                                                  int yEnd, int xFirst, int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}

}  // namespace Detail
}  // namespace SiftEngine
