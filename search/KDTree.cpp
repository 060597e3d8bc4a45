#include "search/KDTree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <emmintrin.h>
#include <iostream>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "search/PQueue.h"

namespace {

const int kDescriptorLength = 128;
const double kInfinity = std::numeric_limits<double>::infinity();

// A total order for the order statistic: NaN sorts after every number and
// equals itself, so partitions always make progress.
bool lessNaNLast(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool equalNaNLast(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The k-th smallest of a group of at most five values.
double smallGroupPosition(std::vector<double>& values, size_t k) {
  std::sort(values.begin(), values.end(), lessNaNLast);
  return values[k];
}

}  // namespace

// The shared keypoint array of a tree: every node covers a contiguous range.
// Building partitions a node's range stably, so while a node is built its
// range is in input order; afterwards it holds its children's ranges in turn,
// and `position` (each entry's index in the input) restores the order.
// A node as the search reads it, in preorder: an internal node's left child
// follows it, `next` is its right child; a leaf has axis -1 and `next` is its
// number among the leaves.
struct KDTree::SearchNode {
  double median;
  int32_t axis;
  int32_t next;
};

struct KDTree::Shared {
  std::vector<keypoint*> keys;
  std::vector<int> position;
  // The search's copy of the built structure (see makeSearchIndex): valid
  // until makeLeaf changes a built node.
  bool indexed = false;
  std::vector<SearchNode> nodes;
  std::vector<int> leafStart;  // per leaf in preorder its first entry; then the total
  // When every descriptor is 128 integers 0 to 255: their 8-bit copies, 128
  // bytes per keypoint by input position (`position` finds them), which the
  // search reads instead of the keypoints' doubles. Empty otherwise.
  std::vector<unsigned char> searchRows;
};

// Scratch space of one build, reused by every node: a node is done with it
// before its children are built.
struct KDTree::Builder {
  // Each keypoint's descriptor, parallel to the shared array: the passes read
  // descriptors through this array instead of chasing every keypoint record,
  // which would miss the cache twice per keypoint in a large tree.
  std::vector<const double*> desc;
  std::vector<size_t> length;
  std::vector<const double*> descScratch;
  std::vector<size_t> lengthScratch;
  std::vector<double> sums, means, variances;
  std::vector<double> values, selection;
  std::vector<keypoint*> keyScratch;
  std::vector<int> positionScratch;
  std::vector<axisVarPair> order;

  // When every descriptor has the same length and holds only integers 0 to
  // 255, as the engine's do, the build reads an 8-bit copy instead (see
  // buildCompact): an eighth of the memory traffic, and exact integer sums.
  bool compact = false;
  size_t rowLength = 0;
  // Left uninitialised: every byte is written before it is read.
  std::unique_ptr<unsigned char[]> rows, rowScratch;
  std::vector<int> positionOther;
  // Rows and input positions alternate between two buffers: a node at depth
  // t finds its range in buffer t % 2 and partitions it into the other one,
  // the same range, where its children find it. A leaf at an odd depth
  // copies its positions back into the shared array.
  unsigned char* rowBuffer[2] = {nullptr, nullptr};
  int* positionBuffer[2] = {nullptr, nullptr};
  int depth = 0;
  // Per index sums of the values, then of their squares, for the node about
  // to be built: rowLength entries each, in 64 bits (wide) or, below
  // kNarrowLimit rows, 32 bits (narrow). Two slots per depth (left and right
  // child), in a deque so that growing it moves no slot.
  struct StatSlot {
    std::vector<uint64_t> wide;
    std::vector<uint32_t> narrow;
  };
  StatSlot* nodeStats = nullptr;
  std::deque<StatSlot> statSlots;
  std::vector<int64_t> numerators;
  std::vector<unsigned char> minimum, mask, contends;
  std::vector<int> minimumCount;
};

namespace {

// The k-th smallest of the values (k in range). A selection by the same total
// order as computePositionK yields the same value; only its bits could differ
// where equal values have different bits (signed zeros, NaN payloads), and
// there the order statistic itself answers.
double selectPositionK(const std::vector<double>& values, int k, bool ambiguousBits,
                       std::vector<double>& scratch) {
  if (ambiguousBits) return computePositionK(values, k);
  scratch.assign(values.begin(), values.end());
  std::nth_element(scratch.begin(), scratch.begin() + k, scratch.end(), lessNaNLast);
  return scratch[k];
}

// Descriptors are read a few keypoints ahead of use: they lie scattered on
// the heap, beyond what the hardware prefetcher foresees.
const int kPrefetchAhead = 8;
inline void prefetchDescriptor(const double* values, size_t length) {
  const char* p = reinterpret_cast<const char*>(values);
  const char* end = reinterpret_cast<const char*>(values + length);
  for (; p < end; p += 64) __builtin_prefetch(p);
}

void makeCompactRows(const std::vector<keypoint*>& input, KDTree::Builder& b);

// The hot loops of building over 8-bit rows, also compiled for AVX2 where the
// processor has it, and specialised for the engine's 128 values per row.
#define TAVORIN_HOT __attribute__((target_clones("avx2", "default")))
#define TAVORIN_INLINE inline __attribute__((always_inline))

// Nodes of fewer rows than this keep their sums in 32 bits: 65535 * 255^2
// < 2^32. Larger ones (only the top few levels) keep 64 bits.
const int kNarrowLimit = 1 << 16;

// Per index, the sum of the values and of their squares over n rows.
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
      squares[d] += v * v;
    }
  }
}

// n < kNarrowLimit rows.
TAVORIN_HOT void narrowSums(const unsigned char* rows, int n, size_t dims, uint32_t* sums,
                            uint32_t* squares) {
  if (dims == 128)
    sumsBody<128>(rows, n, dims, sums, squares);
  else
    sumsBody<0>(rows, n, dims, sums, squares);
}

// Any n below 2^24: blocks of kNarrowLimit - 1 rows in 32 bits, added up in 64.
void wideSums(const unsigned char* rows, int n, size_t dims, uint64_t* sums, uint64_t* squares) {
  std::vector<uint32_t> blockSums(dims), blockSquares(dims);
  std::fill(sums, sums + dims, uint64_t(0));
  std::fill(squares, squares + dims, uint64_t(0));
  const int block = kNarrowLimit - 1;
  for (int start = 0; start < n; start += block) {
    narrowSums(rows + static_cast<size_t>(start) * dims, std::min(block, n - start), dims,
               blockSums.data(), blockSquares.data());
    for (size_t d = 0; d < dims; ++d) {
      sums[d] += blockSums[d];
      squares[d] += blockSquares[d];
    }
  }
}

