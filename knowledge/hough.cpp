// Hough clustering of tentative correspondences and least-squares fitting of
// the similarity transform (model frame to test image):
//   image x = a*modelX - b*modelY + tx,  image y = b*modelX + a*modelY + ty.
//
// No exception leaves these functions: a set whose fit is undefined (too few
// pairs, all stored positions equal, a singular normal matrix, a solution
// that is not finite) is a failed fit, reported as the zero transform with
// error -1, and Hough clustering drops it.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/Hashtable.h"
#include "knowledge/HoughHash.h"
#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/similarityfit.h"
#include "records/keygroup.h"
#include "records/angle.h"
#include "records/keypointpair.h"

namespace {

const double kBinAngle = 0.5235987755982988;  // pi/6, the orientation bin width
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounded to single precision; beyond its range, infinite (a plain cast
// would be undefined there).
float single(double v) {
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

NEWMAT::Matrix zeroTransform() {
  NEWMAT::Matrix z(4, 1);
  z = 0.0;
  return z;
}

NEWMAT::Matrix transformMatrix(const double x[4]) {
  NEWMAT::Matrix m(4, 1);
  for (int i = 0; i < 4; ++i) m.element(i, 0) = x[i];
  return m;
}

// Lower edge of the bin of width w holding v; truncation toward zero, so for
// a negative v this is the edge above it. Done in double so that no value can
// overflow an integer; + 0.0 turns a negative zero into zero.
double binEdge(double v, double w) { return std::trunc(v / w) * w + 0.0; }

bool sameTransform(const NEWMAT::Matrix& x, const double y[4]) {
  if (x.Nrows() != 4 || x.Ncols() != 1) return false;
  for (int r = 0; r < 4; ++r)
    if (x.element(r, 0) != y[r]) return false;
  return true;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ------------------------------------------------------------ the fit

// Row q of the design matrix and its right side.
inline double designRow(const float* mx, const float* my, const float* ix, const float* iy,
                        int q, double a[4]) {
  const int k = q >> 1;
  if ((q & 1) == 0) {
    a[0] = mx[k];
    a[1] = -my[k];
    a[2] = 1;
    a[3] = 0;
    return ix[k];
  }
  a[0] = my[k];
  a[1] = mx[k];
  a[2] = 0;
  a[3] = 1;
  return iy[k];
}

// All stored positions equal: A'A is singular. (Each is compared with the
// first, itself included, so a NaN first position is not "one position".)
bool onePosition(const float* mx, const float* my, int n) {
  for (int k = 0; k < n; ++k)
    if (!(mx[k] == mx[0] && my[k] == my[0])) return false;
  return true;
}

bool allFinite(const float* v, int n) {
  for (int k = 0; k < n; ++k)
    if (!std::isfinite(v[k])) return false;
  return true;
}

// The solution's entries rounded to single precision, then the error of the
// residuals; false when an entry is not finite.
bool finishFit(const float* mx, const float* my, const float* ix, const float* iy, int n,
               double solution[4], double x[4], double* err, bool newmatResidual) {
  for (int i = 0; i < 4; ++i) {
    solution[i] = single(solution[i]);
    if (!std::isfinite(solution[i])) return false;
  }
  double sum = 0;
  if (newmatResidual) {
    NEWMAT::Matrix A(2 * n, 4), r(2 * n, 1), s(4, 1);
    for (int q = 0; q < 2 * n; ++q) {
      double a[4];
      r.element(q, 0) = designRow(mx, my, ix, iy, q, a);
      for (int c = 0; c < 4; ++c) A.element(q, c) = a[c];
    }
    for (int i = 0; i < 4; ++i) s.element(i, 0) = solution[i];
    NEWMAT::Matrix e = A * s - r;
    for (int q = 0; q < 2 * n; ++q) {
      const float eq = single(e.element(q, 0));
      sum += static_cast<double>(eq) * eq;
    }
  } else {
    // A x - r as newmat's product forms it: the first term, then the others
    // added in column order; then the right side subtracted.
    for (int q = 0; q < 2 * n; ++q) {
      double a[4];
      const double rq = designRow(mx, my, ix, iy, q, a);
      double v = a[0] * solution[0];
      v += a[1] * solution[1];
      v += a[2] * solution[2];
      v += a[3] * solution[3];
      const float eq = single(v - rq);
      sum += static_cast<double>(eq) * eq;
    }
  }
  *err = std::sqrt(2 * sum / (2 * n - 4) / (2 * n));
  for (int i = 0; i < 4; ++i) x[i] = solution[i];
  return true;
}

bool solveNewmat(const float* mx, const float* my, const float* ix, const float* iy, int n,
                 double x[4], double* err) {
  try {
    NEWMAT::Matrix A(2 * n, 4);
    NEWMAT::Matrix r(2 * n, 1);
    for (int q = 0; q < 2 * n; ++q) {
      double a[4];
      r.element(q, 0) = designRow(mx, my, ix, iy, q, a);
      for (int c = 0; c < 4; ++c) A.element(q, c) = a[c];
    }
    NEWMAT::Matrix solution = (A.t() * A).i() * A.t() * r;
    double s[4];
    for (int i = 0; i < 4; ++i) s[i] = solution.element(i, 0);
    return finishFit(mx, my, ix, iy, n, s, x, err, true);
  } catch (NEWMAT::BaseException&) {
    // Singular normal matrix and the like.
    return false;
  } catch (...) {
    return false;
  }
}

// Crout LU of a 4x4 row-major matrix in place, with partial pivoting, in the
// order of newmat's CroutMatrix::ludcmp (outer-product form, the next pivot
// found while updating the column after the current one). False when a pivot
// is exactly zero, where newmat reports the matrix singular.
bool luDecompose(double m[16], int indx[4]) {
  bool singular = false;
  double big = std::fabs(m[0]);
  int mu = 0;
  for (int k = 1; k < 4; ++k) {
    const double trybig = std::fabs(m[4 * k]);
    if (big < trybig) {
      big = trybig;
      mu = k;
    }
  }
  for (int k = 0;;) {
    indx[k] = mu;
    if (mu != k)
      for (int j = 0; j < 4; ++j) std::swap(m[4 * k + j], m[4 * mu + j]);
    const double diag = m[5 * k];
    big = 0;
    mu = k + 1;
    if (diag != 0) {
      for (int row = k + 1; row < 4; ++row) {
        double* al = m + 4 * row;
        const double* ak = m + 4 * k;
        const double mult = al[k] / diag;
        al[k] = mult;
        if (k + 1 < 4) {
          al[k + 1] -= mult * ak[k + 1];
          const double trybig = std::fabs(al[k + 1]);
          if (big < trybig) {
            big = trybig;
            mu = row;
          }
          for (int c = k + 2; c < 4; ++c) al[c] -= mult * ak[c];
        }
      }
    } else {
      singular = true;
    }
    if (++k == 4) break;
  }
  return !singular;
}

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

// (A'A)^-1 A' r as newmat evaluates that expression: A'A by its matrix
// product (each entry the first product, then the rest added in row order),
// the inverse times A' as one LU solve per column of A', and that times r by
// the matrix product again. Every operation is newmat's, in its order, on
// finite inputs (so every NaN that can arise is the default one).
bool solveDirect(const float* mx, const float* my, const float* ix, const float* iy, int n,
                 double x[4], double* err) {
  const int rows = 2 * n;
  double N[16];
  double a[4];
  designRow(mx, my, ix, iy, 0, a);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) N[4 * i + c] = a[i] * a[c];
  for (int q = 1; q < rows; ++q) {
    designRow(mx, my, ix, iy, q, a);
    for (int i = 0; i < 4; ++i)
      for (int c = 0; c < 4; ++c) N[4 * i + c] += a[i] * a[c];
  }
  int indx[4];
  if (!luDecompose(N, indx)) return false;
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
  double solution[4];
  _mm_storeu_pd(solution, s01);
  _mm_storeu_pd(solution + 2, s23);
  return finishFit(mx, my, ix, iy, n, solution, x, err, false);
}

}  // namespace

bool fitSimilarityNewmat(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err) {
  if (n <= 0 || onePosition(mx, my, n)) return false;  // A'A singular
  return solveNewmat(mx, my, ix, iy, n, x, err);
}

bool fitSimilarityPoints(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err) {
  if (n <= 0 || onePosition(mx, my, n)) return false;
  if (!allFinite(mx, n) || !allFinite(my, n) || !allFinite(ix, n) || !allFinite(iy, n))
    return solveNewmat(mx, my, ix, iy, n, x, err);
  return solveDirect(mx, my, ix, iy, n, x, err);
}

namespace {

// Single-precision entries of a list of pairs, gathered for the fit.
class FitInput {
public:
  std::vector<float> mx, my, ix, iy;
  void clear() {
    mx.clear();
    my.clear();
    ix.clear();
    iy.clear();
  }
  void add(float modelX, float modelY, float imageX, float imageY) {
    mx.push_back(modelX);
    my.push_back(modelY);
    ix.push_back(imageX);
    iy.push_back(imageY);
  }
  void add(const keypointPair* p) {
    add(single(p->key2->modelX), single(p->key2->modelY), single(p->key1->imageX),
        single(p->key1->imageY));
  }
  bool fit(double x[4], double* err) const {
    return fitSimilarityPoints(mx.data(), my.data(), ix.data(), iy.data(),
                               static_cast<int>(mx.size()), x, err);
  }
};

// The pairs that can be fitted: both keypoints present.
std::vector<keypointPair*> usablePairs(const std::vector<keypointPair*>& pairs) {
  std::vector<keypointPair*> out;
  out.reserve(pairs.size());
  for (keypointPair* p : pairs)
    if (p && p->key1 && p->key2) out.push_back(p);
  return out;
}

}  // namespace

void houghVoteBins(double bx, double by, double bs, double bo, ::model* m,
                   HoughKey out[kHoughVotes]) {
  double scales[2];
  if (!(bs > 0) || !std::isfinite(bs)) {
    // The halving and doubling below would not end (or not mean anything).
    scales[0] = scales[1] = kNaN;
  } else if (bs < 1) {
    double v = 1;
    while (v > bs) v *= 0.5;
    scales[0] = v;
    scales[1] = 2 * v;
  } else {
    double v = 1;
    while (bs > v) v *= 2;
    scales[0] = v / 2;
    scales[1] = v;
  }
  const double o0 = binEdge(bo, kBinAngle);
  const double orientations[2] = {o0, o0 + kBinAngle};

  int next = 0;
  for (double s : scales) {
    const double width = s * 320 * 0.25;
    const double x0 = binEdge(bx, width);
    const double y0 = binEdge(by, width);
    const double xs[2] = {x0, x0 + width};
    const double ys[2] = {y0, y0 + width};
    for (double o : orientations)
      for (double x : xs)
        for (double y : ys) {
          HoughKey& key = out[next++];
          key.model = m;
          key.xBin = x;
          key.yBin = y;
          key.scaleBin = s;
          key.orientationBin = o;
        }
  }
}


NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error) {
  FitInput input;
  for (keypointPair* p : usablePairs(pairs)) input.add(p);
  double x[4] = {0, 0, 0, 0};
  double err = -1;
  if (!input.fit(x, &err)) {
    for (double& v : x) v = 0;
    err = -1;
  }
  if (error) *error = err;
  return transformMatrix(x);
}

namespace {

uint64_t sequenceHash(const int* v, size_t n) {
  uint64_t h = n;
  for (size_t i = 0; i < n; ++i) h = mix(h, static_cast<uint64_t>(v[i]));
  return h;
}

// A hash of an ascending list of indices, made from the words of its bit
// set: a few mixes per list instead of one per index.
uint64_t ascendingHash(const int* v, size_t n) {
  uint64_t h = n, word = 0;
  int at = n ? v[0] >> 6 : 0;
  for (size_t i = 0; i < n; ++i) {
    if ((v[i] >> 6) != at) {
      h = mix(h, mix(static_cast<uint64_t>(at), word));
      at = v[i] >> 6;
      word = 0;
    }
    word |= uint64_t(1) << (v[i] & 63);
  }
  if (n) h = mix(h, mix(static_cast<uint64_t>(at), word));
  return h;
}

// Chains of entries by a 64-bit hash: open addressing on the hash's low
// bits (the hashes are mixed already), each slot holding the newest entry
// of its hash; the caller links each entry to the one before it.
class ChainIndex {
public:
  ChainIndex() { clear(); }
  void clear() {
    hashes_.assign(256, 0);
    heads_.assign(256, -1);
    used_ = 0;
  }
  // The newest entry with hash h, or -1.
  int head(uint64_t h) const {
    const size_t mask = heads_.size() - 1;
    for (size_t at = static_cast<size_t>(h) & mask; heads_[at] >= 0; at = (at + 1) & mask)
      if (hashes_[at] == h) return heads_[at];
    return -1;
  }
  // Makes entry (>= 0) the newest with hash h; gives the one it follows, or -1.
  int push(uint64_t h, int entry) {
    const size_t mask = heads_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    for (; heads_[at] >= 0; at = (at + 1) & mask)
      if (hashes_[at] == h) {
        const int before = heads_[at];
        heads_[at] = entry;
        return before;
      }
    hashes_[at] = h;
    heads_[at] = entry;
    if (++used_ * 2 > heads_.size()) grow();
    return -1;
  }

private:
  void grow() {
    std::vector<uint64_t> hashes(hashes_.size() * 2, 0);
    std::vector<int> heads(heads_.size() * 2, -1);
    const size_t mask = heads.size() - 1;
    for (size_t i = 0; i < heads_.size(); ++i) {
      if (heads_[i] < 0) continue;
      size_t at = static_cast<size_t>(hashes_[i]) & mask;
      while (heads[at] >= 0) at = (at + 1) & mask;
      hashes[at] = hashes_[i];
      heads[at] = heads_[i];
    }
    hashes_.swap(hashes);
    heads_.swap(heads);
  }

