#ifndef TAVORIN_EXTRACTION_SIFT_EXP_H
#define TAVORIN_EXTRACTION_SIFT_EXP_H

#include <cstdint>
#include <cstring>

#include "extraction/sift-settings.h"

// The engine's window weights are exp(-x) evaluated in double and rounded to
// single precision. The library exp is a call per sample and does not
// vectorise; the approximation here does, and a value is only used when it is
// provably the float the library exp would round to (see expnNearRounding).
namespace SiftEngine {
namespace Detail {

// Largest argument of the weights; larger ones (and NaN) count as this one.
const float expnArgumentMax = Settings::windowExpMax;

// Bits of a double and back, without aliasing trouble.
inline uint64_t doubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}
inline double bitsDouble(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// exp(-x) for 0 <= x <= 25 in double, relative error below 2^-47 (see
// sift-exp.cpp for the bound). Pure IEEE arithmetic without libm calls, so the
// same bits come out whether the compiler vectorises it or not.
inline double expnApprox(double x) {
  const double invLn2 = 0x1.71547652b82fep0;   // 1 / ln 2
  const double ln2Hi = 0x1.62e42fee00000p-1;   // ln 2, 32 significant bits
  const double ln2Lo = 0x1.a39ef35793c76p-33;  // ln 2 - ln2Hi
  const double shift = 0x1.8p52;               // adding it rounds to an integer
  // k = nearest integer to x / ln 2, 0 <= k <= 37.
  const double s = x * invLn2 + shift;
  const double k = s - shift;
  // r = x - k ln 2, |r| <= ln 2 / 2 + 2^-47; x - k ln2Hi is exact.
  const double r = (x - k * ln2Hi) - k * ln2Lo;
  const double u = -r;
  // Taylor series of exp(u) up to u^13 in Estrin's scheme: pairs, then pairs
  // of pairs, so the chain of dependent operations is short.
  const double u2 = u * u;
  const double u4 = u2 * u2;
  const double u8 = u4 * u4;
  const double q0 = 1.0 + u;
  const double q1 = 0.5 + u * (1.0 / 6.0);
  const double q2 = 1.0 / 24.0 + u * (1.0 / 120.0);
  const double q3 = 1.0 / 720.0 + u * (1.0 / 5040.0);
  const double q4 = 1.0 / 40320.0 + u * (1.0 / 362880.0);
  const double q5 = 1.0 / 3628800.0 + u * (1.0 / 39916800.0);
  const double q6 = 1.0 / 479001600.0 + u * (1.0 / 6227020800.0);
  const double r0 = q0 + u2 * q1;
  const double r1 = q2 + u2 * q3;
  const double r2 = q4 + u2 * q5;
  const double s0 = r0 + u4 * r1;
  const double s1 = r2 + u4 * q6;
  const double p = s0 + u8 * s1;
  // 2^-k: the low bits of s hold k, and shift's own bits vanish when moved
  // into the exponent field, so the exponent is 1023 - k.
  const uint64_t scaleBits = (uint64_t(1023) << 52) - (doubleBits(s) << 52);
  return p * bitsDouble(scaleBits);
}

// Distance, in units of y's last place, within which a value counts as near a
// rounding boundary of single precision. Approximation and library exp each
// lie within 2^-47 of exp(-x), together within 2^7 units; this keeps a factor
// of 32 to spare.
const uint32_t expnRoundingMargin = 4096;

// True when the positive normal double y lies within expnRoundingMargin units
// of a midpoint between two floats: then another value within the margin
// could round to the other float. Midpoints have their 29 low mantissa bits
// equal to 2^28; the ones next to a power of two are 2^27 units away from it.
inline bool expnNearRounding(double y) {
  const uint32_t low = static_cast<uint32_t>(doubleBits(y)) & ((uint32_t(1) << 29) - 1);
  return low - ((uint32_t(1) << 28) - expnRoundingMargin) <= 2 * expnRoundingMargin;
}

// The weight's defining expression: exp(-x) in double rounded to float, for
// x clamped to expnArgumentMax (NaN included).
float expnExact(float x);

// out[i] = expnExact(x[i]) for i < n, the same bits for every input; out and
// x may be the same array.
void expnBatch(float* out, const float* x, int n);

}  // namespace Detail
}  // namespace SiftEngine

#endif