// The exact variance numerators W = n * sum(x^2) - (sum x)^2 = n^2 * V of
// every index (W <= n^2 * 127.5^2 < 2^63) and their largest value.
template <size_t D, typename T>
TAVORIN_INLINE int64_t numeratorsBody(const T* __restrict sums, const T* __restrict squares,
                                      uint64_t n, size_t dims, int64_t* __restrict w) {
  const size_t m = D ? D : dims;
  int64_t largest = 0;
  for (size_t d = 0; d < m; ++d) {
    const uint64_t s = sums[d];
    const uint64_t q = squares[d];
    // Narrow sums: n < 2^16 and both factors fit 32 bits, a widening multiply.
    const uint64_t nq =
        std::is_same<T, uint32_t>::value
            ? static_cast<uint64_t>(static_cast<uint32_t>(n)) * static_cast<uint32_t>(q)
            : n * q;
    w[d] = static_cast<int64_t>(nq - s * s);
    largest = std::max(largest, w[d]);
  }
  return largest;
}

TAVORIN_HOT int64_t narrowNumerators(const uint32_t* sums, const uint32_t* squares, uint64_t n,
                                     size_t dims, int64_t* w) {
  if (dims == 128) return numeratorsBody<128>(sums, squares, n, dims, w);
  return numeratorsBody<0>(sums, squares, n, dims, w);
}

int64_t wideNumerators(const uint64_t* sums, const uint64_t* squares, uint64_t n, size_t dims,
                       int64_t* w) {
  return numeratorsBody<0>(sums, squares, n, dims, w);
}

// Variance numerator a is definitely below numerator b when b - a exceeds
// tieMargin(b): then the variance the build computes in doubles for a's
// index is strictly below the one for b's, whatever their values. Both
// numerators are exact: with n values x of an index (integers 0 to 255,
// n <= 2^24), W = n * sum(x^2) - (sum x)^2 = n^2 * V for the exact variance V.
//
// The build computes, per index, m = fl(S / n), then sum_i fl(fl(x_i - m)^2)
// in order, then a division by n. Round to nearest, unit u = 2^-53, no fused
// operations. With e = m - S/n (|e| <= 255 u) the exact
// sum_i (x_i - m)^2 = n (V + e^2), since the deviations from S/n sum to 0.
// Each term carries the errors of one subtraction and one multiplication,
// (1 + d1)^2 (1 + d2), the recursive sum at most a factor (1 + g) with
// |g| <= gamma_n = n u / (1 - n u), the division one more (1 + d3). So
//   L * V  <=  computed variance  <=  U * (V + e^2),
//   L = (1 - u)^4 (1 - gamma_n),  U = (1 + u)^4 (1 + gamma_n).
// With n <= 2^24, gamma_n < 2^-28.9 and L / U > 1 - 2^-26.
// Now let Wb - Wa > tieMargin(Wb) = floor(Wb / 2^20) + 2, so with t = 2^-20
// Wa < (1 - t) Wb - 1, Va + e^2 < (1 - t) Vb - 1 / n^2 + 2^-90 < (1 - t) Vb
// (e^2 <= 255^2 u^2 < 2^-90 <= 1 / n^2), and then
//   computed(a) <= U (Va + e^2) < U (1 - t) Vb <= L Vb <= computed(b),
// since U (1 - t) <= L. Any pair not so far apart is decided by computing
// both variances exactly as the build does.
inline int64_t tieMargin(int64_t b) { return (b >> 20) + 2; }

// How many numerators are at least `floor`, and the first such index.
TAVORIN_HOT int countAtLeast(const int64_t* w, size_t dims, int64_t floor, int* first) {
  int count = 0;
  int64_t lowest = static_cast<int64_t>(dims);
  for (size_t d = 0; d < dims; ++d) {
    const bool in = w[d] >= floor;
    count += in;
    lowest = std::min(lowest, in ? static_cast<int64_t>(d) : static_cast<int64_t>(dims));
  }
  *first = static_cast<int>(lowest);
  return count;
}

// The smallest (lowest) or largest numerator among the indices whose mask
// byte is set; -1 when there is none.
TAVORIN_HOT int64_t maskedExtreme(const int64_t* w, const unsigned char* mask, size_t dims,
                                  bool lowest) {
  int64_t low = std::numeric_limits<int64_t>::max(), high = -1;
  for (size_t d = 0; d < dims; ++d) {
    low = std::min(low, mask[d] ? w[d] : std::numeric_limits<int64_t>::max());
    high = std::max(high, mask[d] ? w[d] : int64_t(-1));
  }
  if (high < 0) return -1;
  return lowest ? low : high;
}

// Marks (in `contends`) the masked indices whose numerators are not
// definitely apart from `extreme`, the lowest or highest one (see
// tieMargin); returns their number and the last of them.
TAVORIN_HOT int markContenders(const int64_t* w, const unsigned char* mask, size_t dims,
                               int64_t extreme, bool lowest, unsigned char* contends, int* last) {
  int count = 0;
  int64_t latest = -1;
  const int64_t extremeMargin = tieMargin(extreme);
  for (size_t d = 0; d < dims; ++d) {
    // Lowest: w is not definitely above the extreme, w - tieMargin(w) <= it.
    // Highest: w is not definitely below it, w >= extreme - tieMargin(extreme).
    const bool near =
        lowest ? w[d] - tieMargin(w[d]) <= extreme : w[d] >= extreme - extremeMargin;
    const bool in = mask[d] && near;
    contends[d] = in;
    count += in;
    latest = std::max(latest, in ? static_cast<int64_t>(d) : int64_t(-1));
  }
  *last = static_cast<int>(latest);
  return count;
}

// Per index, the smallest value over n rows and how many rows hold it.
TAVORIN_HOT void minimumCounts(const unsigned char* rows, int n, size_t dims,
                               unsigned char* __restrict minimum, int* __restrict count) {
  for (size_t d = 0; d < dims; ++d) {
    minimum[d] = 255;
    count[d] = 0;
  }
  for (int i = 0; i < n; ++i) {
    const unsigned char* __restrict x = rows + static_cast<size_t>(i) * dims;
    for (size_t d = 0; d < dims; ++d) minimum[d] = std::min(minimum[d], x[d]);
  }
  for (int i = 0; i < n; ++i) {
    const unsigned char* __restrict x = rows + static_cast<size_t>(i) * dims;
    for (size_t d = 0; d < dims; ++d) count[d] += x[d] == minimum[d];
  }
}

// out = a - b over m entries.
TAVORIN_HOT void subtract(const uint32_t* __restrict a, const uint32_t* __restrict b, size_t m,
                          uint32_t* __restrict out) {
  for (size_t k = 0; k < m; ++k) out[k] = a[k] - b[k];
}