  std::vector<uint64_t> hashes_;
  std::vector<int> heads_;
  size_t used_;
};

// What fitting one cluster came to.
struct ClusterOutcome {
  bool rebuilt = false;            // the inlier set was rebuilt at least once
  std::vector<int> lastMembers;    // the pairs (indices) the last rebuild kept
  std::vector<keypointPair*> inliers;  // the final set; empty after an undefined fit
  double x[4] = {0, 0, 0, 0};
  double error = -1;
};

// Transform fitting from starting sets over one list of pairs. Every step is
// a pure function of its input: the fit of a set, and the rebuild of the set
// from a transform at a stage's tolerances. Clusters of one Hough call meet
// the same transforms and sets over and over, so both are remembered for the
// fitter's lifetime and each is computed once.
class ClusterFitter {
public:
  explicit ClusterFitter(const std::vector<keypointPair*>& allPairs)
      : pairs_(allPairs), n_(allPairs.size()) {
    for (std::vector<double>* v : {&imageX_, &imageY_, &modelX_, &modelY_, &scale_, &orientation_})
      v->resize(n_);
    near_.resize(n_ + 1);
    nearSquared_.resize(n_ + 1);
    for (std::vector<float>* v : {&fmx_, &fmy_, &fix_, &fiy_}) v->resize(n_);
    for (size_t i = 0; i < n_; ++i) {
      keypointPair* p = allPairs[i];
      double bx, by;
      p->getBackwardTransform(&bx, &by, &scale_[i], &orientation_[i]);
      imageX_[i] = p->key1->imageX;
      imageY_[i] = p->key1->imageY;
      modelX_[i] = p->key2->modelX;
      modelY_[i] = p->key2->modelY;
      fmx_[i] = single(modelX_[i]);
      fmy_[i] = single(modelY_[i]);
      fix_[i] = single(imageX_[i]);
      fiy_[i] = single(imageY_[i]);
    }
    indexOrientations();
  }

