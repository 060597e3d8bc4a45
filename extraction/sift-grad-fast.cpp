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
// the first octant is atan(mn / mx); above tan(pi/8) it is pi/4 + atan(u)
// with u = (mn - mx) / (mn + mx), so one quotient always brings the argument
// into |u| <= tan(pi/8) = 0.4142. There atan(u) = u + u^3 q(u^2), q a cubic
// fitted for the least largest error (5e-9 in exact arithmetic); the single-
// precision evaluation adds a few units in the last place, and the octant
// (pi/2 - r, pi - r, the sign of gy) and the move into [0, 2pi) one rounding
// each. Measured against the double-precision angle on millions of pairs:
// at most 5.1e-7 rad, half of it the spacing of floats just below 2pi.
// Zeros, axes and infinities give atan2's values (+-0 and +-pi/2 and +-pi,
// pi/4 for two infinities); a NaN gives NaN. Differences above 2^100 are
// scaled down first, so that mn + mx cannot overflow.
namespace SiftEngine {
namespace Detail {

namespace {

const float tanPi8 = 0x1.a8279ap-2f;
const float quarterPi = 0x1.921fb6p-1f;
const float halfPi = 0x1.921fb6p+0f;
const float pi = 0x1.921fb6p+1f;
const float twoPi = 0x1.921fb6p+2f;  // the single-precision 2pi of the exact path
const float q0 = -0x1.5553d2p-2f, q1 = 0x1.990616p-3f, q2 = -0x1.1b1f1ep-3f, q3 = 0x1.43ab66p-4f;

inline __attribute__((always_inline)) bool signBit(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 31) != 0;
}

inline __attribute__((always_inline)) float fastAngle(float gx, float gy) {
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  const bool steep = ay > ax;
  // Scaled by a power of two (exact) where mn + mx could overflow.
  const float scale = (ax > 0x1p100f) | (ay > 0x1p100f) ? 0x1p-100f : 1.0f;
  const float mx = (steep ? ay : ax) * scale;
  const float mn = (steep ? ax : ay) * scale;
  const bool equal = mn == mx;  // also two infinities: pi/4
  const bool above = (mn > tanPi8 * mx) | equal;
  const float num = equal ? 0.0f : (above ? mn - mx : mn);
  float den = above ? mn + mx : mx;
  den = den > 0 ? den : 1.0f;  // both zero: u = 0
  const float u = num / den;
  const float z = u * u;
  float r = u + (u * z) * (q0 + z * (q1 + z * (q2 + z * q3)));
  r = above ? quarterPi + r : r;
  r = mx > 0 ? r : 0.0f;
  r = steep ? halfPi - r : r;
  r = signBit(gx) ? pi - r : r;
  r = signBit(gy) ? -r : r;
  r = r < 0 ? r + twoPi : r;
  const bool nan = !(gx == gx) | !(gy == gy);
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

#if TAVORIN_X86_KERNELS
__attribute__((target("avx2,fma"))) void gradientRowsFastAvx2(pixel_t* M, pixel_t* A, const pixel_t* L, int w,
                                                              int yFirst, int yEnd, int xFirst, int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,prefer-vector-width=512"))) void
gradientRowsFastAvx512(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                       int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}
#else
void gradientRowsFastAvx2(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                          int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}
void gradientRowsFastAvx512(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                            int xEnd) {
  gradientRowsBody(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
}
#endif

}  // namespace Detail
}  // namespace SiftEngine