// The index of the largest |x0 - x1|, the lowest on ties, and that difference.
TAVORIN_HOT int largestDifference(const unsigned char* x0, const unsigned char* x1, size_t dims,
                                  int* difference) {
  if (dims <= 65536) {
    // Difference above, complemented index below: one maximum finds both.
    uint32_t best = 0;
    for (size_t d = 0; d < dims; ++d) {
      const uint32_t a = x0[d], c = x1[d];
      const uint32_t diff = a > c ? a - c : c - a;
      best = std::max(best, diff << 16 | (65535u - static_cast<uint32_t>(d)));
    }
    *difference = static_cast<int>(best >> 16);
    return static_cast<int>(65535u - (best & 65535u));
  }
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

// Stable partition of n rows and their positions by row[axis] < split; rows
// of a side that holds one row or none are not needed and not copied.
template <size_t D>
TAVORIN_INLINE void partitionBody(const unsigned char* __restrict rows,
                                  const int* __restrict position, int n, size_t dims, int axis,
                                  unsigned char split, int below, unsigned char* __restrict rowsOut,
                                  int* __restrict positionOut) {
  const size_t m = D ? D : dims;
  const bool copyLeft = below > 1, copyRight = n - below > 1;
  int l = 0, r = below;
  for (int i = 0; i < n; ++i) {
    const unsigned char* x = rows + static_cast<size_t>(i) * m;
    const bool left = x[axis] < split;
    const int to = left ? l++ : r++;
    if (left ? copyLeft : copyRight) std::memcpy(rowsOut + static_cast<size_t>(to) * m, x, m);
    positionOut[to] = position[i];
  }
}

TAVORIN_HOT void partitionRows(const unsigned char* rows, const int* position, int n, size_t dims,
                               int axis, unsigned char split, int below, unsigned char* rowsOut,
                               int* positionOut) {
  if (dims == 128)
    partitionBody<128>(rows, position, n, dims, axis, split, below, rowsOut, positionOut);
  else
    partitionBody<0>(rows, position, n, dims, axis, split, below, rowsOut, positionOut);
}

// Converts one descriptor to 8 bits; false unless every value is an integer
// 0 to 255 without a sign bit (-0 would not survive). The test works on the
// bits, so that it vectorises: +0 has none set; otherwise the value must be
// normal with an exponent of 0 to 7 and no fraction bits below the point.
__attribute__((target_clones("avx2", "default"))) bool compactRow(const double* __restrict x,
                                                                  size_t dims,
                                                                  unsigned char* __restrict out) {
  uint64_t bad = 0;
  for (size_t d = 0; d < dims; ++d) {
    uint64_t bits;
    std::memcpy(&bits, x + d, sizeof bits);
    const uint64_t exponent = bits >> 52;  // the sign bit on top makes it 2048 or more
    const uint64_t normal = exponent - 1023 <= 7 ? 1 : 0;
    const uint64_t shift = normal ? 1075 - exponent : 0;
    const uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const uint64_t whole = (mantissa >> shift) << shift == mantissa ? 1 : 0;
    const uint64_t zero = bits == 0 ? 1 : 0;
    bad |= ((normal & whole) | zero) ^ 1;
  }
  if (bad) return false;
  for (size_t d = 0; d < dims; ++d) out[d] = static_cast<unsigned char>(static_cast<int>(x[d]));
  return true;
}

__attribute__((target_clones("avx2", "default"))) void divideAll(const double* sums, int n,
                                                                 size_t dims, double* out) {
  const double count = static_cast<double>(n);
  for (size_t d = 0; d < dims; ++d) out[d] = sums[d] / count;
}

}  // namespace

KDTree::KDTree(const std::vector<keypoint*>& input)
    : leaf(false),
      keypoints(input),
      axis(-1),
      median(0.0),
      leftChild(nullptr),
      rightChild(nullptr),
      height(0),
      shared_(new Shared),
      ownsShared_(true),
      first_(0),
      count_(static_cast<int>(input.size())) {
  shared_->keys = input;
  shared_->position.resize(input.size());
  for (size_t i = 0; i < input.size(); ++i) shared_->position[i] = static_cast<int>(i);
  Builder builder;
  makeCompactRows(input, builder);
  if (builder.compact) {
    const size_t n = input.size();
    builder.rowScratch.reset(new unsigned char[n * builder.rowLength]);
    builder.positionOther.resize(n);
    builder.rowBuffer[0] = builder.rows.get();
    builder.rowBuffer[1] = builder.rowScratch.get();
    builder.positionBuffer[0] = shared_->position.data();
    builder.positionBuffer[1] = builder.positionOther.data();
    const size_t dims = builder.rowLength;
    builder.statSlots.resize(2);
    Builder::StatSlot& root = builder.statSlots[0];
    if (count_ >= kNarrowLimit) {
      root.wide.resize(2 * dims);
      wideSums(builder.rows.get(), count_, dims, root.wide.data(), root.wide.data() + dims);
    } else {
      root.narrow.resize(2 * dims);
      narrowSums(builder.rows.get(), count_, dims, root.narrow.data(), root.narrow.data() + dims);
    }
    builder.nodeStats = &root;
    builder.depth = 0;
    // Building overwrites the rows; the search wants them, so keep a copy.
    std::vector<unsigned char> inputRows;
    if (dims == static_cast<size_t>(kDescriptorLength))
      inputRows.assign(builder.rows.get(), builder.rows.get() + n * dims);
    build(builder);
    // The build moved input positions only; the keypoints follow them.
    for (size_t i = 0; i < n; ++i) shared_->keys[i] = input[shared_->position[i]];
    builder.rows.reset();
    builder.rowScratch.reset();
    makeSearchIndex(std::move(inputRows));
  } else {
    builder.desc.resize(input.size());
    builder.length.resize(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      builder.desc[i] = input[i]->desc.data();
      builder.length[i] = input[i]->desc.size();
    }
    build(builder);
    makeSearchIndex(std::vector<unsigned char>());
  }
}

KDTree::KDTree(Shared* shared, int first, int count, Builder& builder)
    : leaf(false),
      axis(-1),
      median(0.0),
      leftChild(nullptr),
      rightChild(nullptr),
      height(0),
      shared_(shared),
      ownsShared_(false),
      first_(first),
      count_(count) {
  build(builder);
}

namespace {

void makeCompactRows(const std::vector<keypoint*>& input, KDTree::Builder& b) {
  b.compact = false;
  if (input.size() < 2) return;
  // The exact comparisons of variances need n * (sum of squares) below 2^64.
  if (input.size() > (size_t(1) << 24)) return;
  const size_t dims = input[0]->desc.size();
  b.rows.reset(new unsigned char[input.size() * dims]);
  unsigned char* out = b.rows.get();
  for (keypoint* k : input) {
    if (k->desc.size() != dims || !compactRow(k->desc.data(), dims, out)) {
      b.rows.reset();
      return;
    }
    out += dims;
  }
  b.rowLength = dims;
  b.compact = true;
}

}  // namespace

KDTree::~KDTree() {
  delete leftChild;
  delete rightChild;
  if (ownsShared_) delete shared_;
}