  // Fits a cluster from the initial set, as the staged rebuild-and-refit
  // loop does; the effects on the test keypoints are left to the caller.
  // indices, when given, are those of the initial pairs among all the pairs.
  void run(const std::vector<keypointPair*>& initial, ClusterOutcome& out,
           const int* indices = nullptr);

private:
  struct Fit {
    bool ok = false;
    double x[4] = {0, 0, 0, 0};
    double error = -1;
  };
  struct Rebuild {
    std::vector<int> members;  // in pair order
    uint64_t hash;             // of members
    int sameAs = -1;           // an earlier rebuild that kept the same pairs
    int sameHash = -1;         // the rebuild before it with the same members' hash
                               // (among those that are not sameAs another)
    int sameKeyHash = -1;      // the rebuild before it with the same key's hash
    bool fitted = false;
    Fit fit;
  };
  struct RebuildKey {
    int stage;
    uint64_t x[4];
    bool operator==(const RebuildKey& o) const {
      return stage == o.stage && x[0] == o.x[0] && x[1] == o.x[1] && x[2] == o.x[2] &&
             x[3] == o.x[3];
    }
  };
  static uint64_t keyHash(const RebuildKey& k) {
    uint64_t h = static_cast<uint64_t>(k.stage);
    for (uint64_t v : k.x) h = mix(h, v);
    return h;
  }

  // Remembered sets are dropped when they hold this many indices in all, so
  // that memory stays bounded whatever the input.
  static const size_t kMemoryLimit = size_t(1) << 22;

  const Fit& fitOf(int entry);
  int rebuild(int stage, const double x[4]);
  void indexOrientations();
  struct Tolerance;
  void markWindowMembers(const Tolerance& t);

