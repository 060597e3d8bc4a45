// The search's distance kernels: squared distances of 128-value descriptors,
// over 8-bit rows (portable, and SSE2 where simd.h allows) and over doubles.
// Each kernel set is a type the search takes as a template parameter, so the
// portable one is always built beside the vector one and can be checked
// against it. Inline: they run once per candidate keypoint.
#ifndef TAVORIN_SEARCH_KDTREE_DISTANCE_H
#define TAVORIN_SEARCH_KDTREE_DISTANCE_H

#include <cstdint>

#include "search/settings.h"
#include "search/simd.h"

#if TAVORIN_SEARCH_SSE2
#include <emmintrin.h>
#endif

namespace kdtree __attribute__((visibility("hidden"))) {

// keypoint::sqDist's arithmetic (the first 128 values of each side, summed
// in order), for one descriptor and for four side by side: each of the four
// sums takes exactly its own chain of operations, only the chains overlap.
inline double sqDistOne(const double* a, const double* b) {
  double sum = 0.0;
  for (int i = 0; i < kDescriptorLength; ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

const int kSqDistGroup = 4;  // descriptors sqDistFour compares at once

inline void sqDistFour(const double* a, const double* const* b, double* out) {
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int i = 0; i < kDescriptorLength; ++i) {
    const double x = a[i];
    const double d0 = x - b0[i], d1 = x - b1[i], d2 = x - b2[i], d3 = x - b3[i];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// The squared distance of two 8-bit rows of 128 values, summed exactly in 32
// bits (at most 128 * 255^2 < 2^24). Where both descriptors hold these
// integers as doubles, keypoint::sqDist gives the very same double: every
// difference, square and partial sum of its chain is an integer of at most
// 128 * 255^2 < 2^53, so exact, and its final sum is this integer. `a` is
// 16-byte aligned (the query), `b` need not be.
struct PortableDistances {
  static uint32_t rows(const unsigned char* a, const unsigned char* b) {
    uint32_t sum = 0;
    for (int i = 0; i < kDescriptorLength; ++i) {
      const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
      sum += static_cast<uint32_t>(d * d);
    }
    return sum;
  }
};

#if TAVORIN_SEARCH_SSE2
struct Sse2Distances {
  static uint32_t rows(const unsigned char* a, const unsigned char* b) {
    const int kLanes = 16;  // bytes per register
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < kDescriptorLength; i += kLanes) {
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));  // |x - y|
      const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    // Lanes 0+2, 1+3, then the two halves.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  }
};
using FastDistances = Sse2Distances;
#else
using FastDistances = PortableDistances;
#endif

}  // namespace kdtree

#endif