void KDTree::build(Builder& b) {
  if (b.compact) {
    buildCompact(b);
    return;
  }
  const int n = count_;
  if (n <= 1) {
    makeLeaf();
    return;
  }
  keypoint** keys = shared_->keys.data() + first_;
  const double** desc = b.desc.data() + first_;
  size_t* length = b.length.data() + first_;
  const size_t dims = length[0];
  if (dims == 0) {
    makeLeaf();  // no descriptor values to split on
    return;
  }

  const int* position = shared_->position.data() + first_;
  // Means, then variances about them: one pass each over the descriptors,
  // keypoints in the outer loop so each descriptor is read in order, every
  // index summed in input order. A descriptor too short for an index counts
  // as zero there.
  b.sums.assign(dims, 0.0);
  for (int i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n)
      prefetchDescriptor(desc[i + kPrefetchAhead], length[i + kPrefetchAhead]);
    const double* __restrict x = desc[i];
    double* __restrict sum = b.sums.data();
    const size_t have = std::min(dims, length[i]);
    for (size_t d = 0; d < have; ++d) sum[d] += x[d];
  }
  b.means.resize(dims);
  for (size_t d = 0; d < dims; ++d) b.means[d] = b.sums[d] / static_cast<double>(n);

  b.sums.assign(dims, 0.0);
  for (int i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n)
      prefetchDescriptor(desc[i + kPrefetchAhead], length[i + kPrefetchAhead]);
    const double* __restrict x = desc[i];
    const double* __restrict mean = b.means.data();
    double* __restrict sum = b.sums.data();
    if (length[i] >= dims) {
      for (size_t d = 0; d < dims; ++d) {
        const double diff = x[d] - mean[d];
        sum[d] += diff * diff;
      }
    } else {
      for (size_t d = 0; d < dims; ++d) {
        const double diff = (d < length[i] ? x[d] : 0.0) - mean[d];
        sum[d] += diff * diff;
      }
    }
  }
  b.variances.resize(dims);
  divideAll(b.sums.data(), n, dims, b.variances.data());
  axis = -1;
  double bestVariance = -1.0;
  for (size_t d = 0; d < dims; ++d) {
    if (b.variances[d] > bestVariance) {
      bestVariance = b.variances[d];
      axis = static_cast<int>(d);
    }
  }

  // Gathers the column of axis a, sets `median` to its upper median and
  // returns how many values lie strictly below it.
  auto trySplit = [&](int a) {
    b.values.resize(n);
    bool ambiguousBits = false;
    bool negativeZero = false, positiveZero = false;
    for (int i = 0; i < n; ++i) {
      const double v = static_cast<size_t>(a) < length[i] ? desc[i][a] : 0.0;
      b.values[i] = v;
      if (v == 0.0) (std::signbit(v) ? negativeZero : positiveZero) = true;
      if (std::isnan(v)) ambiguousBits = true;
    }
    ambiguousBits = ambiguousBits || (negativeZero && positiveZero);
    median = selectPositionK(b.values, n / 2, ambiguousBits, b.selection);
    int below = 0;
    for (int i = 0; i < n; ++i) below += b.values[i] < median;
    return below;
  };

  int below = trySplit(axis);
  bool separated = below > 0 && below < n;
  if (!separated) {
    // More than half of the values equal the smallest one on the chosen
    // axis: try the other axes from low to high variance until one separates.
    b.order.resize(dims);
    for (size_t d = 0; d < dims; ++d) {
      b.order[d].axis = static_cast<int>(d);
      b.order[d].variance = b.variances[d];
    }
    std::stable_sort(b.order.begin(), b.order.end());
    for (size_t i = 1; i < dims && !separated; ++i) {
      axis = b.order[i].axis;
      below = trySplit(axis);
      separated = below > 0 && below < n;
    }
  }
  if (!separated) {
    makeLeaf();  // no index separates these keypoints
    return;
  }

  // Stable partition of the range: both sides keep input order.
  b.keyScratch.resize(n);
  b.positionScratch.resize(n);
  b.descScratch.resize(n);
  b.lengthScratch.resize(n);
  int* positionOut = shared_->position.data() + first_;
  int l = 0, r = below;
  for (int i = 0; i < n; ++i) {
    const int to = b.values[i] < median ? l++ : r++;
    b.keyScratch[to] = keys[i];
    b.positionScratch[to] = position[i];
    b.descScratch[to] = desc[i];
    b.lengthScratch[to] = length[i];
  }
  std::copy(b.keyScratch.begin(), b.keyScratch.begin() + n, keys);
  std::copy(b.positionScratch.begin(), b.positionScratch.begin() + n, positionOut);
  std::copy(b.descScratch.begin(), b.descScratch.begin() + n, desc);
  std::copy(b.lengthScratch.begin(), b.lengthScratch.begin() + n, length);

  leaf = false;
  leftChild = new KDTree(shared_, first_, below, b);
  rightChild = new KDTree(shared_, first_ + below, n - below, b);
  height = 1 + std::max(leftChild->height, rightChild->height);
}

namespace {


// The variance of one index as the build computes it: the mean of exact
// integer sums, then the squared deviations summed over the rows in order.
double twoPassVariance(const unsigned char* rows, int n, size_t dims, int axis, uint64_t sum) {
  const double count = static_cast<double>(n);
  const double mean = static_cast<double>(sum) / count;
  double squares = 0.0;
  const unsigned char* x = rows + axis;
  for (int i = 0; i < n; ++i, x += dims) {
    const double diff = *x - mean;
    squares += diff * diff;
  }
  return squares / count;
}

}  // namespace