  const std::vector<keypointPair*>& pairs_;
  const size_t n_;
  // What the rebuilds and fits read of every pair, gathered once.
  std::vector<double> imageX_, imageY_, modelX_, modelY_, scale_, orientation_;
  std::vector<float> fmx_, fmy_, fix_, fiy_;
  std::vector<int> near_;             // scratch of a rebuild (one spare entry)
  std::vector<double> nearSquared_;  // parallel to near_
  // Pairs by orientation, for finding those a rebuild's angle test can keep;
  // pairs with an orientation outside [-pi, pi] (or none) are always tried.
  struct Geometry {
    double modelX, modelY, imageX, imageY, scale, orientation;
    int index;
  };
  // The indexed pairs' geometry in the order of their orientations.
  std::vector<double> sortedOrientation_, sortedModelX_, sortedModelY_, sortedImageX_,
      sortedImageY_, sortedScale_;
  std::vector<int> sortedIndex_;
  std::vector<Geometry> unsorted_;
  std::vector<uint64_t> marks_;  // scratch: the members of a rebuild as bits
  std::vector<Rebuild> rebuilds_;
  std::vector<RebuildKey> rebuildKeys_;  // parallel to rebuilds_
  ChainIndex rebuildIndex_;              // rebuilds by their key's hash
  ChainIndex rebuildsByMembers_;         // rebuilds by their members' hash
  size_t remembered_ = 0;
  FitInput input_;
};

const ClusterFitter::Fit& ClusterFitter::fitOf(int entry) {
  if (rebuilds_[entry].sameAs >= 0) entry = rebuilds_[entry].sameAs;
  Rebuild& r = rebuilds_[entry];
  if (!r.fitted) {
    input_.clear();
    for (int i : r.members) input_.add(fmx_[i], fmy_[i], fix_[i], fiy_[i]);
    r.fit.ok = input_.fit(r.fit.x, &r.fit.error);
    r.fitted = true;
  }
  return r.fit;
}

// The squared distance between a pair's test position and its stored
// position mapped through (a, b, tx, ty).
inline double squaredOffset(double modelX, double modelY, double imageX, double imageY, double a,
                            double b, double tx, double ty) {
  const double px = a * modelX - b * modelY + tx;
  const double py = b * modelX + a * modelY + ty;
  const double dx = imageX - px;
  const double dy = imageY - py;
  return dx * dx + dy * dy;
}

// The pairs (indices, ascending) whose squared offset is not above limit,
// written to out with their squared offsets; gives their number. The
// arithmetic is squaredOffset's, in its order, two pairs at a time, and the
// selection has no branches to mispredict.
size_t nearPairs(const double* modelX, const double* modelY, const double* imageX,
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

const double kTwoPi = 6.283185307179586;
// Orientations within this of [-pi, pi] are indexed. A pair's orientation is
// a wrapped difference, so in practice that is all of them.
const double kIndexedOrientation = 3.141592653589793 + 1e-6;
// Added to the angle tolerance when looking up candidates: far more than the
// rounding of the difference and its wrapping (a few units in the last place
// of 2 pi, below 1e-14), so no pair that passes the exact test is missed.
const double kAngleSlack = 1e-9;

void ClusterFitter::indexOrientations() {
  std::vector<std::pair<double, int>> sorted;
  sorted.reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    const double o = orientation_[i];
    const Geometry g{modelX_[i], modelY_[i], imageX_[i], imageY_[i], scale_[i], o,
                     static_cast<int>(i)};
    if (std::fabs(o) <= kIndexedOrientation)
      sorted.emplace_back(o, static_cast<int>(i));
    else
      unsorted_.push_back(g);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const auto& e : sorted) {
    const int i = e.second;
    sortedOrientation_.push_back(e.first);
    sortedModelX_.push_back(modelX_[i]);
    sortedModelY_.push_back(modelY_[i]);
    sortedImageX_.push_back(imageX_[i]);
    sortedImageY_.push_back(imageY_[i]);
    sortedScale_.push_back(scale_[i]);
    sortedIndex_.push_back(i);
  }
  marks_.assign((n_ + 63) / 64, 0);
}

}  // namespace

// The rounded square root never decreases as its argument grows, so for any
// sq >= 0 or NaN: sqrt(sq) <= d exactly when sq <= largestSquareWithin(d).
double largestSquareWithin(double d) {
  const double inf = std::numeric_limits<double>::infinity();
  double t = d * d;
  while (std::sqrt(t) > d) t = std::nextafter(t, -inf);
  while (std::sqrt(std::nextafter(t, inf)) <= d) t = std::nextafter(t, inf);
  return t;
}

namespace {

// wrapAngle for a finite a with |a| <= 4 pi, where it only runs its loops.
inline double wrapNear(double difference) {
  const double kPi = 3.141592653589793;
  double a = difference;
  while (a > kPi) a -= kTwoPi;
  while (a <= -kPi) a += kTwoPi;
  assert(bitsOf(a) == bitsOf(wrapAngle(difference)));
  return a;
}

// A rebuild's transform and tolerances.
struct ClusterFitter::Tolerance {
  double a, b, tx, ty, sigma, theta;
  double maxDistance, maxScale, maxAngle;
  double farSquared;  // beyond it, the rounded square root exceeds maxDistance
  double withinSquared;  // largestSquareWithin(maxDistance)
};

namespace {

// The three tests of a rebuild, in their order. The square root, the scale
// ratio and the angle are only needed for pairs that are not far off.
template <class G>
inline bool agrees(const G& g, double sq, const double sigma, const double theta,
                   const double maxDistance, const double maxScale, const double maxAngle) {
  const double delta = std::sqrt(sq);
  if (!(delta <= maxDistance)) return false;
  // Scale disagreement, folded to at least 1; a ratio that is not a
  // positive number agrees with nothing.
  const double v = sigma / g.scale;
  const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
  if (!(rho <= maxScale)) return false;
  // The rotation residual counts in both directions.
  return std::fabs(wrapAngle(theta - g.orientation)) <= maxAngle;
}

}  // namespace

// Marks the pairs that agree with the transform, for a finite theta in
// [-pi, pi]. For an indexed orientation o the difference theta - o lies
// within 2 pi + 1e-6 of zero, so the angle test only passes o within
// maxAngle (plus rounding) of theta, theta - 2 pi or theta + 2 pi: only the
// pairs whose orientation is in one of those windows, widened by
// kAngleSlack, and the pairs not indexed are tested (all three tests must
// pass and none has side effects).
void ClusterFitter::markWindowMembers(const Tolerance& t) {
  const double reach = t.maxAngle + kAngleSlack;
  const double* begin = sortedOrientation_.data();
  const double* end = begin + sortedOrientation_.size();
  for (int turn = -1; turn <= 1; ++turn) {
    const double lo = t.theta + turn * kTwoPi - reach, hi = t.theta + turn * kTwoPi + reach;
    if (hi < -kIndexedOrientation || lo > kIndexedOrientation) continue;
    const size_t first = std::lower_bound(begin, end, lo) - begin;
    const size_t last = std::upper_bound(begin + first, end, hi) - begin;
    // The squared offsets of the window, two at a time; the square root test
    // as the comparison with withinSquared (NaN fails both).
    const size_t near = nearPairs(
        sortedModelX_.data() + first, sortedModelY_.data() + first, sortedImageX_.data() + first,
        sortedImageY_.data() + first, last - first, t.a, t.b, t.tx, t.ty, t.withinSquared,
        near_.data(), nearSquared_.data());
    for (size_t c = 0; c < near; ++c) {
      if (!(nearSquared_[c] <= t.withinSquared)) continue;
      const size_t j = first + near_[c];
      // As in agrees: scale, then angle (theta and o both within pi + 1e-6
      // of zero, so the difference is within 4 pi).
      const double v = t.sigma / sortedScale_[j];
      const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
      if (!(rho <= t.maxScale)) continue;
      if (!(std::fabs(wrapNear(t.theta - sortedOrientation_[j])) <= t.maxAngle)) continue;
      const int i = sortedIndex_[j];
      marks_[i >> 6] |= uint64_t(1) << (i & 63);
    }
  }
  for (const Geometry& g : unsorted_) {
    const double sq =
        squaredOffset(g.modelX, g.modelY, g.imageX, g.imageY, t.a, t.b, t.tx, t.ty);
    if (sq > t.farSquared) continue;
    if (agrees(g, sq, t.sigma, t.theta, t.maxDistance, t.maxScale, t.maxAngle))
      marks_[g.index >> 6] |= uint64_t(1) << (g.index & 63);
  }
}

// The set of pairs that agree with x at the stage's tolerances: distance
// 80, 40, 80/3 pixels; scale factor 4, 2, 4/3; rotation 30, 15, 10 degrees.
int ClusterFitter::rebuild(int stage, const double x[4]) {
  RebuildKey key{stage, {bitsOf(x[0]), bitsOf(x[1]), bitsOf(x[2]), bitsOf(x[3])}};
  const uint64_t keyHashed = keyHash(key);
  for (int e = rebuildIndex_.head(keyHashed); e >= 0; e = rebuilds_[e].sameKeyHash)
    if (rebuildKeys_[e] == key) return e;

  const double maxDistance = stage == 1 ? 80 : 80.0 / stage;
  const double maxScale = stage == 1 ? 4 : 4.0 / stage;
  const double maxAngle = stage == 1 ? kBinAngle : kBinAngle / stage;
  const double a = x[0], b = x[1], tx = x[2], ty = x[3];
  const double sigma = std::sqrt(single(a * a) + b * b);
  double c = a / sigma;
  if (c > 1) c = 1;
  if (c < -1) c = -1;
  double theta = std::acos(c);
  if (b / sigma < 0) theta = -theta;

  Rebuild r;
  // Beyond this, the rounded square root exceeds maxDistance: most pairs lie
  // far off, and their square root, scale ratio and angle are not needed.
  const double far = maxDistance * (1 + 1e-9);
  if (std::fabs(theta) <= 3.141592653589793) {
    static const double within[3] = {largestSquareWithin(80), largestSquareWithin(80.0 / 2),
                                     largestSquareWithin(80.0 / 3)};
    const Tolerance t{a,        b,        tx,         ty,           sigma,
                      theta,    maxDistance, maxScale, maxAngle,    far * far,
                      within[stage - 1]};
    markWindowMembers(t);
    // The members in pair order.
    size_t count = 0;
    for (uint64_t m : marks_) count += __builtin_popcountll(m);
    r.members.reserve(count);
    for (size_t w = 0; w < marks_.size(); ++w) {
      uint64_t m = marks_[w];
      marks_[w] = 0;
      while (m) {
        r.members.push_back(static_cast<int>(w * 64 + __builtin_ctzll(m)));
        m &= m - 1;
      }
    }
  } else {
    // No orientation passes a not-a-number theta; kept exhaustive all the same.
    const size_t near = nearPairs(modelX_.data(), modelY_.data(), imageX_.data(),
                                  imageY_.data(), n_, a, b, tx, ty, far * far, near_.data(),
                                  nearSquared_.data());
    struct {
      double scale, orientation;
    } g;
    for (size_t c = 0; c < near; ++c) {
      const int i = near_[c];
      g.scale = scale_[i];
      g.orientation = orientation_[i];
      if (agrees(g, nearSquared_[c], sigma, theta, maxDistance, maxScale, maxAngle))
        r.members.push_back(i);
    }
  }
  // Different transforms often keep the same pairs: their fit is shared.
  r.hash = ascendingHash(r.members.data(), r.members.size());
  for (int e = rebuildsByMembers_.head(r.hash); e >= 0; e = rebuilds_[e].sameHash)
    if (rebuilds_[e].members == r.members) {
      r.sameAs = e;
      break;
    }
  remembered_ += r.members.size() + 16;
  const int entry = static_cast<int>(rebuilds_.size());
  if (r.sameAs < 0) r.sameHash = rebuildsByMembers_.push(r.hash, entry);
  r.sameKeyHash = rebuildIndex_.push(keyHashed, entry);
  rebuilds_.push_back(std::move(r));
  rebuildKeys_.push_back(key);
  return entry;
}

void ClusterFitter::run(const std::vector<keypointPair*>& initial, ClusterOutcome& out,
                        const int* indices) {
  if (remembered_ > kMemoryLimit) {
    rebuilds_.clear();
    rebuildKeys_.clear();
    rebuildIndex_.clear();
    rebuildsByMembers_.clear();
    remembered_ = 0;
  }
  Fit initialFit;
  {
    input_.clear();
    if (indices) {
      // The entries gathered already (the same single-precision values).
      for (size_t k = 0; k < initial.size(); ++k) {
        const int i = indices[k];
        input_.add(fmx_[i], fmy_[i], fix_[i], fiy_[i]);
      }
    } else {
      for (keypointPair* p : initial) input_.add(p);
    }
    initialFit.ok = input_.fit(initialFit.x, &initialFit.error);
  }

  int current = -1;  // the rebuild holding S; -1 while S is the initial set
  auto sizeOfS = [&]() -> size_t {
    return current < 0 ? initial.size() : rebuilds_[current].members.size();
  };
  const Fit* fit = nullptr;  // the fit of the current S, once made
  bool failed = false;       // a fit on the way was undefined
  bool rebuilt = false;
  bool stop = false;
  for (int stage = 1; stage <= 3 && !stop; ++stage) {
    double prev[4] = {0, 0, 0, 0};
    for (int iteration = 0; iteration < 100; ++iteration) {
      if (!fit) {
        fit = current < 0 ? &initialFit : &fitOf(current);
        if (!fit->ok) {
          failed = stop = true;
          break;
        }
      }
      if (fit->x[0] == prev[0] && fit->x[1] == prev[1] && fit->x[2] == prev[2] &&
          fit->x[3] == prev[3])
        break;  // converged
      for (int i = 0; i < 4; ++i) prev[i] = fit->x[i];
      current = rebuild(stage, prev);
      fit = nullptr;
      rebuilt = true;
      if (sizeOfS() < 4) break;
    }
    if (sizeOfS() < 4) stop = true;
  }

  out.rebuilt = rebuilt;
  out.lastMembers.clear();
  if (rebuilt) out.lastMembers = rebuilds_[current].members;
  for (double& v : out.x) v = 0;
  out.error = -1;
  if (!failed && sizeOfS() >= 4) {
    if (!fit) fit = current < 0 ? &initialFit : &fitOf(current);
    if (!fit->ok) {
      failed = true;
    } else {
      for (int i = 0; i < 4; ++i) out.x[i] = fit->x[i];
      out.error = fit->error;
    }
  }
  out.inliers.clear();
  if (!failed) {  // an undefined fit supports nothing
    if (current < 0) {
      out.inliers = initial;
    } else {
      out.inliers.reserve(out.lastMembers.size());
      for (int i : out.lastMembers) out.inliers.push_back(pairs_[i]);
    }
  }
}

// The pairings a cluster leaves on its test keypoints.
void recordPairings(const ClusterOutcome& done) {
  for (keypointPair* p : done.inliers) {
    p->key1->transformMatches.push_back(p->key2);
    p->key1->transformErrors.push_back(done.error);
  }
}

// The pairings the clusters of one Hough call leave on their test keypoints,
// collected in order and written at the end per test keypoint: every
// keypoint's lists get the same entries in the same order, but each keypoint
// is visited once rather than once per cluster (they lie all over memory).
class PairingLog {
public:
  // pairs: all the pairs, each at base[i].
  PairingLog(const std::vector<keypointPair*>& pairs, const keypointPair* base)
      : pairs_(pairs), base_(base), group_(pairs.size()) {
    // Pairs with the same test keypoint share a group; mix(0, .) is one to
    // one, so equal hashes mean equal keypoints.
    ChainIndex byKeypoint;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const uint64_t h = mix(0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pairs[i]->key1)));
      const int earlier = byKeypoint.head(h);
      if (earlier >= 0) {
        assert(pairs[earlier]->key1 == pairs[i]->key1);
        group_[i] = group_[earlier];
      } else {
        group_[i] = static_cast<int>(firstOfGroup_.size());
        firstOfGroup_.push_back(static_cast<int>(i));
        byKeypoint.push(h, static_cast<int>(i));
      }
    }
  }

  void add(const ClusterOutcome& done) {
    for (keypointPair* p : done.inliers) events_.push_back(Event{static_cast<int>(p - base_), done.error});
  }

  void write() {
    const size_t groups = firstOfGroup_.size();
    std::vector<int> start(groups + 1, 0);
    for (const Event& e : events_) ++start[group_[e.pair] + 1];
    for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    std::vector<int> order(events_.size());
    {
      std::vector<int> next(start.begin(), start.end() - 1);
      for (size_t k = 0; k < events_.size(); ++k) order[next[group_[events_[k].pair]]++] = static_cast<int>(k);
    }
    for (size_t g = 0; g < groups; ++g) {
      if (start[g] == start[g + 1]) continue;
      keypoint* test = pairs_[firstOfGroup_[g]]->key1;
      const size_t more = static_cast<size_t>(start[g + 1] - start[g]);
      test->transformMatches.reserve(test->transformMatches.size() + more);
      test->transformErrors.reserve(test->transformErrors.size() + more);
      for (int k = start[g]; k < start[g + 1]; ++k) {
        const Event& e = events_[order[k]];
        test->transformMatches.push_back(pairs_[e.pair]->key2);
        test->transformErrors.push_back(e.error);
      }
    }
    events_.clear();
  }

