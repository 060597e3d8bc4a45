#ifndef TAVORIN_KNOWLEDGE_SIMILARITYFIT_H
#define TAVORIN_KNOWLEDGE_SIMILARITYFIT_H

// Internal to the knowledge base (not installed): the least-squares fit of a
// similarity (a, b, tx, ty) to n correspondences whose entries are single
// precision. Row 2k of the design matrix A is (mx[k], -my[k], 1, 0) with
// right side ix[k], row 2k+1 is (my[k], mx[k], 0, 1) with right side iy[k];
// the solution is (A'A)^-1 A' r through an LU solve of A'A, each entry then
// rounded to single precision, and *err the root of 2 sum(e^2) / (2n-4) / (2n)
// over the single-precision residuals e = A x - r.
//
// False when the fit is undefined (no rows, every model position equal, a
// singular A'A, a solution that is not finite); x and *err are then untouched.

#include <vector>

#include "knowledge/houghcommon.h"
#include "knowledge/houghkernels.h"
#include "records/keypointpair.h"

// The fit used on the hot path: fixed-size code on the stack that performs
// newmat's arithmetic operation for operation (products started from the
// first term, Crout LU with partial pivoting, one solve per column of A'),
// so that its results are those of fitSimilarityNewmat bit for bit. Systems
// with entries that are not finite go to fitSimilarityNewmat itself.
// kernels: the vector forms, or the portable ones.
bool fitSimilarityPoints(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err,
                         const houghKernels& kernels = vectorHoughKernels());

// The same fit written as newmat expressions, (A.t() * A).i() * A.t() * r.
bool fitSimilarityNewmat(const float* mx, const float* my, const float* ix, const float* iy,
                         int n, double x[4], double* err);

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
    add(houghDetail::single(p->key2->modelX), houghDetail::single(p->key2->modelY),
        houghDetail::single(p->key1->imageX), houghDetail::single(p->key1->imageY));
  }
  bool fit(const houghKernels& kernels, double x[4], double* err) const {
    return fitSimilarityPoints(mx.data(), my.data(), ix.data(), iy.data(),
                               static_cast<int>(mx.size()), x, err, kernels);
  }
};

#endif