// Building over 8-bit rows gives the same tree as the double arithmetic of
// build(), which stays the definition: the axis of the largest computed
// variance (the lowest index on ties), the upper median, and on failure the
// other axes in the order of (computed variance, index). Exact integer sums
// decide every comparison of variances that rounding cannot turn (see
// tieMargin); the rest, ties and near-ties, are settled by computing
// those variances exactly as build() does. A node's sums come from its
// parent: the smaller child is summed, the larger one is the difference.
// The k-th value of integers is unique, so medians come from counting.
void KDTree::buildCompact(Builder& b) {
  const int n = count_;
  const size_t dims = b.rowLength;
  const int depth = b.depth;
  const int side = depth & 1;
  const unsigned char* rows = b.rowBuffer[side] + static_cast<size_t>(first_) * dims;
  const int* position = b.positionBuffer[side] + first_;
  auto becomeLeaf = [&] {
    makeLeaf();
    if (side) std::copy(position, position + n, b.positionBuffer[0] + first_);
  };
  if (n <= 1 || dims == 0) {
    becomeLeaf();
    return;
  }

  // Sets `median` to the upper median of axis a and returns how many values
  // lie strictly below it.
  auto trySplit = [&](int a) {
    const int k = n / 2;
    const unsigned char* x = rows + a;
    int below = 0;
    if (n < 32) {
      unsigned char v[32];
      for (int i = 0; i < n; ++i) {
        const unsigned char value = x[static_cast<size_t>(i) * dims];
        int j = i;
        for (; j > 0 && v[j - 1] > value; --j) v[j] = v[j - 1];
        v[j] = value;
      }
      const unsigned char m = v[k];
      while (v[below] < m) ++below;
      median = m;
    } else {
      // Two counts, so that runs of equal values do not wait on each other.
      uint32_t histogram[256] = {}, other[256] = {};
      int i = 0;
      for (; i + 1 < n; i += 2) {
        if (i + 32 < n) __builtin_prefetch(x + static_cast<size_t>(i + 32) * dims);
        ++histogram[x[static_cast<size_t>(i) * dims]];
        ++other[x[static_cast<size_t>(i + 1) * dims]];
      }
      if (i < n) ++histogram[x[static_cast<size_t>(i) * dims]];
      for (int v = 0; v < 256; ++v) histogram[v] += other[v];
      int v = 0;
      while (below + static_cast<int>(histogram[v]) <= k) below += histogram[v++];
      median = v;
    }
    return below;
  };

  int below = 0;
  bool separated = false;
  // The node's sums, in 32 or 64 bits.
  const bool wide = n >= kNarrowLimit;
  Builder::StatSlot& stats = *b.nodeStats;
  auto sumOf = [&](size_t d) -> uint64_t { return wide ? stats.wide[d] : stats.narrow[d]; };
  if (n == 2) {
    // Two integer rows: the mean (x0 + x1) / 2, both deviations and their
    // squares are exact, so the variance of an index is exactly
    // (x0 - x1)^2 / 4 and the largest variance is the largest difference.
    const unsigned char* x0 = rows;
    const unsigned char* x1 = rows + dims;
    int largest = 0;
    axis = largestDifference(x0, x1, dims, &largest);
    // Equal rows: every axis fails and the last one tried, in the order of
    // equal variances, is the last index.
    if (largest == 0 && dims > 1) axis = static_cast<int>(dims) - 1;
    median = std::max(x0[axis], x1[axis]);
    separated = largest > 0;
    below = separated ? 1 : 0;
  } else {
    b.numerators.resize(dims);
    int64_t* w = b.numerators.data();
    const uint64_t count = static_cast<uint64_t>(n);
    const int64_t largest =
        wide ? wideNumerators(stats.wide.data(), stats.wide.data() + dims, count, dims, w)
             : narrowNumerators(stats.narrow.data(), stats.narrow.data() + dims, count, dims, w);
    // Only indices whose variance may round to the largest computed one
    // compete: those not definitely below the largest numerator.
    const int64_t margin = tieMargin(largest);
    const int64_t floor = largest > margin ? largest - margin : 0;
    int firstContender = 0;
    const int contenders = countAtLeast(w, dims, floor, &firstContender);
    axis = 0;
    if (contenders == 1) {
      axis = firstContender;
    } else if (largest > 0) {
      // A zero numerator means equal values and a variance of exactly 0.
      double bestVariance = -1.0;
      for (size_t d = 0; d < dims; ++d) {
        if (w[d] < floor) continue;
        const double v = w[d] == 0 ? 0.0 : twoPassVariance(rows, n, dims, d, sumOf(d));
        if (v > bestVariance) {
          bestVariance = v;
          axis = static_cast<int>(d);
        }
      }
    }
    below = trySplit(axis);
    separated = below > 0;
    if (!separated) {
      // The first (lowest) or last axis in the order of (computed variance,
      // index) among the axes that pass `eligible`, -1 if none does: only
      // axes whose numerators are not definitely apart from the extreme one
      // can be it, and among several their computed variances decide.
      auto orderExtreme = [&](bool lowest, const unsigned char* mask) {
        const int64_t extreme = maskedExtreme(w, mask, dims, lowest);
        if (extreme < 0) return -1;
        int last = -1;
        unsigned char* contends = b.contends.data();
        if (markContenders(w, mask, dims, extreme, lowest, contends, &last) == 1) return last;
        int best = -1;
        double bestVariance = 0.0;
        for (size_t d = 0; d < dims; ++d) {
          if (!contends[d]) continue;
          const int a = static_cast<int>(d);
          const double v = w[d] == 0 ? 0.0 : twoPassVariance(rows, n, dims, a, sumOf(d));
          if (best < 0 || (lowest ? v < bestVariance : v >= bestVariance)) {
            best = a;
            bestVariance = v;
          }
        }
        return best;
      };
      // More than half of the values equal the smallest one on the chosen
      // axis: the other axes in the order of (variance, index), from the
      // second one on, until one separates. An axis fails to separate
      // exactly when its upper median is its minimum, that is when more than
      // half of its values equal the minimum; one pass over the rows tells
      // that for every axis. So the axis taken is the first in that order
      // among those that separate, the first in the order excluded; where
      // none does, the last one tried is the last in the order.
      b.minimum.resize(dims);
      b.minimumCount.resize(dims);
      minimumCounts(rows, n, dims, b.minimum.data(), b.minimumCount.data());
      b.mask.assign(dims, 1);
      b.contends.resize(dims);
      const int firstInOrder = orderExtreme(true, b.mask.data());
      for (size_t d = 0; d < dims; ++d) b.mask[d] = b.minimumCount[d] <= n / 2;
      b.mask[firstInOrder] = 0;
      const int next = orderExtreme(true, b.mask.data());
      if (next >= 0) {
        axis = next;
        below = trySplit(axis);
        separated = true;
        assert(below > 0);
      } else if (dims > 1) {
        b.mask.assign(dims, 1);
        axis = orderExtreme(false, b.mask.data());
        trySplit(axis);  // the last axis tried leaves its median, as the full search would
      }
    }
  }
  if (!separated) {
    becomeLeaf();  // no index separates these keypoints
    return;
  }

  // Stable partition of the range into the other buffer.
  unsigned char* rowsOut = b.rowBuffer[1 - side] + static_cast<size_t>(first_) * dims;
  int* positionOut = b.positionBuffer[1 - side] + first_;
  const int above = n - below;
  partitionRows(rows, position, n, dims, axis, static_cast<unsigned char>(median), below, rowsOut,
                positionOut);

  // The children's sums, where they need them (three rows or more): the
  // smaller child's from its rows, the larger one's as the difference.
  while (b.statSlots.size() < 2 * static_cast<size_t>(depth + 2)) b.statSlots.emplace_back();
  Builder::StatSlot& leftStats = b.statSlots[2 * (depth + 1)];
  Builder::StatSlot& rightStats = b.statSlots[2 * (depth + 1) + 1];
  if (std::max(below, above) >= 3) {
    const bool smallerLeft = below <= above;
    const int smaller = smallerLeft ? below : above;
    Builder::StatSlot& small = smallerLeft ? leftStats : rightStats;
    Builder::StatSlot& large = smallerLeft ? rightStats : leftStats;
    const unsigned char* smallRows;
    if (smaller > 1) {
      smallRows = rowsOut + (smallerLeft ? 0 : static_cast<size_t>(below) * dims);
    } else {
      // A single row was not copied: find it in the node's rows.
      const unsigned char split = static_cast<unsigned char>(median);
      const unsigned char* x = rows;
      while ((x[axis] < split) != smallerLeft) x += dims;
      smallRows = x;
    }
    if (!wide) {
      small.narrow.resize(2 * dims);
      large.narrow.resize(2 * dims);
      narrowSums(smallRows, smaller, dims, small.narrow.data(), small.narrow.data() + dims);
      subtract(stats.narrow.data(), small.narrow.data(), 2 * dims, large.narrow.data());
    } else {
      small.wide.resize(2 * dims);
      large.wide.resize(2 * dims);
      wideSums(smallRows, smaller, dims, small.wide.data(), small.wide.data() + dims);
      for (size_t d = 0; d < 2 * dims; ++d) large.wide[d] = stats.wide[d] - small.wide[d];
      for (Builder::StatSlot* child : {&small, &large}) {
        if ((child == &small ? smaller : n - smaller) >= kNarrowLimit) continue;
        child->narrow.resize(2 * dims);
        for (size_t d = 0; d < 2 * dims; ++d)
          child->narrow[d] = static_cast<uint32_t>(child->wide[d]);
      }
    }
  }

  leaf = false;
  b.depth = depth + 1;
  b.nodeStats = &leftStats;
  leftChild = new KDTree(shared_, first_, below, b);
  b.depth = depth + 1;
  b.nodeStats = &rightStats;
  rightChild = new KDTree(shared_, first_ + below, above, b);
  b.depth = depth;
  height = 1 + std::max(leftChild->height, rightChild->height);
}