private:
  struct Event {
    int pair;
    double error;
  };
  const std::vector<keypointPair*>& pairs_;
  const keypointPair* base_;
  std::vector<int> group_;         // per pair
  std::vector<int> firstOfGroup_;  // per group: its first pair
  std::vector<Event> events_;
};

// The inlier flags of a cluster's last rebuild, written to the test keypoints
// in pair order.
void writeInlierFlags(const ClusterOutcome& done, const std::vector<keypointPair*>& allPairs) {
  std::vector<char> flags(allPairs.size(), 0);
  for (int i : done.lastMembers) flags[i] = 1;
  for (size_t i = 0; i < allPairs.size(); ++i) allPairs[i]->key1->inlier = flags[i] != 0;
}

}  // namespace

NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers) {
  try {
    const std::vector<keypointPair*> all = usablePairs(allPairs);
    ClusterFitter fitter(all);
    ClusterOutcome done;
    fitter.run(usablePairs(initialPairs), done);
    if (done.rebuilt) writeInlierFlags(done, all);
    recordPairings(done);
    if (error) *error = done.error;
    if (inliers) *inliers = new std::vector<keypointPair*>(done.inliers);
    return transformMatrix(done.x);
  } catch (...) {
    // Only running out of memory can get here.
    if (error) *error = -1;
    if (inliers) *inliers = new (std::nothrow) std::vector<keypointPair*>();
    return zeroTransform();
  }
}

