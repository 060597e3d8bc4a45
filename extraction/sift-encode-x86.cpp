// The driver's encodings in SSE2 lanes, four values at a time (x86 only; the
// portable build encodes with the plain loops of sift-encode.cpp).
#include "extraction/sift-simd.h"

#if TAVORIN_X86_KERNELS

#include <emmintrin.h>

#include <cstdint>

#include "extraction/sift-internal.h"
#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

// The product truncated toward zero keeps its low 8 bits when it lies in the
// 16-bit range; out of range (or NaN) the 16-bit value is -32768, whose low
// 8 bits are 0, as a saturating conversion to the 16-bit type would not give.
void encodeDescriptorSse2(const float* descr, unsigned char* bytes, double* values) {
  const __m128 scale = _mm_set1_ps(Settings::descriptorByteScale), low = _mm_set1_ps(-32769.0f),
               high = _mm_set1_ps(32768.0f);
  const __m128i mask = _mm_set1_epi32(0xff);
  for (int i = 0; i < Settings::descriptorLength; i += 4) {
    const __m128 product = _mm_mul_ps(scale, _mm_loadu_ps(descr + i));
    const __m128i inRange = _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(product, low), _mm_cmplt_ps(product, high)));
    const __m128i b = _mm_and_si128(_mm_and_si128(_mm_cvttps_epi32(product), mask), inRange);
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), b);
    for (int l = 0; l < 4; ++l) bytes[i + l] = static_cast<unsigned char>(lanes[l]);
    _mm_storeu_pd(values + i, _mm_cvtepi32_pd(b));
    _mm_storeu_pd(values + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(b, 0x0e)));
  }
}

// NaN and values up to 0 become 0 (the comparison fails for them), values
// above 1 become 1, and the scaled value plus 0.5 is truncated toward zero.
void samplesToBytesSse2(const float* in, int n, int* out) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    v = _mm_and_ps(v, _mm_cmpgt_ps(v, zero));
    v = _mm_min_ps(v, one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half)));
  }
  samplesToBytesPortable(in + i, n - i, out + i);
}

}  // namespace Detail
}  // namespace SiftEngine

#endif