// Whether building computed means and variances for this node: it did for
// every node of two or more keypoints with descriptor values.
bool KDTree::hadStatistics() const { return count_ >= 2 && !shared_->keys[first_]->desc.empty(); }

// Puts the node's range back into input order; needed once its children,
// which reordered it, are gone.
void KDTree::restoreInputOrder() {
  std::vector<std::pair<int, keypoint*>> entries(count_);
  for (int i = 0; i < count_; ++i)
    entries[i] = {shared_->position[first_ + i], shared_->keys[first_ + i]};
  std::sort(entries.begin(), entries.end(),
            [](const std::pair<int, keypoint*>& a, const std::pair<int, keypoint*>& b) {
              return a.first < b.first;
            });
  for (int i = 0; i < count_; ++i) {
    shared_->position[first_ + i] = entries[i].first;
    shared_->keys[first_ + i] = entries[i].second;
  }
}

// The d-th descriptor value of every keypoint, in order; a descriptor too
// short to have one reads as zero rather than past its end.
std::vector<double> KDTree::column(int d) {
  const std::vector<keypoint*>& list = *getKeypoints();
  std::vector<double> values(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const std::vector<double>& desc = list[i]->desc;
    values[i] = static_cast<size_t>(d) < desc.size() ? desc[d] : 0.0;
  }
  return values;
}

void KDTree::computeMeans(std::vector<std::vector<double>>& columns) {
  computeMeanValues();
  for (size_t d = 0; d < means.size(); ++d) columns.push_back(column(static_cast<int>(d)));
}

void KDTree::computeMeanValues() {
  means.clear();
  const std::vector<keypoint*>& list = *getKeypoints();
  if (list.empty()) return;
  const size_t dims = list[0]->desc.size();
  std::vector<double> sums(dims, 0.0);
  for (keypoint* k : list) {
    const size_t have = std::min(dims, k->desc.size());
    for (size_t d = 0; d < have; ++d) sums[d] += k->desc[d];
  }
  for (size_t d = 0; d < dims; ++d) means.push_back(sums[d] / static_cast<double>(list.size()));
}

int KDTree::computeVariances() {
  const size_t dims = means.size();
  const std::vector<keypoint*>& list = *getKeypoints();
  const size_t n = list.size();
  std::vector<double> sums(dims, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<double>& desc = list[i]->desc;
    for (size_t d = 0; d < dims; ++d) {
      const double diff = (d < desc.size() ? desc[d] : 0.0) - means[d];
      sums[d] += diff * diff;
    }
  }
  variances.assign(dims, 0.0);
  for (size_t d = 0; d < dims; ++d) variances[d] = sums[d] / static_cast<double>(n);
  int best = -1;
  double bestVariance = -1.0;
  for (size_t d = 0; d < dims; ++d) {
    if (variances[d] > bestVariance) {
      bestVariance = variances[d];
      best = static_cast<int>(d);
    }
  }
  return best;
}

void KDTree::makeLeaf() {
  if (leftChild || rightChild) {
    restoreInputOrder();  // a leaf's range is in input order
    // The tree changed under the search's copy: searches walk the nodes now.
    if (shared_->indexed) {
      shared_->indexed = false;
      std::vector<SearchNode>().swap(shared_->nodes);
      std::vector<int>().swap(shared_->leafStart);
      std::vector<unsigned char>().swap(shared_->searchRows);
    }
  }
  delete leftChild;
  delete rightChild;
  leftChild = nullptr;
  rightChild = nullptr;
  leaf = true;
  height = 0;
}

namespace {

// The search keeps each queue entry's per-axis offsets as a chain of changes:
// an entry differs from the one it was made from on one axis only, so a link
// (axis, offset) to the parent's chain describes it, where a full copy would
// cost 128 values per push.
struct OffsetLink {
  double offset;
  int axis;
  int parent;  // index of the previous link, -1 at the root
  OffsetLink(double offset, int axis, int parent) : offset(offset), axis(axis), parent(parent) {}
};

// A queue entry: a subtree (a node pointer or an index into the search's
// node array) and the lower bound of its squared distance.
template <typename Node>
struct SearchEntry {
  Node node;
  int link;  // newest link of the entry's chain
  double sqDist;
  // Reversed, like nodeSqDistPair: the heap yields the smallest bound first.
  bool operator<(const SearchEntry& other) const { return sqDist > other.sqDist; }
};

// Scratch space reused across the queries of a thread, found once per query.
struct SearchScratch {
  PQueue<SearchEntry<int>> indexQueue;
  PQueue<SearchEntry<KDTree*>> nodeQueue;
  std::vector<OffsetLink> links;
  std::vector<double> offsets;
  std::vector<unsigned> stamps;
  std::vector<double> distances;  // of a batch of leaves' keypoints
  unsigned epoch = 0;
  alignas(16) unsigned char query[kDescriptorLength];

  SearchScratch& prepare(size_t axes) {
    links.clear();
    if (offsets.size() < axes) {
      offsets.resize(axes);
      stamps.resize(axes, 0);
    }
    return *this;
  }

  // Spreads the offsets of the chain ending at `link` out: an axis counts
  // when its stamp is the returned epoch's, and the newest link of an axis
  // wins.
  unsigned spread(int link) {
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0u);
      epoch = 1;
    }
    for (int l = link; l >= 0; l = links[l].parent) {
      const OffsetLink& entry = links[l];
      if (stamps[entry.axis] != epoch) {
        stamps[entry.axis] = epoch;
        offsets[entry.axis] = entry.offset;
      }
    }
    return epoch;
  }
};

SearchScratch& searchScratch(size_t axes) {
  static thread_local SearchScratch scratch;
  return scratch.prepare(axes);
}

// The squared distance of two 8-bit rows of 128 values, summed exactly in 32
// bits (at most 128 * 255^2 < 2^24). Where both descriptors hold these
// integers as doubles, keypoint::sqDist gives the very same double: every
// difference, square and partial sum of its chain is an integer of at most
// 128 * 255^2 < 2^53, so exact, and its final sum is this integer.
inline uint32_t byteSqDist(const unsigned char* a, const unsigned char* b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < kDescriptorLength; i += 16) {
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));  // |x - y|
    const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

// Files one candidate into the n best (ascending; an equal distance goes
// after those already there), as inserting before the first greater one.
inline void fileCandidate(double* best, keypoint** matches, int n, double d, keypoint* p) {
  if (!(best[n - 1] > d)) return;  // no position takes it
  int j = n - 1;
  while (j > 0 && best[j - 1] > d) {
    best[j] = best[j - 1];
    matches[j] = matches[j - 1];
    --j;
  }
  best[j] = d;
  matches[j] = p;
}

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