namespace {

// The Hough accumulator. Bins are found through a hash map of their own;
// where each bin would sit in the open-addressing table of slots (which
// decides the order in which clusters are tried) is worked out alongside:
// the table's probe walks and growth are replayed on a map of used slots,
// with no key comparisons, since a key only ever enters once. For each home
// slot the walk resumes where the last walk from it ended: slots are never
// freed, so every probe before that point is still taken.
class Accumulator {
public:
  Accumulator()
      : primeIndex_(kInitialPrimeIndex), tableSize_(primes[kInitialPrimeIndex]), used_(0) {
    slots_.assign(tableSize_, -1);
    resume_.assign(tableSize_, 0);
    index_.assign(1024, -1);
    indexHashes_.assign(1024, 0);
  }

  // The bin of the key (made when new), or -1 when the table has no slot
  // left for a new key (then its vote is lost, as the table would lose it).
  // h is keyHash(key).
  int binOf(const HoughKey& key, uint64_t h) {
    size_t mask = index_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    while (index_[at] >= 0) {
      // Equal keys hash alike: only a bin of the same hash is compared
      // (HoughKeyEquals, inline).
      if (indexHashes_[at] == h) {
        const HoughKey& k = keys_[index_[at]];
        if (k.model == key.model && k.xBin == key.xBin && k.yBin == key.yBin &&
            k.scaleBin == key.scaleBin && k.orientationBin == key.orientationBin)
          return index_[at];
      }
      at = (at + 1) & mask;
    }
    // A new key: take its slot in the table, growing it first as insert does.
    if (used_ + 1 >= tableSize_ / 2 && primeIndex_ + 1 < kPrimeCount) grow();
    const int slotHash = hashHoughKey(const_cast<HoughKey*>(&key));
    const int slot = place(slotHash);
    if (slot < 0) return -1;
    const int bin = static_cast<int>(keys_.size());
    keys_.push_back(key);
    slotHashes_.push_back(slotHash);
    slots_[slot] = bin;
    ++used_;
    index_[at] = bin;
    indexHashes_[at] = h;
    keyHashes_.push_back(h);
    if (keys_.size() * 2 > index_.size()) growIndex();
    return bin;
  }

