// The portable forms of the Hough fitting kernels: plain C++ with the vector
// forms' arithmetic, one lane at a time.

#include "knowledge/houghkernels.h"

namespace {

// Solves LU z = b in place as newmat's CroutMatrix::lubksb does: rows
// permuted as the pivoting did; the forward pass starts at the first entry of
// the permuted b that is not zero (earlier terms are skipped, not subtracted
// as zeros, which could turn a -0 into +0); then the backward pass.
void luSolve(const double m[16], const int pivots[4], double b[4]) {
  bool started[4];
  bool begun = false;
  for (int i = 0; i < 4; ++i) {
    const int ip = pivots[i];
    double sum = b[ip];
    b[ip] = b[i];
    for (int j = 0; j < i; ++j)
      if (started[j]) sum = sum - m[4 * i + j] * b[j];
    b[i] = sum;
    begun = begun || sum != 0;  // a NaN has begun too
    started[i] = begun;
  }
  for (int i = 3; i >= 0; --i) {
    double sum = b[i];
    for (int j = i + 1; j < 4; ++j) sum = sum - m[4 * i + j] * b[j];
    b[i] = sum / m[5 * i];
  }
}

void solveNormalProduct(const double lu[16], const int pivots[4], const float* mx,
                        const float* my, const float* ix, const float* iy, int n,
                        double solution[4]) {
  for (int r = 0; r < 4; ++r) solution[r] = 0;
  for (int k = 0; k < n; ++k) {
    const double x = mx[k], y = my[k];
    double even[4] = {x, -y, 1, 0};  // row 2k of A
    double odd[4] = {y, x, 0, 1};    // row 2k + 1
    luSolve(lu, pivots, even);
    luSolve(lu, pivots, odd);
    // The product's first term is taken as it is, not added to a zero.
    for (int r = 0; r < 4; ++r)
      solution[r] = k == 0 ? even[r] * ix[k] : solution[r] + even[r] * ix[k];
    for (int r = 0; r < 4; ++r) solution[r] = solution[r] + odd[r] * iy[k];
  }
}

size_t nearPairs(const double* modelX, const double* modelY, const double* imageX,
                 const double* imageY, size_t n, double a, double b, double tx, double ty,
                 double limit, int* out, double* squared) {
  // Every pair is written and only those within the limit are counted: no
  // branch to mispredict.
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const double sq = squaredOffset(modelX[i], modelY[i], imageX[i], imageY[i], a, b, tx, ty);
    out[count] = static_cast<int>(i);
    squared[count] = sq;
    count += !(sq > limit);
  }
  return count;
}

const houghKernels kPortable = {"portable", solveNormalProduct, nearPairs};

}  // namespace

const houghKernels& portableHoughKernels() { return kPortable; }
