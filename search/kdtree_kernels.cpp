// The k-d tree build's hot loops (see kdtree_kernels.h): bodies written once,
// specialised for the engine's 128 values per row, compiled for AVX2 and the
// baseline where simd.h allows.
#include "search/kdtree_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "search/settings.h"
#include "search/simd.h"

namespace kdtree {

namespace {

// Rows of this length get loops of a constant trip count.
const size_t kRow = static_cast<size_t>(kDescriptorLength);

// D is the row length when it is fixed at compile time, or 0 to take it from `dims` at run time.
// With a nonzero D, `dims` is ignored, so a caller may choose that instance only for rows of
// exactly D bytes.
template <size_t D, typename T>
TAVORIN_INLINE void sumsBody(const unsigned char* __restrict rows, int n, size_t dims,
                             T* __restrict sums, T* __restrict squares) {
  const size_t m = D ? D : dims;
  for (size_t d = 0; d < m; ++d) sums[d] = squares[d] = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char* __restrict x = rows + static_cast<size_t>(i) * m;
    for (size_t d = 0; d < m; ++d) {
      const uint32_t v = x[d];
      sums[d] += v;
      // In 32 bits this holds for up to 65535 rows: 65535 * 255^2 = 4261413375, still below 2^32 =
      // 4294967296.
      squares[d] += v * v;
    }
  }
}

// W <= n^2 * 127.5^2 < 2^63 for n below 2^24.
template <size_t D, typename T>
TAVORIN_INLINE int64_t numeratorsBody(const T* __restrict sums, const T* __restrict squares,
                                      uint64_t n, size_t dims, int64_t* __restrict w) {
  const size_t m = D ? D : dims;
  // Starting at 0 loses nothing, since no numerator is negative; a result of 0 means every index
  // is constant over the rows.
  int64_t largest = 0;
  for (size_t d = 0; d < m; ++d) {
    const uint64_t s = sums[d];
    const uint64_t q = squares[d];
    // Narrow sums: n < 2^16 and both factors fit 32 bits, a widening multiply.
    const uint64_t nq =
        std::is_same<T, uint32_t>::value
            ? static_cast<uint64_t>(static_cast<uint32_t>(n)) * static_cast<uint32_t>(q)
            : n * q;
    // Both products are unsigned because n * q alone can pass 2^63 while their difference still
    // fits int64_t. The values 1 and 3 give n = 2, s = 4, q = 10, so w = 20 - 16 = 4, which is 2^2
    // times their variance of 1.
    w[d] = static_cast<int64_t>(nq - s * s);
    largest = std::max(largest, w[d]);
  }
  return largest;
}

// The outputs must not overlap the inputs or each other, as __restrict promises. A value equal to
// `split` goes right: with split 5, the values 7, 3, 5, 4 become 3, 4 on the left and 7, 5 on the
// right.
template <size_t D>
TAVORIN_INLINE void partitionBody(const unsigned char* __restrict rows,
                                  const int* __restrict position, int n, size_t dims, int axis,
                                  unsigned char split, bool copyLeft, bool copyRight,
                                  unsigned char* __restrict leftRows, int* __restrict leftPositions,
                                  unsigned char* __restrict rightRows,
                                  int* __restrict rightPositions) {
  const size_t m = D ? D : dims;
  int l = 0, r = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char* x = rows + static_cast<size_t>(i) * m;
    if (x[axis] < split) {
      // The copy is optional but the position is not: l and r advance for each row either way, so
      // a side's rows and positions share the same index.
      if (copyLeft) std::memcpy(leftRows + static_cast<size_t>(l) * m, x, m);
      leftPositions[l++] = position[i];
    } else {
      if (copyRight) std::memcpy(rightRows + static_cast<size_t>(r) * m, x, m);
      rightPositions[r++] = position[i];
    }
  }
}

}  // namespace