  int bins() const { return static_cast<int>(keys_.size()); }

  // The bins in the order of their slots.
  std::vector<int> slotOrder() const {
    std::vector<int> order;
    order.reserve(keys_.size());
    for (int b : slots_)
      if (b >= 0) order.push_back(b);
    return order;
  }

  // Equal doubles must hash alike: a zero is hashed as +0.
  static uint64_t keyBits(double v) { return bitsOf(v == 0 ? 0.0 : v); }
  // Model, scale, orientation, x, y: the nesting of a pair's votes, so that
  // the sixteen share their prefixes (see voteHashes).
  static uint64_t keyHash(const HoughKey& k) {
    uint64_t h = reinterpret_cast<uintptr_t>(k.model);
    h = mix(h, keyBits(k.scaleBin));
    h = mix(h, keyBits(k.orientationBin));
    h = mix(h, keyBits(k.xBin));
    h = mix(h, keyBits(k.yBin));
    return h;
  }

  // keyHash of each key; a prefix equal to the previous key's is not mixed
  // again.
  static void voteHashes(const HoughKey* keys, int n, uint64_t* out) {
    uint64_t hs = 0, ho = 0, hx = 0;
    uint64_t s = 0, o = 0, x = 0;
    const ::model* m = nullptr;
    for (int i = 0; i < n; ++i) {
      const HoughKey& k = keys[i];
      const uint64_t ks = keyBits(k.scaleBin), ko = keyBits(k.orientationBin),
                     kx = keyBits(k.xBin);
      int level = 4;  // the first part that differs from the previous key
      if (i == 0 || k.model != m) level = 0;
      else if (ks != s) level = 1;
      else if (ko != o) level = 2;
      else if (kx != x) level = 3;
      if (level <= 0) m = k.model;
      if (level <= 1) hs = mix(reinterpret_cast<uintptr_t>(k.model), s = ks);
      if (level <= 2) ho = mix(hs, o = ko);
      if (level <= 3) hx = mix(ho, x = kx);
      out[i] = mix(hx, keyBits(k.yBin));
    }
  }

private:

  int home(int hash) const {
    int h = hash % tableSize_;
    if (h < 0) h += tableSize_;
    return h;
  }

  // The first unused slot of the probe sequence from the hash's home.
  int place(int hash) {
    const int h = home(hash);
    for (long long i = resume_[h]; i < tableSize_; ++i) {
      const int s = static_cast<int>((h + i * i) % tableSize_);
      if (slots_[s] < 0) {
        resume_[h] = static_cast<int>(i + 1);
        return s;
      }
    }
    resume_[h] = tableSize_;
    return -1;
  }

  void grow() {
    std::cout << "RESIZING!\n";
    std::vector<int> old;
    old.swap(slots_);
    ++primeIndex_;
    tableSize_ = primes[primeIndex_];
    slots_.assign(tableSize_, -1);
    resume_.assign(tableSize_, 0);
    used_ = 0;
    for (int b : old) {
      if (b < 0) continue;
      const int s = place(slotHashes_[b]);
      if (s < 0) continue;
      slots_[s] = b;
      ++used_;
    }
  }

  void growIndex() {
    index_.assign(index_.size() * 2, -1);
    indexHashes_.assign(index_.size(), 0);
    const size_t mask = index_.size() - 1;
    for (size_t b = 0; b < keys_.size(); ++b) {
      size_t at = static_cast<size_t>(keyHashes_[b]) & mask;
      while (index_[at] >= 0) at = (at + 1) & mask;
      index_[at] = static_cast<int>(b);
      indexHashes_[at] = keyHashes_[b];
    }
  }

  int primeIndex_;
  int tableSize_;
  int used_;
  std::vector<int> slots_;   // bin in each slot, -1 for an unused slot
  std::vector<int> resume_;  // per home slot: the probe to start from
  std::vector<HoughKey> keys_;
  std::vector<int> slotHashes_;
  std::vector<int> index_;   // bins by key hash, linear probing
  std::vector<uint64_t> indexHashes_;  // parallel to index_: the key hashes
  std::vector<uint64_t> keyHashes_;    // per bin
};

}  // namespace

