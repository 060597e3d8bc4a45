// The vector forms of the Hough fitting kernels: SSE2, and AVX where the
// processor has it (chosen at run time), each lane doing the portable form's
// arithmetic in its order. Built only where the intrinsics exist.

#include "knowledge/houghkernels.h"

#if TAVORIN_HOUGH_VECTOR_KERNELS

#include <emmintrin.h>
#include <immintrin.h>

namespace {

// Solves LU x = b in place for two right sides at once (one per lane), in
// the order of newmat's CroutMatrix::lubksb for each: rows permuted as the
// pivoting did; the forward pass starts, per lane, at the first entry of the
// permuted b that is not zero (earlier terms are skipped, not subtracted as
// zeros, which could turn a -0 into +0); then the backward pass.
inline void luSolve2(const double m[16], const int indx[4], __m128d b[4]) {
  __m128d started[4];  // per lane: the forward pass has begun by entry j
  __m128d begun = _mm_setzero_pd();
  for (int i = 0; i < 4; ++i) {
    const int ip = indx[i];
    __m128d sum = b[ip];
    b[ip] = b[i];
    for (int j = 0; j < i; ++j) {
      const __m128d reduced = _mm_sub_pd(sum, _mm_mul_pd(_mm_set1_pd(m[4 * i + j]), b[j]));
      sum = _mm_or_pd(_mm_and_pd(started[j], reduced), _mm_andnot_pd(started[j], sum));
    }
    b[i] = sum;
    // A lane that has not begun took no term, so sum is its permuted entry.
    begun = _mm_or_pd(begun, _mm_cmpneq_pd(sum, _mm_setzero_pd()));
    started[i] = begun;
  }
  for (int i = 3; i >= 0; --i) {
    __m128d sum = b[i];
    for (int j = i + 1; j < 4; ++j)
      sum = _mm_sub_pd(sum, _mm_mul_pd(_mm_set1_pd(m[4 * i + j]), b[j]));
    b[i] = _mm_div_pd(sum, _mm_set1_pd(m[5 * i]));
  }
}

// luSolve2 for two pairs at once: lanes 0-1 one pair's two right sides,
// lanes 2-3 the next pair's; every lane's arithmetic is luSolve2's.
__attribute__((target("avx"))) inline void luSolve4(const double m[16], const int indx[4],
                                                    __m256d b[4]) {
  __m256d started[4];
  __m256d begun = _mm256_setzero_pd();
  for (int i = 0; i < 4; ++i) {
    const int ip = indx[i];
    __m256d sum = b[ip];
    b[ip] = b[i];
    for (int j = 0; j < i; ++j) {
      const __m256d reduced =
          _mm256_sub_pd(sum, _mm256_mul_pd(_mm256_set1_pd(m[4 * i + j]), b[j]));
      sum = _mm256_or_pd(_mm256_and_pd(started[j], reduced), _mm256_andnot_pd(started[j], sum));
    }
    b[i] = sum;
    begun = _mm256_or_pd(begun, _mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_NEQ_UQ));
    started[i] = begun;
  }
  for (int i = 3; i >= 0; --i) {
    __m256d sum = b[i];
    for (int j = i + 1; j < 4; ++j)
      sum = _mm256_sub_pd(sum, _mm256_mul_pd(_mm256_set1_pd(m[4 * i + j]), b[j]));
    b[i] = _mm256_div_pd(sum, _mm256_set1_pd(m[5 * i]));
  }
}

// One pair's solutions (c[r]: entry r of the even and the odd column) added
// to the product with r: the even column times ix, then the odd one times iy.
inline void addPairProduct(const __m128d c[4], double ix, double iy, __m128d* s01,
                           __m128d* s23) {
  const __m128d rx = _mm_set1_pd(ix), ry = _mm_set1_pd(iy);
  *s01 = _mm_add_pd(*s01, _mm_mul_pd(_mm_unpacklo_pd(c[0], c[1]), rx));
  *s23 = _mm_add_pd(*s23, _mm_mul_pd(_mm_unpacklo_pd(c[2], c[3]), rx));
  *s01 = _mm_add_pd(*s01, _mm_mul_pd(_mm_unpackhi_pd(c[0], c[1]), ry));
  *s23 = _mm_add_pd(*s23, _mm_mul_pd(_mm_unpackhi_pd(c[2], c[3]), ry));
}

