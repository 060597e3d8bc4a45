#include "extraction/sift-grad.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// The gradient cache needs one arctangent per sample of three levels per
// octave, and the library atan2 was the largest single cost of extraction.
// Here a vectorised double-precision approximation a' of a = atan2(y, x) is
// used instead, and its float result is only kept where it provably equals the
// one computed from a itself.
//
// Reduction. With num = min(|x|, |y|), den = max(|x|, |y|), t = num / den in
// [0, 1], choose the centre t_k = tan(k pi / 16), k = 0..4, nearest in angle
// (thresholds b_j = tan((2j - 1) pi / 32)), then
//   atan(t) = atan(t_k) + atan(u),  u = (num - t_k den) / (den + t_k num),
// and |u| <= tan(pi / 32) = 0.09849 (the threshold products are rounded,
// which moves the interval ends by a relative 2^-52: |u| < 0.0985 still).
// atan(u) is the Taylor polynomial through u^13; the series alternates with
// falling terms, so the truncation error is below |u|^15 / 15 < 5.4e-17. Then
// the octant: pi/2 - r when |y| > |x|, pi - r when x has its sign bit set, and
// y's sign.
//
// Error of a' against the true arctangent, eps = 2^-53, all inputs are floats
// held in double, so nothing overflows or loses precision to underflow:
//   u rounded (one product, difference, product, sum, quotient): <= 1.4 eps
//     absolute (|u| <= 0.0985; the products' errors are relative to the
//     denominator), and atan' <= 1 carries it unchanged: 1.6e-16;
//   truncation 5.4e-17; polynomial evaluation (u z q is below 3.3e-4) and its
//     final sum: < 1e-17;
//   atan(t_k) rounded to double: <= 5.6e-17; the sum r = c_k + p < 1: 5.6e-17;
//   pi/2 as a double 6.2e-17, pi/2 - r rounded 1.2e-16;
//   pi as a double 1.3e-16, pi - r rounded 2.3e-16.
// Together below 1e-15. The library atan2 is itself within about one unit in
// the last place (4.5e-16 near pi) of the true value; allowing it eight, a'
// lies within 5e-15 of the library's result. The margin used, E = 2^-40
// (9.1e-13), is two hundred times that.
//
// Keeping the float. The stored value is F(a) = float(R(fl(a + T))), with T
// the single-precision 2pi in double and R(s) = s - T for s >= T (exact: T <= s
// < 2T), R(s) = s otherwise; that is exactly the remainder taken by fmod,
// since a + T lies in (0, 2T). fl, R on each side of T, and float() are all
// monotone, so F is monotone on {a : fl(a + T) < T} and on its complement. If
// both ends lo = fl(a' - E), hi = fl(a' + E) fall on the same side of T and give
// the same float, every a in [lo, hi], the library's among them, gives that
// float too. Any other sample, or any non-finite input, takes the defining
// expression. Where num = 0 the result is exact (+-0, +-pi/2 or +-pi, the
// values the library returns for those arguments) and the margin is 0; so
// flat image regions stay on the fast path.

namespace SiftEngine {
namespace Detail {

float_t gradientAngle(float_t gx, float_t gy) {
  const double twoPi = static_cast<double>(static_cast<float_t>(2 * M_PI));
  return static_cast<float_t>(
      std::fmod(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) + twoPi, twoPi));
}

namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));

// A constant in every lane (a macro: vector values passed to or returned from
// functions would depend on the instruction set in their calling convention).
#define SPLAT(v) (v4d{(v), (v), (v), (v)})

// a' for four arguments (see above); exact marks the lanes where it is the
// library's value itself (num = 0).
inline __attribute__((always_inline)) void approximateAtan2(const v4d& y, const v4d& x, v4d& r,
                                                           v4l& exact) {
  const v4l signBit = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const v4d zero = SPLAT(0.0);
  const v4l noBits = {0, 0, 0, 0};
  const v4d ax = (v4d)((v4l)x & ~signBit);
  const v4d ay = (v4d)((v4l)y & ~signBit);
  const v4l swap = ay > ax;
  const v4d num = swap ? ax : ay;
  v4d den = swap ? ay : ax;
  exact = num == zero;
  den = den == zero ? SPLAT(1.0) : den;  // both zero: u = 0

  // Centres tan(k pi / 16) and atan of each, rounded to double.
  const v4l m1 = num > SPLAT(0x1.936bb8c5b2da2p-4) * den;
  const v4l m2 = num > SPLAT(0x1.36a08355c63dcp-2) * den;
  const v4l m3 = num > SPLAT(0x1.11ab7190834ecp-1) * den;
  const v4l m4 = num > SPLAT(0x1.a43002ae42850p-1) * den;
  v4d tk = m1 ? SPLAT(0x1.975f5e0553158p-3) : zero;
  v4d ck = m1 ? SPLAT(0x1.921fb54442d18p-3) : zero;
  tk = m2 ? SPLAT(0x1.a827999fcef32p-2) : tk;
  ck = m2 ? SPLAT(0x1.921fb54442d18p-2) : ck;
  tk = m3 ? SPLAT(0x1.561b82ab7f990p-1) : tk;
  ck = m3 ? SPLAT(0x1.2d97c7f3321d2p-1) : ck;
  tk = m4 ? SPLAT(1.0) : tk;
  ck = m4 ? SPLAT(0x1.921fb54442d18p-1) : ck;

  const v4d u = (num - tk * den) / (den + tk * num);
  const v4d z = u * u;
  v4d q = SPLAT(1.0 / 13);
  q = SPLAT(-1.0 / 11) + z * q;
  q = SPLAT(1.0 / 9) + z * q;
  q = SPLAT(-1.0 / 7) + z * q;
  q = SPLAT(1.0 / 5) + z * q;
  q = SPLAT(-1.0 / 3) + z * q;
  r = ck + (u + (u * z) * q);
  r = swap ? SPLAT(0x1.921fb54442d18p+0) - r : r;
  r = (v4l)x < noBits ? SPLAT(0x1.921fb54442d18p+1) - r : r;
  r = (v4d)((v4l)r | ((v4l)y & signBit));
}