void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists) {
  if (!transforms || !errors || !pairLists) return;
  transforms->clear();
  errors->clear();
  pairLists->clear();

  const size_t count = std::min(testKeypoints.size(), storedKeypoints.size());
  // The pairs themselves in one block (reserved, so they never move).
  std::vector<keypointPair> pairStore;
  std::unique_ptr<PairingLog> log;  // until it is written
  std::vector<keypointPair*> pairs;
  try {
    pairStore.reserve(count);
    pairs.reserve(count);
    Accumulator accumulator;
    // Votes as (bin, pair), in voting order.
    std::vector<std::pair<int, int>> votes;
    votes.reserve(count * kHoughVotes);
    for (size_t k = 0; k < count; ++k) {
      // The keypoints lie all over memory and are rarely in cache after the
      // index search: fetched a few pairs ahead (their geometry, then the
      // stored keypoint's keygroup).
      if (k + 8 < count) {
        for (const keypoint* ahead : {testKeypoints[k + 8], storedKeypoints[k + 8]})
          if (ahead) {
            __builtin_prefetch(&ahead->group);
            __builtin_prefetch(&ahead->imageOrientation);
          }
      }
      // (Read only where the pair below reads it too.)
      if (k + 4 < count && testKeypoints[k + 4] && storedKeypoints[k + 4] &&
          storedKeypoints[k + 4]->group)
        __builtin_prefetch(storedKeypoints[k + 4]->group);
      keypoint* t = testKeypoints[k];
      keypoint* s = storedKeypoints[k];
      if (!t || !s) continue;
      pairStore.emplace_back(t, s);
      keypointPair* pair = &pairStore.back();
      pairs.push_back(pair);
      const int index = static_cast<int>(pairs.size()) - 1;
      double bx, by, bs, bo;
      pair->getBackwardTransform(&bx, &by, &bs, &bo);
      HoughKey keys[kHoughVotes];
      houghVoteBins(bx, by, bs, bo, s->group ? s->group->parentModel : nullptr, keys);
      uint64_t hashes[kHoughVotes];
      Accumulator::voteHashes(keys, kHoughVotes, hashes);
      for (int v = 0; v < kHoughVotes; ++v) {
        const HoughKey& vote = keys[v];
        // A bin with a not-a-number edge equals no other: it keeps this single
        // vote, can never be tried, and is not worth a slot.
        if (std::isnan(vote.xBin) || std::isnan(vote.yBin) || std::isnan(vote.scaleBin) ||
            std::isnan(vote.orientationBin))
          continue;
        const int bin = accumulator.binOf(vote, hashes[v]);
        if (bin >= 0) votes.emplace_back(bin, index);
      }
    }

    // Each bin's pairs in voting order, as one array of ranges.
    const int binCount = accumulator.bins();
    std::vector<int> start(binCount + 1, 0);
    for (const auto& v : votes) ++start[v.first + 1];
    for (int b = 0; b < binCount; ++b) start[b + 1] += start[b];
    std::vector<int> members(votes.size());
    {
      std::vector<int> next(start.begin(), start.end() - 1);
      for (const auto& v : votes) members[next[v.first]++] = v.second;
    }
    std::vector<std::pair<int, int>>().swap(votes);

    // Neighbouring bins often hold the very same pairs; fitting is determined
    // by its starting set, so such a cluster only repeats its effects on the
    // test keypoints, and its transform would be dropped as a duplicate.
    ClusterFitter fitter(pairs);
    log.reset(new PairingLog(pairs, pairStore.data()));
    std::vector<std::unique_ptr<ClusterOutcome>> outcomes;
    std::vector<int> outcomeBin;  // the bin each outcome was fitted from
    std::vector<int> outcomeSameHash;  // the outcome before it with the same bin hash
    ChainIndex outcomesByBin;
    const ClusterOutcome* lastFlags = nullptr;  // the flags the test keypoints end with
    std::vector<keypointPair*> initial;
    for (int bin : accumulator.slotOrder()) {
      const int* first = members.data() + start[bin];
      const size_t size = static_cast<size_t>(start[bin + 1] - start[bin]);
      if (size < 3) continue;
      const uint64_t h = sequenceHash(first, size);
      const ClusterOutcome* done = nullptr;
      for (int o = outcomesByBin.head(h); o >= 0; o = outcomeSameHash[o]) {
        const int b = outcomeBin[o];
        if (static_cast<size_t>(start[b + 1] - start[b]) == size &&
            std::equal(first, first + size, members.data() + start[b])) {
          done = outcomes[o].get();
          break;
        }
      }
      if (done) {
        if (done->rebuilt) lastFlags = done;
        log->add(*done);
        continue;
      }

      initial.clear();
      for (size_t i = 0; i < size; ++i) initial.push_back(pairs[first[i]]);
      outcomes.emplace_back(new ClusterOutcome());
      ClusterOutcome& fitted = *outcomes.back();
      fitter.run(initial, fitted, first);
      outcomeSameHash.push_back(outcomesByBin.push(h, static_cast<int>(outcomes.size()) - 1));
      outcomeBin.push_back(bin);
      if (fitted.rebuilt) lastFlags = &fitted;
      log->add(fitted);

      const std::vector<keypointPair*>& S = fitted.inliers;
      if (S.size() >= 4 && fitted.error >= 0) {
        bool seen = false;
        for (const NEWMAT::Matrix& earlier : *transforms)
          if (sameTransform(earlier, fitted.x)) {
            seen = true;
            break;
          }
        if (!seen) {
          size_t j = 0;
          while (j < pairLists->size() && (*pairLists)[j]->size() > S.size()) ++j;
          std::vector<keypointPair*>* copy = new std::vector<keypointPair*>();
          copy->reserve(S.size());
          for (keypointPair* p : S) copy->push_back(new keypointPair(p->key1, p->key2));
          transforms->insert(transforms->begin() + j, transformMatrix(fitted.x));
          errors->insert(errors->begin() + j, fitted.error);
          pairLists->insert(pairLists->begin() + j, copy);
        }
      }
    }
    // Every rebuild overwrites the flags of all the pairs' test keypoints and
    // nothing reads them before the end, so only the last one is written.
    if (lastFlags) writeInlierFlags(*lastFlags, pairs);
    PairingLog* done = log.release();
    std::unique_ptr<PairingLog> owned(done);
    done->write();
  } catch (...) {
    // Only running out of memory can get here; the clusters not yet tried
    // are dropped (the pairings of those tried are still written when the
    // memory allows).
    if (log) {
      try {
        log->write();
      } catch (...) {
      }
    }
  }
}