TAVORIN_CLONES void narrowSums(const unsigned char* rows, int n, size_t dims, uint32_t* sums,
                               uint32_t* squares) {
  if (dims == kRow)
    sumsBody<kRow>(rows, n, dims, sums, squares);
  else
    sumsBody<0>(rows, n, dims, sums, squares);
}

// Blocks of kNarrowLimit - 1 rows summed in 32 bits, added up in 64.
void wideSums(const unsigned char* rows, int n, size_t dims, uint64_t* sums, uint64_t* squares) {
  std::vector<uint32_t> blockSums(dims), blockSquares(dims);
  // The totals are cleared here because the loop below only adds to them; with n = 0 they stay
  // zero.
  std::fill(sums, sums + dims, uint64_t(0));
  std::fill(squares, squares + dims, uint64_t(0));
  const int block = kNarrowLimit - 1;
  for (int start = 0; start < n; start += block) {
    // narrowSums clears its outputs on entry, so the block buffers need no reset between rounds.
    // The last block takes whatever rows remain.
    narrowSums(rows + static_cast<size_t>(start) * dims, std::min(block, n - start), dims,
               blockSums.data(), blockSquares.data());
    for (size_t d = 0; d < dims; ++d) {
      sums[d] += blockSums[d];
      squares[d] += blockSquares[d];
    }
  }
}

TAVORIN_CLONES int64_t narrowNumerators(const uint32_t* sums, const uint32_t* squares, uint64_t n,
                                        size_t dims, int64_t* w) {
  if (dims == kRow) return numeratorsBody<kRow>(sums, squares, n, dims, w);
  return numeratorsBody<0>(sums, squares, n, dims, w);
}

int64_t wideNumerators(const uint64_t* sums, const uint64_t* squares, uint64_t n, size_t dims,
                       int64_t* w) {
  return numeratorsBody<0>(sums, squares, n, dims, w);
}

TAVORIN_CLONES int countAtLeast(const int64_t* w, size_t dims, int64_t floor, int* first) {
  int count = 0;
  // `dims` stands for no index found, and it is what *first receives when the count is 0.
  int64_t lowest = static_cast<int64_t>(dims);
  for (size_t d = 0; d < dims; ++d) {
    const bool in = w[d] >= floor;
    count += in;
    // Indices below the floor offer `dims`, which can never lower the minimum, so no branch is
    // needed. For w = 3, 9, 9 and floor 9 the count is 2 and the first index 1.
    lowest = std::min(lowest, in ? static_cast<int64_t>(d) : static_cast<int64_t>(dims));
  }
  *first = static_cast<int>(lowest);
  return count;
}

TAVORIN_CLONES int64_t maskedExtreme(const int64_t* w, const unsigned char* mask, size_t dims,
                                     bool lowest) {
  int64_t low = std::numeric_limits<int64_t>::max(), high = -1;
  for (size_t d = 0; d < dims; ++d) {
    // Unmasked indices contribute the neutral value of each extreme, so both are gathered in one
    // pass without branching on the mask.
    low = std::min(low, mask[d] ? w[d] : std::numeric_limits<int64_t>::max());
    high = std::max(high, mask[d] ? w[d] : int64_t(-1));
  }
  // Numerators are at least 0, so `high` is still negative only if no mask byte was set; without
  // this test `low` would return its huge starting value.
  if (high < 0) return -1;
  return lowest ? low : high;
}

