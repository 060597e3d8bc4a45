// The k-d tree build's hot loops over 8-bit rows and doubles, and the
// conversion of a descriptor to 8 bits that build and search share. Plain
// C++ that the compiler vectorises; on x86 each is also compiled for AVX2
// and picked at load time (see simd.h). Rows are `dims` bytes each, back to
// back; every result is exact, so the variants agree bit for bit.
#ifndef TAVORIN_SEARCH_KDTREE_KERNELS_H
#define TAVORIN_SEARCH_KDTREE_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace kdtree __attribute__((visibility("hidden"))) {

// Per index, the sum of the values and of their squares over n rows, for
// n < kNarrowLimit (32 bits) or any n below 2^24 (64 bits).
void narrowSums(const unsigned char* rows, int n, size_t dims, uint32_t* sums, uint32_t* squares);
void wideSums(const unsigned char* rows, int n, size_t dims, uint64_t* sums, uint64_t* squares);

// The exact variance numerators w = n * sum(x^2) - (sum x)^2 = n^2 * variance
// of every index, from narrow or wide sums; returns the largest.
int64_t narrowNumerators(const uint32_t* sums, const uint32_t* squares, uint64_t n, size_t dims,
                         int64_t* w);
int64_t wideNumerators(const uint64_t* sums, const uint64_t* squares, uint64_t n, size_t dims,
                       int64_t* w);

// How many numerators are at least `floor`, and the first such index.
int countAtLeast(const int64_t* w, size_t dims, int64_t floor, int* first);

// The smallest (lowest) or largest numerator among the indices whose mask
// byte is set; -1 when there is none.
int64_t maskedExtreme(const int64_t* w, const unsigned char* mask, size_t dims, bool lowest);

// Marks (in `contends`) the masked indices whose numerators are not
// definitely apart from `extreme`, the lowest or highest one (see tieMargin);
// returns their number and the last of them.
int markContenders(const int64_t* w, const unsigned char* mask, size_t dims, int64_t extreme,
                   bool lowest, unsigned char* contends, int* last);

// Variance numerator a is definitely below numerator b when b - a exceeds
// tieMargin(b); the proof is with the 8-bit build (kdtree_build_bytes.cpp).
inline int64_t tieMargin(int64_t b) {
  const int kTieShift = 20;  // the proof's t = 2^-20
  return (b >> kTieShift) + 2;
}

// Per index, the smallest value over n rows and how many rows hold it.
void minimumCounts(const unsigned char* rows, int n, size_t dims, unsigned char* minimum,
                   int* count);

// out = a - b over m entries.
void subtract(const uint32_t* a, const uint32_t* b, size_t m, uint32_t* out);

// The index of the largest |x0 - x1|, the lowest on ties, and that difference.
int largestDifference(const unsigned char* x0, const unsigned char* x1, size_t dims,
                      int* difference);

// Stable partition of n rows and their positions by row[axis] < split into
// rowsOut and positionOut (`below` rows go left); rows of a side that holds
// one row or none are not needed and not copied.
void partitionRows(const unsigned char* rows, const int* position, int n, size_t dims, int axis,
                   unsigned char split, int below, unsigned char* rowsOut, int* positionOut);
// The same over a part of a node's rows, into separate places for the left
// and the right rows (copied only where asked) and positions.
void partitionApart(const unsigned char* rows, const int* position, int n, size_t dims, int axis,
                    unsigned char split, bool copyLeft, bool copyRight, unsigned char* leftRows,
                    int* leftPositions, unsigned char* rightRows, int* rightPositions);

// Converts one descriptor to 8 bits; false (and `out` undefined) unless every
// value is an integer 0 to 255 without a sign bit (-0 would not survive).
bool compactRow(const double* x, size_t dims, unsigned char* out);

// out[d] = sums[d] / n, correctly rounded.
void divideAll(const double* sums, int n, size_t dims, double* out);

}  // namespace kdtree

#endif