// Pairs k, k+1, ... two at a time while two are left; gives the next k.
__attribute__((target("avx"))) int solvePairsAvx(const double m[16], const int indx[4],
                                                 const float* mx, const float* my,
                                                 const float* ix, const float* iy, int k,
                                                 int n, __m128d* s01, __m128d* s23) {
  for (; k + 2 <= n; k += 2) {
    const double xa = mx[k], ya = my[k], xb = mx[k + 1], yb = my[k + 1];
    __m256d b[4] = {_mm256_set_pd(yb, xb, ya, xa), _mm256_set_pd(xb, -yb, xa, -ya),
                    _mm256_set_pd(0.0, 1.0, 0.0, 1.0), _mm256_set_pd(1.0, 0.0, 1.0, 0.0)};
    luSolve4(m, indx, b);
    __m128d c[4];
    for (int r = 0; r < 4; ++r) c[r] = _mm256_castpd256_pd128(b[r]);
    addPairProduct(c, ix[k], iy[k], s01, s23);
    for (int r = 0; r < 4; ++r) c[r] = _mm256_extractf128_pd(b[r], 1);
    addPairProduct(c, ix[k + 1], iy[k + 1], s01, s23);
  }
  return k;
}

void solveNormalProductVector(const double N[16], const int indx[4], const float* mx,
                              const float* my, const float* ix, const float* iy, int n,
                              double solution[4]) {
  // Columns of A' two at a time: the rows (mx, -my, 1, 0) and (my, mx, 0, 1)
  // of one pair. Their solutions enter the product with r one after the
  // other, row 2k before row 2k+1, each product summed over the rows in
  // order (the four entries of the solution side by side).
  __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  static const bool avx = __builtin_cpu_supports("avx");
  for (int k = 0; k < n; ++k) {
    if (k == 1 && avx) {
      k = solvePairsAvx(N, indx, mx, my, ix, iy, k, n, &s01, &s23);
      if (k == n) break;
    }
    const double x0 = mx[k], y0 = my[k];
    __m128d b[4] = {_mm_set_pd(y0, x0), _mm_set_pd(x0, -y0), _mm_set_pd(0.0, 1.0),
                    _mm_set_pd(1.0, 0.0)};
    luSolve2(N, indx, b);
    const __m128d rx = _mm_set1_pd(ix[k]), ry = _mm_set1_pd(iy[k]);
    const __m128d even01 = _mm_unpacklo_pd(b[0], b[1]), even23 = _mm_unpacklo_pd(b[2], b[3]);
    const __m128d odd01 = _mm_unpackhi_pd(b[0], b[1]), odd23 = _mm_unpackhi_pd(b[2], b[3]);
    if (k == 0) {
      s01 = _mm_mul_pd(even01, rx);
      s23 = _mm_mul_pd(even23, rx);
    } else {
      s01 = _mm_add_pd(s01, _mm_mul_pd(even01, rx));
      s23 = _mm_add_pd(s23, _mm_mul_pd(even23, rx));
    }
    s01 = _mm_add_pd(s01, _mm_mul_pd(odd01, ry));
    s23 = _mm_add_pd(s23, _mm_mul_pd(odd23, ry));
  }
  _mm_storeu_pd(solution, s01);
  _mm_storeu_pd(solution + 2, s23);
}

// squaredOffset's arithmetic, in its order, two pairs at a time; the
// selection has no branches to mispredict.
size_t nearPairsVector(const double* modelX, const double* modelY, const double* imageX,
                 const double* imageY, size_t n, double a, double b, double tx, double ty,
                 double limit, int* out, double* squared) {
  const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b), vtx = _mm_set1_pd(tx),
                vty = _mm_set1_pd(ty), vlimit = _mm_set1_pd(limit);
  size_t count = 0, i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128d mx = _mm_loadu_pd(modelX + i), my = _mm_loadu_pd(modelY + i);
    const __m128d px = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(va, mx), _mm_mul_pd(vb, my)), vtx);
    const __m128d py = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vb, mx), _mm_mul_pd(va, my)), vty);
    const __m128d dx = _mm_sub_pd(_mm_loadu_pd(imageX + i), px);
    const __m128d dy = _mm_sub_pd(_mm_loadu_pd(imageY + i), py);
    const __m128d sq = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
    // Not above the limit: NaN is kept too, as the scalar test would keep it.
    const int mask = _mm_movemask_pd(_mm_cmpngt_pd(sq, vlimit));
    double pair[2];
    _mm_storeu_pd(pair, sq);
    out[count] = static_cast<int>(i);
    squared[count] = pair[0];
    count += mask & 1;
    out[count] = static_cast<int>(i + 1);
    squared[count] = pair[1];
    count += (mask >> 1) & 1;
  }
  for (; i < n; ++i) {
    const double sq = squaredOffset(modelX[i], modelY[i], imageX[i], imageY[i], a, b, tx, ty);
    out[count] = static_cast<int>(i);
    squared[count] = sq;
    count += !(sq > limit);
  }
  return count;
}

const houghKernels kVector = {"vector", solveNormalProductVector, nearPairsVector};

}  // namespace

const houghKernels& vectorHoughKernels() { return kVector; }

#else

const houghKernels& vectorHoughKernels() { return portableHoughKernels(); }

#endif