TAVORIN_CLONES int markContenders(const int64_t* w, const unsigned char* mask, size_t dims,
                                  int64_t extreme, bool lowest, unsigned char* contends,
                                  int* last) {
  int count = 0;
  int64_t latest = -1;
  // Used only for the highest case. For the lowest, the margin belongs to the larger of the two
  // numbers, w[d], and has to be computed per index. With extreme 1000 the margin is 2, so lowest
  // accepts w up to 1002 and highest accepts w from 998.
  const int64_t extremeMargin = tieMargin(extreme);
  for (size_t d = 0; d < dims; ++d) {
    // Lowest: w is not definitely above the extreme, w - tieMargin(w) <= it.
    // Highest: w is not definitely below it, w >= extreme - tieMargin(extreme).
    const bool near =
        lowest ? w[d] - tieMargin(w[d]) <= extreme : w[d] >= extreme - extremeMargin;
    // The margin is never negative for a numerator, so the masked index that supplied `extreme`
    // always marks itself. With an empty mask the count is 0 and *last is -1.
    const bool in = mask[d] && near;
    contends[d] = in;
    count += in;
    latest = std::max(latest, in ? static_cast<int64_t>(d) : int64_t(-1));
  }
  *last = static_cast<int>(latest);
  return count;
}

TAVORIN_CLONES void minimumCounts(const unsigned char* rows, int n, size_t dims,
                                  unsigned char* __restrict minimum, int* __restrict count) {
  for (size_t d = 0; d < dims; ++d) {
    minimum[d] = std::numeric_limits<unsigned char>::max();
    count[d] = 0;
  }
  for (int i = 0; i < n; ++i) {
    const unsigned char* __restrict x = rows + static_cast<size_t>(i) * dims;
    for (size_t d = 0; d < dims; ++d) minimum[d] = std::min(minimum[d], x[d]);
  }
  // A second pass is needed because a row can be compared only with the final minimum. For the
  // values 7, 3, 3 the minimum is 3 and the count 2.
  for (int i = 0; i < n; ++i) {
    const unsigned char* __restrict x = rows + static_cast<size_t>(i) * dims;
    for (size_t d = 0; d < dims; ++d) count[d] += x[d] == minimum[d];
  }
}

TAVORIN_CLONES void subtract(const uint32_t* __restrict a, const uint32_t* __restrict b, size_t m,
                             uint32_t* __restrict out) {
  // The arithmetic is unsigned, so an entry of b larger than a's would wrap modulo 2^32 instead of
  // going negative.
  for (size_t k = 0; k < m; ++k) out[k] = a[k] - b[k];
}

TAVORIN_CLONES int largestDifference(const unsigned char* x0, const unsigned char* x1, size_t dims,
                                     int* difference) {
  // Up to this many indices, difference above and complemented index below
  // in one 32-bit word: one maximum finds both.
  const int kIndexBits = 16;
  const size_t kPackedIndices = size_t(1) << kIndexBits;
  if (dims <= kPackedIndices) {
    const uint32_t kLowBits = kPackedIndices - 1;
    uint32_t best = 0;
    for (size_t d = 0; d < dims; ++d) {
      const uint32_t a = x0[d], c = x1[d];
      const uint32_t diff = a > c ? a - c : c - a;
      // The difference, at most 255, decides first; on a tie the complemented index is larger for
      // the smaller d. A difference of 5 at indices 2 and 7 packs low halves 65533 and 65528, so
      // 65533 wins and unpacks to index 2. `dims` must be at least 1, or the unpacked index would
      // be 65535.
      best = std::max(best, diff << kIndexBits | (kLowBits - static_cast<uint32_t>(d)));
    }
    *difference = static_cast<int>(best >> kIndexBits);
    return static_cast<int>(kLowBits - (best & kLowBits));
  }
  // Starting below 0 lets index 0 win when the rows are equal, and the strict comparison keeps the
  // lowest index on ties, matching the packed path.
  int largest = -1, axis = 0;
  for (size_t d = 0; d < dims; ++d) {
    const int diff = std::abs(static_cast<int>(x0[d]) - static_cast<int>(x1[d]));
    if (diff > largest) {
      largest = diff;
      axis = static_cast<int>(d);
    }
  }
  *difference = largest;
  return axis;
}

