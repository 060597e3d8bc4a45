#ifndef TAVORIN_EXTRACTION_SIFT_GRAD_H
#define TAVORIN_EXTRACTION_SIFT_GRAD_H

// The samples of the gradient cache: modulus and angle of one finite
// difference, computed many at a time. Internal to the engine (not installed).
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// The stored angle of the difference (gx, gy): atan2 in double precision,
// moved into [0, 2pi] by adding the single-precision 2pi and taking the
// remainder by it, then rounded to single precision. This is the defining
// expression; the fast paths below reproduce it bit for bit.
float_t gradientAngle(float_t gx, float_t gy);

// modulus[k] = sqrt(gx[k]^2 + gy[k]^2) in single precision and
// angle[k] = gradientAngle(gx[k], gy[k]) for 0 <= k < n, identical to the
// scalar expressions for every input, NaN and infinities included. Returns how
// many angles came from gradientAngle itself rather than the fast
// approximation (inputs the approximation does not cover, or whose result lies
// too close to a single-precision rounding boundary to be certain).
int gradientSamples(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n);

// The same on a fixed instruction set, for tests: the baseline build, and
// AVX2 where hasAvx2Gradients() (on other processors the AVX2 entry runs the
// baseline code).
int gradientSamplesBaseline(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n);
int gradientSamplesAvx2(float_t* modulus, float_t* angle, const float_t* gx, const float_t* gy, int n);
bool hasAvx2Gradients();

}  // namespace Detail
}  // namespace SiftEngine

#endif