inline void prefetchRow(const unsigned char* row) {
  __builtin_prefetch(row);
  __builtin_prefetch(row + 64);
}

}  // namespace

// Copies the built structure into one array in preorder, 16 bytes a node:
// the search touches a node's axis, median and children only, and the tree's
// own nodes are large and scattered. Keeps the 8-bit rows, if any.
void KDTree::makeSearchIndex(std::vector<unsigned char> inputRows) {
  Shared& s = *shared_;
  s.nodes.clear();
  s.leafStart.clear();
  // Every split leaves both sides non-empty: at most 2n - 1 nodes, n leaves.
  s.nodes.reserve(count_ > 0 ? 2 * static_cast<size_t>(count_) - 1 : 1);
  s.leafStart.reserve(static_cast<size_t>(count_) + 2);
  int cursor = first_;
  flatten(s.nodes, s.leafStart, cursor);
  assert(cursor == first_ + count_);
  s.leafStart.push_back(cursor);
  // Kept in input order: putting them into leaf order would cost a scattered
  // pass over all of them at every rebuild.
  assert(inputRows.empty() || inputRows.size() == s.keys.size() * kDescriptorLength);
  s.searchRows = std::move(inputRows);
  s.indexed = true;
}

int KDTree::flatten(std::vector<SearchNode>& nodes, std::vector<int>& leafStart, int& cursor) {
  const int index = static_cast<int>(nodes.size());
  nodes.push_back(SearchNode{0.0, -1, 0});
  if (leaf) {
    // Leaves in preorder cover the shared array in turn.
    assert(first_ == cursor);
    cursor = first_ + count_;
    nodes[index].next = static_cast<int32_t>(leafStart.size());
    leafStart.push_back(first_);
    return index;
  }
  leftChild->flatten(nodes, leafStart, cursor);
  const int right = rightChild->flatten(nodes, leafStart, cursor);
  nodes[index] = SearchNode{median, axis, right};
  return index;
}

void KDTree::getBestNKeypointMatch(keypoint& query, int leafBudget, int n) {
  if (n < 1) {
    query.bestSqDists.clear();
    query.bestMatches.clear();
    return;
  }
  query.bestSqDists.assign(n, kInfinity);
  query.bestMatches.assign(n, nullptr);
  // Only the root knows its place in the search's array.
  if (ownsShared_ && shared_->indexed)
    searchIndex(query, leafBudget, n);
  else
    searchNodes(query, leafBudget, n);
}

// Best-bin-first over the search's array. The same pushes and pops in the
// same order, with the same comparisons, as over the nodes: the same answer.
void KDTree::searchIndex(keypoint& query, int leafBudget, int n) {
  double* const best = query.bestSqDists.data();
  keypoint** const matches = query.bestMatches.data();
  const Shared& sh = *shared_;
  const SearchNode* const nodes = sh.nodes.data();
  const int* const leafStart = sh.leafStart.data();
  keypoint* const* const keys = sh.keys.data();
  const int* const position = sh.position.data();
  SearchScratch& s = searchScratch(std::max<size_t>(kDescriptorLength, query.desc.size()));
  PQueue<SearchEntry<int>>& queue = s.indexQueue;
  queue.heap.clear();
  std::vector<OffsetLink>& links = s.links;
  const double* const offsets = s.offsets.data();
  const unsigned* const stamps = s.stamps.data();
  const double* const q = query.desc.data();

  // Integer stores and queries compare their 8-bit copies (same distances).
  const unsigned char* const rows =
      sh.searchRows.empty() || query.desc.size() < static_cast<size_t>(kDescriptorLength) ||
              !compactRow(q, kDescriptorLength, s.query)
          ? nullptr
          : sh.searchRows.data();

  // Leaves are taken in batches: which leaf comes next never depends on the
  // distances found so far, only whether the search stops there does (an
  // entry whose bound exceeds the n-th best distance ends it). So a batch of
  // leaves is found first, their distances computed side by side (several
  // independent sums at once instead of one chain after another), and then
  // filed in order, stopping where the one-by-one search would have stopped;
  // anything a batch did past that point only touched the queue, which the
  // search then drops.
  const int kBatch = 4;
  double bound[kBatch];
  int first[kBatch], end[kBatch];
  std::vector<double>& distance = s.distances;
  queue.push(SearchEntry<int>{0, -1, 0.0});
  int counted = 0;
  bool firstLeaf = true, more = true;
  while (more) {
    int m = 0;
    size_t candidates = 0;
    while (true) {
      const SearchEntry<int> entry = queue.pop();
      // The first of a batch sees every distance filed so far.
      if (m == 0 && entry.sqDist > best[n - 1]) return;
      // The next entry is often a leaf: in a large store its rows are far
      // off, so ask for them while this entry is worked on.
      if (rows && !queue.empty()) {
        const SearchNode& next = nodes[queue.heap[0].node];
        if (next.axis < 0)
          prefetchRow(rows + static_cast<size_t>(position[leafStart[next.next]]) *
                                 kDescriptorLength);
      }
      const unsigned epoch = s.spread(entry.link);

      int t = entry.node;
      while (nodes[t].axis >= 0) {
        const SearchNode& node = nodes[t];
        const int a = node.axis;
        assert(a < static_cast<int>(query.desc.size()));
        const double v = q[a];
        const double u = std::fabs(v - node.median);
        const bool left = node.median > v;
        const int nearChild = left ? t + 1 : node.next;
        const int farChild = left ? node.next : t + 1;
        const double offset = stamps[a] == epoch ? offsets[a] : 0.0;
        // In a large tree the far child is far off in the array; fetch it
        // now in case it is popped later.
        __builtin_prefetch(nodes + farChild);
        links.emplace_back(u, a, entry.link);
        queue.push(SearchEntry<int>{farChild, static_cast<int>(links.size()) - 1,
                                    entry.sqDist - offset * offset + u * u});
        t = nearChild;
      }
      const int leafNumber = nodes[t].next;
      bound[m] = entry.sqDist;
      first[m] = leafStart[leafNumber];
      end[m] = leafStart[leafNumber + 1];
      candidates += static_cast<size_t>(end[m] - first[m]);
      ++m;

      if (!firstLeaf) ++counted;
      firstLeaf = false;
      if (counted >= leafBudget || queue.empty()) {
        more = false;
        break;
      }
      if (m == kBatch) break;
    }

    if (distance.size() < candidates) distance.resize(candidates);
    double* d = distance.data();
    if (rows) {
      for (int j = 0; j < m; ++j) {
        for (int i = first[j]; i < end[j]; ++i)
          *d++ = static_cast<double>(byteSqDist(
              s.query, rows + static_cast<size_t>(position[i]) * kDescriptorLength));
      }
    } else {
      const double* group[4];
      int grouped = 0;
      for (int j = 0; j < m; ++j) {
        for (int i = first[j]; i < end[j]; ++i) {
          group[grouped++] = keys[i]->desc.data();
          if (grouped == 4) {
            sqDistFour(q, group, d);
            d += 4;
            grouped = 0;
          }
        }
      }
      for (int g = 0; g < grouped; ++g) *d++ = sqDistOne(q, group[g]);
    }

    d = distance.data();
    for (int j = 0; j < m; ++j) {
      if (j > 0 && bound[j] > best[n - 1]) return;  // where the search stops
      for (int i = first[j]; i < end[j]; ++i) fileCandidate(best, matches, n, *d++, keys[i]);
    }
  }
}