TAVORIN_CLONES void partitionRows(const unsigned char* rows, const int* position, int n,
                                  size_t dims, int axis, unsigned char split, int below,
                                  unsigned char* rowsOut, int* positionOut) {
  // The right side starts after room for `below` rows, even when the left rows are not copied.
  // `below` must therefore be the exact number of rows under `split`, or the two sides' positions
  // would overlap or leave a gap.
  unsigned char* rightRows = rowsOut + static_cast<size_t>(below) * dims;
  const bool copyLeft = below > 1, copyRight = n - below > 1;
  if (dims == kRow)
    partitionBody<kRow>(rows, position, n, dims, axis, split, copyLeft, copyRight, rowsOut,
                        positionOut, rightRows, positionOut + below);
  else
    partitionBody<0>(rows, position, n, dims, axis, split, copyLeft, copyRight, rowsOut,
                     positionOut, rightRows, positionOut + below);
}

TAVORIN_CLONES void partitionApart(const unsigned char* rows, const int* position, int n,
                                   size_t dims, int axis, unsigned char split, bool copyLeft,
                                   bool copyRight, unsigned char* leftRows, int* leftPositions,
                                   unsigned char* rightRows, int* rightPositions) {
  if (dims == kRow)
    partitionBody<kRow>(rows, position, n, dims, axis, split, copyLeft, copyRight, leftRows,
                        leftPositions, rightRows, rightPositions);
  else
    partitionBody<0>(rows, position, n, dims, axis, split, copyLeft, copyRight, leftRows,
                     leftPositions, rightRows, rightPositions);
}

// The test works on the bits, so that it vectorises: +0 has none set;
// otherwise the value must be normal with an exponent of 0 to 7 (values 1 to
// 255) and no fraction bits below the point.
TAVORIN_CLONES bool compactRow(const double* __restrict x, size_t dims,
                               unsigned char* __restrict out) {
  const uint64_t kFractionBits = 52, kBias = 1023, kLargestExponent = 7;
  uint64_t bad = 0;
  for (size_t d = 0; d < dims; ++d) {
    uint64_t bits;
    std::memcpy(&bits, x + d, sizeof bits);
    const uint64_t exponent = bits >> kFractionBits;  // the sign bit on top makes it 2048 or more
    // The subtraction is unsigned, so exponents under the bias wrap to huge values and one
    // comparison checks both bounds. For 0.5 the exponent is 1022, which wraps and fails.
    const uint64_t normal = exponent - kBias <= kLargestExponent ? 1 : 0;
    // Fraction bits below the point: all of them less the exponent.
    const uint64_t shift = normal ? kBias + kFractionBits - exponent : 0;
    const uint64_t mantissa =
        (bits & ((uint64_t(1) << kFractionBits) - 1)) | (uint64_t(1) << kFractionBits);
    // Shifting down and back up clears the fraction bits, so equality means there were none. 5 and
    // 5.5 both have exponent 1025 and shift 50; 5 survives, while 5.5 loses bit 49. Where `normal`
    // is 0 the shift is 0 and this is trivially 1, which is why the next test combines the two.
    const uint64_t whole = (mantissa >> shift) << shift == mantissa ? 1 : 0;
    const uint64_t zero = bits == 0 ? 1 : 0;
    bad |= ((normal & whole) | zero) ^ 1;
  }
  if (bad) return false;
  // Converting only after every value has passed matters: casting a NaN or an out-of-range double
  // to int is undefined.
  for (size_t d = 0; d < dims; ++d) out[d] = static_cast<unsigned char>(static_cast<int>(x[d]));
  return true;
}

TAVORIN_CLONES void divideAll(const double* sums, int n, size_t dims, double* out) {
  const double count = static_cast<double>(n);
  // An int converts to double exactly, so each quotient is rounded once; multiplying by a
  // precomputed 1 / count would round twice and could change the last bit.
  for (size_t d = 0; d < dims; ++d) out[d] = sums[d] / count;
}

}  // namespace kdtree
