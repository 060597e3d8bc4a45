// The fast gradient cache: modulus and angle of many samples at once, the
// angle from a vectorised arctangent kept only where it provably rounds to
// the defining expression's float.
#include "extraction/sift-grad.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "extraction/sift-kernels.h"
#include "extraction/sift-simd.h"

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
// atan(u) is the Taylor polynomial through u^11; the series alternates with
// falling terms, so the truncation error is below |u|^13 / 13 < 6.4e-15. Then
// the octant: pi/2 - r when |y| > |x|, pi - r when x has its sign bit set, and
// y's sign.
//
// Error of a' against the true arctangent, eps = 2^-53, all inputs are floats
// held in double, so nothing overflows or loses precision to underflow:
//   u rounded (one product, difference, product, sum, quotient): <= 1.4 eps
//     absolute (|u| <= 0.0985; the products' errors are relative to the
//     denominator), and atan' <= 1 carries it unchanged: 1.6e-16;
//   truncation 6.4e-15; polynomial evaluation (u z q is below 3.2e-4) and its
//     final sum: < 1e-17;
//   atan(t_k) rounded to double: <= 5.6e-17; the sum r = c_k + p < 1: 5.6e-17;
//   pi/2 as a double 6.2e-17, pi/2 - r rounded 1.2e-16;
//   pi as a double 1.3e-16, pi - r rounded 2.3e-16.
// Together below 7.5e-15 (measured on 50 million pairs: at most 6.7e-15).
// The library atan2 is documented within about one unit in the last place
// (4.4e-16 near pi) of the true value. The margin used, E = 2^-40 (9.1e-13),
// covers a' - atan2 even if the library were off by 2000 such units.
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

namespace {

// Vectors of N lanes: doubles, their 64-bit masks, floats, their 32-bit masks.
// Vector values never cross a function call that is not inlined: their
// calling convention would depend on the instruction set.
template <int N>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double D __attribute__((vector_size(16)));
  typedef long long L __attribute__((vector_size(16)));
  typedef float F __attribute__((vector_size(8)));
  typedef int I __attribute__((vector_size(8)));
};
template <>
struct Lanes<4> {
  typedef double D __attribute__((vector_size(32)));
  typedef long long L __attribute__((vector_size(32)));
  typedef float F __attribute__((vector_size(16)));
  typedef int I __attribute__((vector_size(16)));
};

// a' for N arguments (see above); exact marks the lanes where it is the
// library's value itself (num = 0).
template <int N>
inline __attribute__((always_inline)) void approximateAtan2(const typename Lanes<N>::D& y,
                                                           const typename Lanes<N>::D& x,
                                                           typename Lanes<N>::D& r,
                                                           typename Lanes<N>::L& exact) {
  typedef typename Lanes<N>::D D;
  typedef typename Lanes<N>::L L;
  const D zero = {};
  const L signBit = (L{} + 1) << 63;
  const D ax = (D)((L)x & ~signBit);
  const D ay = (D)((L)y & ~signBit);
  const L swap = ay > ax;
  const D num = swap ? ax : ay;
  D den = swap ? ay : ax;
  exact = num == zero;
  den = den == zero ? zero + 1.0 : den;  // both zero: u = 0

  // Centres tan(k pi / 16) and atan of each, rounded to double.
  const L m1 = num > 0x1.936bb8c5b2da2p-4 * den;
  const L m2 = num > 0x1.36a08355c63dcp-2 * den;
  const L m3 = num > 0x1.11ab7190834ecp-1 * den;
  const L m4 = num > 0x1.a43002ae42850p-1 * den;
  D tk = m1 ? zero + 0x1.975f5e0553158p-3 : zero;
  D ck = m1 ? zero + 0x1.921fb54442d18p-3 : zero;
  tk = m2 ? zero + 0x1.a827999fcef32p-2 : tk;
  ck = m2 ? zero + 0x1.921fb54442d18p-2 : ck;
  tk = m3 ? zero + 0x1.561b82ab7f990p-1 : tk;
  ck = m3 ? zero + 0x1.2d97c7f3321d2p-1 : ck;
  tk = m4 ? zero + 1.0 : tk;
  ck = m4 ? zero + 0x1.921fb54442d18p-1 : ck;

  const D u = (num - tk * den) / (den + tk * num);
  // Estrin's scheme: a shorter chain of dependent operations than Horner's.
  const D z = u * u;
  const D z2 = z * z;
  const D q = (-1.0 / 3 + z * (1.0 / 5)) + z2 * ((-1.0 / 7 + z * (1.0 / 9)) + z2 * (-1.0 / 11));
  r = ck + (u + (u * z) * q);
  r = swap ? 0x1.921fb54442d18p+0 - r : r;
  // The sign bit of x (also of -0) as a mask, without 64-bit integer compares.
  const L xNegative = (D)(((L)x & signBit) | (L)(zero + 1.0)) < zero;
  r = xNegative ? 0x1.921fb54442d18p+1 - r : r;
  r = (D)((L)r | ((L)y & signBit));
}

