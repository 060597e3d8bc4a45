// The detector's candidate scan in SSE2 and AVX lanes (x86 only; the
// portable build scans with the reference loop).
#include "extraction/sift-simd.h"

#if TAVORIN_X86_KERNELS

#include <immintrin.h>

#include "extraction/sift-internal.h"

namespace SiftEngine {
namespace Detail {

// One interior row of a DoG level: writes the columns x (1 to w - 2, in
// increasing order) of the samples that pass the threshold and beat all 26
// neighbours, strictly, in one direction, and returns their number. rows[0..8]
// are the rows y - 1, y, y + 1 of the levels below, at and above. Several
// columns are tested at once: the threshold first, then the eight neighbours
// in the level, then, while some column is still in the running, the
// eighteen in the levels below and above. The comparisons are the scalar
// test's, NaN included (it fails every comparison), so the candidates are the
// same.
#define TAVORIN_SCAN_ROW_BODY(VEC, LANES, SET1, LOADU, CMPGE, CMPLE, CMPGT, CMPLT, AND, OR, MOVEMASK) \
  const pixel_t* const c = rows[4];                                                                  \
  const VEC hi = SET1(threshold);                                                                    \
  const VEC lo = SET1(-threshold);                                                                   \
  int n = 0;                                                                                         \
  int x = 1;                                                                                         \
  for (; x + LANES <= w - 1; x += LANES) {                                                           \
    const VEC v = LOADU(c + x);                                                                      \
    VEC isMax = CMPGE(v, hi);                                                                        \
    VEC isMin = CMPLE(v, lo);                                                                        \
    if (MOVEMASK(OR(isMax, isMin)) == 0) continue;                                                   \
    for (int r = 3; r <= 5; ++r)                                                                     \
      for (int i = -1; i <= 1; ++i) {                                                                \
        if (r == 4 && i == 0) continue;                                                              \
        const VEC nb = LOADU(rows[r] + x + i);                                                       \
        isMax = AND(isMax, CMPGT(v, nb));                                                            \
        isMin = AND(isMin, CMPLT(v, nb));                                                            \
      }                                                                                              \
    if (MOVEMASK(OR(isMax, isMin)) == 0) continue;                                                   \
    for (int r = 0; r < 9; ++r) {                                                                    \
      if (r == 3) r = 6;                                                                             \
      for (int i = -1; i <= 1; ++i) {                                                                \
        const VEC nb = LOADU(rows[r] + x + i);                                                       \
        isMax = AND(isMax, CMPGT(v, nb));                                                            \
        isMin = AND(isMin, CMPLT(v, nb));                                                            \
      }                                                                                              \
    }                                                                                                \
    const int live = MOVEMASK(OR(isMax, isMin));                                                     \
    for (int l = 0; l < LANES; ++l)                                                                  \
      if (live & (1 << l)) columns[n++] = x + l;                                                     \
  }                                                                                                  \
  return n + scanDogRowFrom(rows, x, w, threshold, columns + n);

int scanDogRowSse2(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
  TAVORIN_SCAN_ROW_BODY(__m128, 4, _mm_set1_ps, _mm_loadu_ps, _mm_cmpge_ps, _mm_cmple_ps, _mm_cmpgt_ps,
                        _mm_cmplt_ps, _mm_and_ps, _mm_or_ps, _mm_movemask_ps)
}

#define TAVORIN_CMPGE256(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define TAVORIN_CMPLE256(a, b) _mm256_cmp_ps(a, b, _CMP_LE_OQ)
#define TAVORIN_CMPGT256(a, b) _mm256_cmp_ps(a, b, _CMP_GT_OQ)
#define TAVORIN_CMPLT256(a, b) _mm256_cmp_ps(a, b, _CMP_LT_OQ)

__attribute__((target("avx"))) int scanDogRowAvx(const pixel_t* const* rows, int w, float_t threshold,
                                                 int* columns) {
  TAVORIN_SCAN_ROW_BODY(__m256, 8, _mm256_set1_ps, _mm256_loadu_ps, TAVORIN_CMPGE256, TAVORIN_CMPLE256,
                        TAVORIN_CMPGT256, TAVORIN_CMPLT256, _mm256_and_ps, _mm256_or_ps, _mm256_movemask_ps)
}

#undef TAVORIN_CMPGE256
#undef TAVORIN_CMPLE256
#undef TAVORIN_CMPGT256
#undef TAVORIN_CMPLT256
#undef TAVORIN_SCAN_ROW_BODY

// Sixteen columns at a time with the comparisons' results in mask registers;
// the same tests in the same order as the versions above.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) int scanDogRowAvx512(const pixel_t* const* rows, int w,
                                                                                  float_t threshold, int* columns) {
  const pixel_t* const c = rows[4];
  const __m512 hi = _mm512_set1_ps(threshold);
  const __m512 lo = _mm512_set1_ps(-threshold);
  int n = 0;
  int x = 1;
  for (; x + 16 <= w - 1; x += 16) {
    const __m512 v = _mm512_loadu_ps(c + x);
    __mmask16 isMax = _mm512_cmp_ps_mask(v, hi, _CMP_GE_OQ);
    __mmask16 isMin = _mm512_cmp_ps_mask(v, lo, _CMP_LE_OQ);
    if ((isMax | isMin) == 0) continue;
    for (int r = 3; r <= 5; ++r)
      for (int i = -1; i <= 1; ++i) {
        if (r == 4 && i == 0) continue;
        const __m512 nb = _mm512_loadu_ps(rows[r] + x + i);
        isMax = _mm512_mask_cmp_ps_mask(isMax, v, nb, _CMP_GT_OQ);
        isMin = _mm512_mask_cmp_ps_mask(isMin, v, nb, _CMP_LT_OQ);
      }
    if ((isMax | isMin) == 0) continue;
    for (int r = 0; r < 9; ++r) {
      if (r == 3) r = 6;
      for (int i = -1; i <= 1; ++i) {
        const __m512 nb = _mm512_loadu_ps(rows[r] + x + i);
        isMax = _mm512_mask_cmp_ps_mask(isMax, v, nb, _CMP_GT_OQ);
        isMin = _mm512_mask_cmp_ps_mask(isMin, v, nb, _CMP_LT_OQ);
      }
    }
    unsigned live = static_cast<unsigned>(isMax | isMin);
    while (live) {
      columns[n++] = x + __builtin_ctz(live);
      live &= live - 1;
    }
  }
  return n + scanDogRowFrom(rows, x, w, threshold, columns + n);
}

bool processorHasAvx() {
  // Initialised here too, in case an engine is built from a static constructor.
  static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  return avx;
}

}  // namespace Detail
}  // namespace SiftEngine

#endif
