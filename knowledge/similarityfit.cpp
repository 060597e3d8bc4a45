// Least-squares fitting of the similarity (a, b, tx, ty) from a model's frame
// to a test image over a set of correspondences: the fixed-size solve that
// reproduces newmat's arithmetic, newmat itself for the rest, and
// leastSquareSolution over keypoint pairs.

#include <cmath>
#include <utility>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/houghcommon.h"
#include "knowledge/houghkernels.h"
#include "knowledge/similarityfit.h"

using houghDetail::single;
using houghDetail::transformMatrix;
using houghDetail::usablePairs;

namespace {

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

// (A'A)^-1 A' r as newmat evaluates that expression: A'A by its matrix
// product (each entry the first product, then the rest added in row order),
// the inverse times A' as one LU solve per column of A', and that times r by
// the matrix product again. Every operation is newmat's, in its order, on
// finite inputs (so every NaN that can arise is the default one).
bool solveDirect(const houghKernels& kernels, const float* mx, const float* my, const float* ix,
                 const float* iy, int n, double x[4], double* err) {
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
  double solution[4];
  kernels.solveNormalProduct(N, indx, mx, my, ix, iy, n, solution);
  return finishFit(mx, my, ix, iy, n, solution, x, err, false);
}

}  // namespace

bool fitSimilarityNewmat(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err) {
  if (n <= 0 || onePosition(mx, my, n)) return false;  // A'A singular
  return solveNewmat(mx, my, ix, iy, n, x, err);
}

bool fitSimilarityPoints(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err, const houghKernels& kernels) {
  if (n <= 0 || onePosition(mx, my, n)) return false;
  if (!allFinite(mx, n) || !allFinite(my, n) || !allFinite(ix, n) || !allFinite(iy, n))
    return solveNewmat(mx, my, ix, iy, n, x, err);
  return solveDirect(kernels, mx, my, ix, iy, n, x, err);
}

NEWMAT::Matrix leastSquaresWith(const houghKernels& kernels, std::vector<keypointPair*> pairs,
                                double* error) {
  FitInput input;
  for (keypointPair* p : usablePairs(pairs)) input.add(p);
  double x[4] = {0, 0, 0, 0};
  double err = -1;
  if (!input.fit(kernels, x, &err)) {
    for (double& v : x) v = 0;
    err = -1;
  }
  if (error) *error = err;
  return transformMatrix(x);
}