// Four samples at out[0..7] from gx[0..3], gy[0..3]; returns the lanes whose
// angle must come from the defining expression (all bits set) as a mask.
inline __attribute__((always_inline)) v4i gradientQuad(float_t* out, const float_t* gx,
                                                      const float_t* gy) {
  v4f fx, fy;
  std::memcpy(&fx, gx, sizeof fx);
  std::memcpy(&fy, gy, sizeof fy);

  v4f modulus = fx * fx + fy * fy;
#if defined(__SSE__)
  modulus = __builtin_ia32_sqrtps(modulus);
#else
  for (int j = 0; j < 4; ++j) modulus[j] = std::sqrt(modulus[j]);
#endif

  const v4d x = __builtin_convertvector(fx, v4d);
  const v4d y = __builtin_convertvector(fy, v4d);
  v4d r;
  v4l exact;
  approximateAtan2(y, x, r, exact);
  const v4l signBit = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  const v4d zero = SPLAT(0.0);
  const v4d ax = (v4d)((v4l)x & ~signBit);
  const v4d ay = (v4d)((v4l)y & ~signBit);

  const v4d margin = exact ? zero : SPLAT(0x1p-40);
  const v4d T = SPLAT(static_cast<double>(static_cast<float_t>(2 * M_PI)));
  v4d lo = (r - margin) + T;
  v4d hi = (r + margin) + T;
  const v4l wrapLo = lo >= T;
  const v4l wrapHi = hi >= T;
  lo = wrapLo ? lo - T : lo;
  hi = wrapHi ? hi - T : hi;
  const v4f angleLo = __builtin_convertvector(lo, v4f);
  const v4f angleHi = __builtin_convertvector(hi, v4f);
  const v4d largest = SPLAT(DBL_MAX);
  const v4l sure = (wrapLo == wrapHi) & (ax <= largest) & (ay <= largest);
  const v4i keep = (angleLo == angleHi) & __builtin_convertvector(sure, v4i);

  const v8f pair = __builtin_shufflevector(modulus, angleLo, 0, 4, 1, 5, 2, 6, 3, 7);
  std::memcpy(out, &pair, sizeof pair);
  return ~keep;
}

inline __attribute__((always_inline)) int gradientRun(float_t* out, const float_t* gx,
                                                     const float_t* gy, int n) {
  int exactCount = 0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const v4i redo = gradientQuad(out + 2 * k, gx + k, gy + k);
    uint64_t halves[2];
    std::memcpy(halves, &redo, sizeof halves);
    if (halves[0] | halves[1]) {
      for (int j = 0; j < 4; ++j)
        if (redo[j]) {
          out[2 * (k + j) + 1] = gradientAngle(gx[k + j], gy[k + j]);
          ++exactCount;
        }
    }
  }
  for (; k < n; ++k) {
    out[2 * k] = std::sqrt(gx[k] * gx[k] + gy[k] * gy[k]);
    out[2 * k + 1] = gradientAngle(gx[k], gy[k]);
    ++exactCount;
  }
  return exactCount;
}

}  // namespace

int gradientSamplesBaseline(float_t* out, const float_t* gx, const float_t* gy, int n) {
  return gradientRun(out, gx, gy, n);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int gradientSamplesAvx2(float_t* out, const float_t* gx,
                                                        const float_t* gy, int n) {
  return gradientRun(out, gx, gy, n);
}
bool hasAvx2Gradients() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#else
int gradientSamplesAvx2(float_t* out, const float_t* gx, const float_t* gy, int n) {
  return gradientRun(out, gx, gy, n);
}
bool hasAvx2Gradients() { return false; }
#endif

int gradientSamples(float_t* out, const float_t* gx, const float_t* gy, int n) {
  return hasAvx2Gradients() ? gradientSamplesAvx2(out, gx, gy, n)
                            : gradientSamplesBaseline(out, gx, gy, n);
}

}  // namespace Detail
}  // namespace SiftEngine