// Best-bin-first over the nodes themselves: for a subtree, or a tree whose
// nodes changed after building.
void KDTree::searchNodes(keypoint& query, int leafBudget, int n) {
  double* const best = query.bestSqDists.data();
  keypoint** const matches = query.bestMatches.data();
  SearchScratch& s = searchScratch(std::max<size_t>(kDescriptorLength, query.desc.size()));
  PQueue<SearchEntry<KDTree*>>& queue = s.nodeQueue;
  queue.heap.clear();
  std::vector<OffsetLink>& links = s.links;
  const double* const offsets = s.offsets.data();
  const unsigned* const stamps = s.stamps.data();

  queue.push(SearchEntry<KDTree*>{this, -1, 0.0});
  int counted = 0;
  bool firstLeaf = true;
  while (true) {
    const SearchEntry<KDTree*> entry = queue.pop();
    if (entry.sqDist > best[n - 1]) break;
    const unsigned epoch = s.spread(entry.link);

    KDTree* t = entry.node;
    while (!t->leaf) {
      const int a = t->axis;
      assert(a >= 0 && a < static_cast<int>(query.desc.size()));
      const double v = query.desc[a];
      const double u = std::fabs(v - t->median);
      KDTree* nearChild = t->median > v ? t->leftChild : t->rightChild;
      KDTree* farChild = nearChild == t->leftChild ? t->rightChild : t->leftChild;
      const double offset = stamps[a] == epoch ? offsets[a] : 0.0;
      links.emplace_back(u, a, entry.link);
      queue.push(SearchEntry<KDTree*>{farChild, static_cast<int>(links.size()) - 1,
                                      entry.sqDist - offset * offset + u * u});
      t = nearChild;
    }

    keypoint* const* leafKeys = t->shared_->keys.data() + t->first_;
    for (int i = 0; i < t->count_; ++i)
      fileCandidate(best, matches, n, query.sqDist(*leafKeys[i]), leafKeys[i]);

    if (!firstLeaf) ++counted;
    firstLeaf = false;
    if (counted >= leafBudget || queue.empty()) break;
  }
}

bool KDTree::isleaf() { return leaf; }

std::vector<keypoint*>* KDTree::getKeypoints() {
  if (keypoints.empty() && count_ > 0) {
    // Below the root the list is made on first request from the shared range.
    keypoint* const* keys = shared_->keys.data() + first_;
    if (leaf) {
      keypoints.assign(keys, keys + count_);
    } else {
      std::vector<std::pair<int, keypoint*>> entries(count_);
      for (int i = 0; i < count_; ++i)
        entries[i] = {shared_->position[first_ + i], shared_->keys[first_ + i]};
      std::sort(entries.begin(), entries.end(),
                [](const std::pair<int, keypoint*>& a, const std::pair<int, keypoint*>& b) {
                  return a.first < b.first;
                });
      keypoints.reserve(count_);
      for (const auto& e : entries) keypoints.push_back(e.second);
    }
  }
  return &keypoints;
}

int KDTree::getAxis() { return axis; }

double KDTree::getVariance(int i) {
  if (!variances.empty() || !hadStatistics()) {
    if (i < 0 || i >= static_cast<int>(variances.size())) return std::nan("");
    return variances[i];
  }
  const std::vector<keypoint*>& list = *getKeypoints();
  if (i < 0 || static_cast<size_t>(i) >= list[0]->desc.size()) return std::nan("");
  const double mean = getMean(i);
  double sum = 0.0;
  for (keypoint* k : list) {
    const double diff = (static_cast<size_t>(i) < k->desc.size() ? k->desc[i] : 0.0) - mean;
    sum += diff * diff;
  }
  return sum / static_cast<double>(list.size());
}

double KDTree::getMean(int i) {
  if (!means.empty() || !hadStatistics()) {
    if (i < 0 || i >= static_cast<int>(means.size())) return std::nan("");
    return means[i];
  }
  const std::vector<keypoint*>& list = *getKeypoints();
  if (i < 0 || static_cast<size_t>(i) >= list[0]->desc.size()) return std::nan("");
  double sum = 0.0;
  for (keypoint* k : list)
    if (static_cast<size_t>(i) < k->desc.size()) sum += k->desc[i];
  return sum / static_cast<double>(list.size());
}

double KDTree::getMedian() { return median; }
KDTree* KDTree::getLeftChild() { return leftChild; }
KDTree* KDTree::getRightChild() { return rightChild; }
int KDTree::getHeight() { return height; }

nodeSqDistPair::nodeSqDistPair()
    : node(nullptr), sqDist(kInfinity), offsets(kDescriptorLength, 0.0) {}

nodeSqDistPair::nodeSqDistPair(KDTree* node, const nodeSqDistPair& parent)
    : node(node), sqDist(parent.sqDist), offsets(parent.offsets) {}

double computePositionK(std::vector<double> values, int k) {
  const int size = static_cast<int>(values.size());
  if (k >= size) {
    std::cout << "!size " << size << " >= posK " << k << std::endl;
    if (size == 0) return std::nan("");
    k = size - 1;  // the largest value
  }
  if (k < 0) {
    if (size == 0) return std::nan("");
    k = 0;
  }
  if (size <= 5) return smallGroupPosition(values, static_cast<size_t>(k));

  std::vector<double> medians;
  medians.reserve(size / 5 + 1);
  for (int start = 0; start < size; start += 5) {
    const int count = std::min(5, size - start);
    std::vector<double> group(values.begin() + start, values.begin() + start + count);
    medians.push_back(smallGroupPosition(group, count == 5 ? 2 : count / 2));
  }
  const double pivot = computePositionK(medians, static_cast<int>(medians.size()) / 2);

  std::vector<double> smaller, greater;
  int equal = 0;
  for (double v : values) {
    if (lessNaNLast(v, pivot))
      smaller.push_back(v);
    else if (equalNaNLast(v, pivot))
      ++equal;
    else
      greater.push_back(v);
  }
  const int numSmaller = static_cast<int>(smaller.size());
  if (k < numSmaller) return computePositionK(std::move(smaller), k);
  if (k < numSmaller + equal) return pivot;
  return computePositionK(std::move(greater), k - numSmaller - equal);
}

void computePositionKExample() {
  std::vector<double> values;
  for (int i = 0; i < 200; ++i) {
    values.push_back(static_cast<double>(std::rand() % 200));
    std::cout << values.back() << "\t";
  }
  std::cout << "\n\n\n";
  for (int k = 0; k < 200; ++k) std::cout << computePositionK(values, k) << "\t";
  std::cout << "\n";
}