// The angles of N samples; keep marks (all bits) the lanes whose float is
// certain, the others must come from the defining expression.
template <int N>
inline __attribute__((always_inline)) void approximateAngles(const float_t* gx, const float_t* gy,
                                                            float_t* angle, int* keep) {
  typedef typename Lanes<N>::D D;
  typedef typename Lanes<N>::L L;
  typedef typename Lanes<N>::F F;
  typedef typename Lanes<N>::I I;
  F fx, fy;
  std::memcpy(&fx, gx, sizeof fx);
  std::memcpy(&fy, gy, sizeof fy);
  const D x = __builtin_convertvector(fx, D);
  const D y = __builtin_convertvector(fy, D);
  D r;
  L exact;
  approximateAtan2<N>(y, x, r, exact);

  const D zero = {};
  const L signBit = (L{} + 1) << 63;
  const D ax = (D)((L)x & ~signBit);
  const D ay = (D)((L)y & ~signBit);
  const D margin = exact ? zero : zero + 0x1p-40;
  const D T = zero + static_cast<double>(static_cast<float_t>(2 * M_PI));
  D lo = (r - margin) + T;
  D hi = (r + margin) + T;
  const L wrapLo = lo >= T;
  const L wrapHi = hi >= T;
  lo = wrapLo ? lo - T : lo;
  hi = wrapHi ? hi - T : hi;
  const F angleLo = __builtin_convertvector(lo, F);
  const F angleHi = __builtin_convertvector(hi, F);
  const L sure = (wrapLo == wrapHi) & (ax <= DBL_MAX) & (ay <= DBL_MAX);
  const I certain = (angleLo == angleHi) & __builtin_convertvector(sure, I);
  std::memcpy(angle, &angleLo, sizeof angleLo);
  std::memcpy(keep, &certain, sizeof certain);
}

typedef float v4f __attribute__((vector_size(16)));

const int group = 8;

// Eight samples into modulus[0..7] and angle[0..7]; returns how many angles
// needed the defining expression.
template <int N>
inline __attribute__((always_inline)) int gradientGroup(float_t* modulus, float_t* angle, const float_t* gx,
                                                       const float_t* gy) {
  int keep[group];
  for (int p = 0; p < group; p += N) approximateAngles<N>(gx + p, gy + p, angle + p, keep + p);
  for (int p = 0; p < group; p += 4) {
    v4f fx, fy;
    std::memcpy(&fx, gx + p, sizeof fx);
    std::memcpy(&fy, gy + p, sizeof fy);
    v4f m = fx * fx + fy * fy;
#if TAVORIN_X86_KERNELS && defined(__SSE__)
    m = __builtin_ia32_sqrtps(m);
#else
    for (int j = 0; j < 4; ++j) m[j] = std::sqrt(m[j]);
#endif
    std::memcpy(modulus + p, &m, sizeof m);
  }
  uint64_t all[group / 2];
  std::memcpy(all, keep, sizeof all);
  if ((all[0] & all[1] & all[2] & all[3]) == ~uint64_t(0)) return 0;
  int exactCount = 0;
  for (int j = 0; j < group; ++j)
    if (!keep[j]) {
      angle[j] = gradientAngle(gx[j], gy[j]);
      ++exactCount;
    }
  return exactCount;
}

template <int N>
inline __attribute__((always_inline)) int gradientRun(float_t* modulus, float_t* angle, const float_t* gx,
                                                     const float_t* gy, int n) {
  int exactCount = 0;
  int k = 0;
  for (; k + group <= n; k += group) exactCount += gradientGroup<N>(modulus + k, angle + k, gx + k, gy + k);
  if (k < n) {
    // The last few through a padded group (zeros are exact and cheap).
    const int rest = n - k;
    float_t px[group] = {}, py[group] = {}, pm[group], pa[group];
    std::memcpy(px, gx + k, rest * sizeof(float_t));
    std::memcpy(py, gy + k, rest * sizeof(float_t));
    exactCount += gradientGroup<N>(pm, pa, px, py);
    std::memcpy(modulus + k, pm, rest * sizeof(float_t));
    std::memcpy(angle + k, pa, rest * sizeof(float_t));
  }
  return exactCount;
}

}  // namespace

int gradientSamplesBaseline(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n) {
  return gradientRun<2>(modulus, angle, gx, gy, n);
}

#if TAVORIN_X86_KERNELS
__attribute__((target("avx2"))) int gradientSamplesAvx2(float_t* modulus, float_t* angle, const float_t* gx,
                                                        const float_t* gy, int n) {
  return gradientRun<4>(modulus, angle, gx, gy, n);
}
bool hasAvx2Gradients() {
  // Initialised here too, in case an engine is built from a static constructor.
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}
#else
int gradientSamplesAvx2(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n) {
  return gradientRun<2>(modulus, angle, gx, gy, n);
}
bool hasAvx2Gradients() { return false; }
#endif

int gradientSamples(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n) {
  return hasAvx2Gradients() ? gradientSamplesAvx2(modulus, angle, gx, gy, n)
                            : gradientSamplesBaseline(modulus, angle, gx, gy, n);
}

void gradientRowsExact(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                      int xEnd) {
  // Each piece of a row: its differences first, then modulus and angle of
  // all of them at once. Each sample's value depends on the level alone.
  const int piece = 256;
  float_t gx[piece], gy[piece];
  for (int y = yFirst; y < yEnd; ++y) {
    for (int x0 = xFirst; x0 < xEnd; x0 += piece) {
      const int n = std::min(piece, xEnd - x0);
      const pixel_t* row = L + static_cast<long>(y) * w + x0;
      for (int k = 0; k < n; ++k) {
        gx[k] = 0.5f * (row[k + 1] - row[k - 1]);
        gy[k] = 0.5f * (row[k + w] - row[k - w]);
      }
      const long at = static_cast<long>(y) * w + x0;
      gradientSamples(M + at, A + at, gx, gy, n);
    }
  }
}

}  // namespace Detail
}  // namespace SiftEngine
