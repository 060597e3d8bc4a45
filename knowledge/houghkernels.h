#ifndef TAVORIN_KNOWLEDGE_HOUGHKERNELS_H
#define TAVORIN_KNOWLEDGE_HOUGHKERNELS_H

// Internal to the knowledge base (not installed): the two inner loops of
// Hough fitting that run on vector lanes where the machine has them, each in
// a portable form that is always built and gives the same bits. The vector
// forms (houghkernels_vector.cpp, SSE2 and AVX intrinsics) are built on x86
// unless TAVORIN_PORTABLE is defined (CMake option TAVORIN_PORTABLE); then,
// and wherever the intrinsics do not exist, the portable forms stand in.

#include <cstddef>

#if !defined(TAVORIN_PORTABLE) && defined(__SSE2__)
#define TAVORIN_HOUGH_VECTOR_KERNELS 1
#else
#define TAVORIN_HOUGH_VECTOR_KERNELS 0
#endif

struct houghKernels {
  const char* name;

  // (A'A)^-1 A' r of the similarity fit (similarityfit.h), given the Crout LU
  // factors of A'A with their pivots (newmat's CroutMatrix::ludcmp): for each
  // pair k the two columns of A' (mx, -my, 1, 0) and (my, mx, 0, 1) are solved
  // as newmat's lubksb solves them (the forward pass starting at the first
  // entry of the permuted column that is not zero), and the solutions times
  // ix[k] and iy[k] are summed in pair order, as newmat's product does.
  void (*solveNormalProduct)(const double lu[16], const int pivots[4], const float* mx,
                             const float* my, const float* ix, const float* iy, int n,
                             double solution[4]);

  // The pairs (indices 0 to n-1, ascending) whose squared offset
  // (squaredOffset) is not above limit, written to out with their squared
  // offsets (NaN offsets are kept); gives their number. out and squared hold
  // n + 1 entries.
  size_t (*nearPairs)(const double* modelX, const double* modelY, const double* imageX,
                      const double* imageY, size_t n, double a, double b, double tx, double ty,
                      double limit, int* out, double* squared);
};

const houghKernels& portableHoughKernels();
// The vector forms; the portable ones where they are not built.
const houghKernels& vectorHoughKernels();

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

#endif
