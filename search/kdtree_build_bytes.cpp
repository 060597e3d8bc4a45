// The fast k-d tree build over 8-bit copies of the descriptors, taken when
// every descriptor holds integers 0 to 255 (what extraction gives), with the
// proof that it builds the very tree of the double arithmetic.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "search/KDTree.h"
#include "search/kdtree_internal.h"
#include "search/kdtree_kernels.h"
#include "search/kdtree_subtrees.h"
#include "search/settings.h"

using namespace kdtree;

// One 8-bit build and its scratch space, reused by every node: a node is
// done with it before its children are built. Exact integer sums, an eighth
// of the memory traffic of the doubles. On several threads each has its own
// (kdtree_subtrees.h), all over the same buffers, each subtree on its own
// range of them.
struct KDTree::ByteBuilder {
  explicit ByteBuilder(Shared& shared)
      : shared(shared), nodes(&shared.nodes), leafAxes(&shared.leafAxes) {}
  // Appends the subtree over the range of entries to the array of nodes, in
  // preorder; its height.
  int build(int first, int n);
  // Puts the row of entry `from` of a node's rows, for the single entry of
  // one side, at entry `to` of the rows in the tree's order.
  void placeRow(const unsigned char* from, int to);
  // A builder for another thread, over the same buffers.
  ByteBuilder fork() const;

  Shared& shared;
  std::vector<SearchNode>* nodes;
  std::vector<std::pair<int, int>>* leafAxes;
  size_t rowLength = 0;
  // Left uninitialised: every byte is written before it is read.
  std::unique_ptr<unsigned char[]> rows, rowScratch;
  std::vector<int> positionOther;
  // Rows and input positions alternate between two buffers: a node at depth
  // t finds its range in buffer t % 2 and partitions it into the other one,
  // the same range, where its children find it. A leaf at an odd depth
  // copies its positions back into the tree's array (buffer 0), and, where
  // the rows are kept, its rows into buffer 0, which so ends holding every
  // row in the tree's order. (A side of one row is not copied by the
  // partition: its parent places that row.)
  bool keepRows = false;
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

  // A subtree built apart (kdtree_subtrees.h): its depth and its sums.
  struct Start {
    int depth = 0;
    StatSlot stats;
  };
  void begin(Start&& start, int rows, int threads);
  int spawnRows = 0;     // a subtree's top node of this many entries spawns
  int nodeThreads = 1;   // the threads a subtree's top node that spawns may use
  std::vector<uint32_t> chunkHistograms;  // of such a node's last median, per chunk
  std::vector<int> chunkPlaces;
  bool atTop = false;    // the next node built is a subtree's top node
  bool spawned = false;  // it split into two subtrees to be built apart
  int spawnBelow = 0;
  Start children[2];
};

// Why exact integers decide the double build's comparisons (tieMargin in
// kdtree_kernels.h). Variance numerator a is definitely below numerator b
// when b - a exceeds tieMargin(b): then the variance the build computes in
// doubles for a's index is strictly below the one for b's, whatever their
// values. Both numerators are exact: with n values x of an index (integers
// 0 to 255, n <= 2^24), W = n * sum(x^2) - (sum x)^2 = n^2 * V for the exact
// variance V.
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

namespace {

// The 8-bit copies of the input's descriptors into b.rows, in input order,
// in chunks on up to `threads` threads; false (and nothing kept) unless
// there are 2 to kMaxByteRows of them, all of one length, all integers 0 to
// 255.
bool makeRows(const std::vector<keypoint*>& input, KDTree::ByteBuilder& b, int threads) {
  if (input.size() < 2 || input.size() > kMaxByteRows) return false;
  const size_t dims = input[0]->desc.size();
  b.rows.reset(new unsigned char[input.size() * dims]);
  std::atomic<bool> fits(true);
  inChunks(input.size(), threads, [&](size_t begin, size_t end) {
    unsigned char* out = b.rows.get() + begin * dims;
    for (size_t i = begin; i < end && fits.load(std::memory_order_relaxed); ++i, out += dims) {
      const keypoint* k = input[i];
      if (k->desc.size() != dims || !compactRow(k->desc.data(), dims, out)) fits = false;
    }
  });
  if (!fits) {
    b.rows.reset();
    return false;
  }
  b.rowLength = dims;
  return true;
}

// Per index, the sums of the values and of their squares over n rows into
// sums[0, dims) and sums[dims, 2 dims), by `kernel` (narrowSums or wideSums)
// in chunks on up to `threads` threads: integer sums, the same whatever the
// chunks.
template <class T>
void chunkedSums(const unsigned char* rows, int n, size_t dims, int threads, T* sums,
                 void (*kernel)(const unsigned char*, int, size_t, T*, T*)) {
  const size_t chunks = chunkCount(static_cast<size_t>(n), threads);
  if (chunks <= 1) {
    kernel(rows, n, dims, sums, sums + dims);
    return;
  }
  std::vector<T> parts(chunks * 2 * dims);
  onThreads(chunks, [&](size_t c) {
    const size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
    T* part = parts.data() + c * 2 * dims;
    kernel(rows + begin * dims, static_cast<int>(end - begin), dims, part, part + dims);
  });
  std::fill(sums, sums + 2 * dims, T(0));
  for (size_t c = 0; c < chunks; ++c)
    for (size_t k = 0; k < 2 * dims; ++k) sums[k] += parts[c * 2 * dims + k];
}

// The root's sums over every row, on up to `threads` threads.
void rootSums(const unsigned char* rows, int n, size_t dims, int threads,
              KDTree::ByteBuilder::StatSlot& root) {
  if (n < kNarrowLimit) {
    root.narrow.resize(2 * dims);
    chunkedSums(rows, n, dims, threads, root.narrow.data(), &narrowSums);
  } else {
    root.wide.resize(2 * dims);
    chunkedSums(rows, n, dims, threads, root.wide.data(), &wideSums);
  }
}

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

bool KDTree::buildAsBytes() {
  assert(ownsShared_ && !leftChild && !shared_->built);
  const std::vector<keypoint*>& input = keypoints;
  ByteBuilder builder(*shared_);
  const int threads = shared_->buildThreads;
  if (!makeRows(input, builder, threads)) return false;
  const size_t n = input.size();
  const size_t dims = builder.rowLength;
  builder.rowScratch.reset(new unsigned char[n * dims]);
  builder.positionOther.resize(n);
  builder.rowBuffer[0] = builder.rows.get();
  builder.rowBuffer[1] = builder.rowScratch.get();
  builder.positionBuffer[0] = shared_->position.data();
  builder.positionBuffer[1] = builder.positionOther.data();
  builder.statSlots.resize(2);
  ByteBuilder::StatSlot& root = builder.statSlots[0];
  rootSums(builder.rows.get(), count_, dims, threads, root);
  builder.nodeStats = &root;
  builder.depth = 0;
  // The search reads the rows where a descriptor is the 128 values it compares.
  builder.keepRows = dims == static_cast<size_t>(kDescriptorLength);
  int treeHeight = 0;
  if (threads > 1) {
    ByteBuilder::Start start;
    start.stats = std::move(root);
    treeHeight = SubtreeBuild<ByteBuilder>::run(*shared_, count_, std::move(start), threads,
                                                [&builder] { return builder.fork(); });
  } else {
    // Every split leaves both sides non-empty: at most 2n - 1 nodes.
    shared_->nodes.reserve(2 * n - 1);
    treeHeight = builder.build(0, count_);
  }
  builder.rowScratch.reset();
  if (builder.keepRows) shared_->rows = std::move(builder.rows);
  builder.rows.reset();
  finishBuild(treeHeight);
  return true;
}

KDTree::ByteBuilder KDTree::ByteBuilder::fork() const {
  ByteBuilder b(shared);
  b.rowLength = rowLength;
  b.keepRows = keepRows;
  for (int i = 0; i < 2; ++i) {
    b.rowBuffer[i] = rowBuffer[i];
    b.positionBuffer[i] = positionBuffer[i];
  }
  return b;
}

void KDTree::ByteBuilder::begin(Start&& start, int rows, int threads) {
  nodeThreads = threads;
  depth = start.depth;
  while (statSlots.size() < 2 * static_cast<size_t>(depth + 1)) statSlots.emplace_back();
  nodeStats = &statSlots[2 * depth];
  *nodeStats = std::move(start.stats);
  spawnRows = rows;
  atTop = true;
  spawned = false;
}

void KDTree::ByteBuilder::placeRow(const unsigned char* from, int to) {
  unsigned char* out = rowBuffer[0] + static_cast<size_t>(to) * rowLength;
  if (from != out) std::memcpy(out, from, rowLength);
}

// Building over 8-bit rows gives the same tree as the double arithmetic of
// the double build, which stays the definition: the axis of the largest
// computed variance (the lowest index on ties), the upper median, and on
// failure the other axes in the order of (computed variance, index). Exact
// integer sums decide every comparison of variances that rounding cannot
// turn (the proof above); the rest, ties and near-ties, are settled by
// computing those variances exactly as the double build does. A node's sums
// come from its parent: the smaller child is summed, the larger one is the
// difference. The k-th value of integers is unique, so medians come from
// counting.
int KDTree::ByteBuilder::build(int first, int n) {
  ByteBuilder& b = *this;
  std::vector<SearchNode>& nodes = *b.nodes;
  const size_t dims = b.rowLength;
  // A subtree's top node large enough has its children built apart.
  const bool spawn = b.atTop && n >= b.spawnRows;
  b.atTop = false;
  // Such a node's passes over its rows run in chunks on the threads it may use.
  const int helpers = spawn ? b.nodeThreads : 1;
  const size_t chunks = chunkCount(static_cast<size_t>(n), helpers);
  const int depth = b.depth;
  const int side = depth & 1;
  const unsigned char* rows = b.rowBuffer[side] + static_cast<size_t>(first) * dims;
  const int* position = b.positionBuffer[side] + first;
  int axis = -1;
  double median = 0.0;
  // A leaf keeps the axis and median of the last axis tried, if any; at an
  // odd depth it copies its entries back into buffer 0 (a single row is
  // there already).
  auto becomeLeaf = [&] {
    if (axis != -1) b.leafAxes->emplace_back(static_cast<int>(nodes.size()), axis);
    nodes.push_back(SearchNode::leafOf(first, n, median));
    if (side) {
      std::copy(position, position + n, b.positionBuffer[0] + first);
      if (b.keepRows && n > 1)
        std::memcpy(b.rowBuffer[0] + static_cast<size_t>(first) * dims, rows,
                    static_cast<size_t>(n) * dims);
    }
    return 0;
  };
  if (n <= 1 || dims == 0) return becomeLeaf();

  // Sets `median` to the upper median of axis a and returns how many values
  // lie strictly below it.
  auto trySplit = [&](int a) {
    const int k = n / 2;
    const unsigned char* x = rows + a;
    int below = 0;
    if (n < kSortedMedianRows) {
      unsigned char v[kSortedMedianRows];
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
      const int kValues = 256, ahead = kHistogramPrefetchRows;
      auto count = [&](int begin, int end, uint32_t* histogram) {
        uint32_t other[kValues] = {};
        int i = begin;
        for (; i + 1 < end; i += 2) {
          if (i + ahead < end) __builtin_prefetch(x + static_cast<size_t>(i + ahead) * dims);
          ++histogram[x[static_cast<size_t>(i) * dims]];
          ++other[x[static_cast<size_t>(i + 1) * dims]];
        }
        if (i < end) ++histogram[x[static_cast<size_t>(i) * dims]];
        for (int v = 0; v < kValues; ++v) histogram[v] += other[v];
      };
      uint32_t histogram[kValues] = {};
      if (chunks > 1) {
        // Each chunk's counts are kept: the partition places the chunks by them.
        b.chunkHistograms.assign(chunks * kValues, 0);
        onThreads(chunks, [&](size_t c) {
          count(static_cast<int>(n * c / chunks), static_cast<int>(n * (c + 1) / chunks),
                b.chunkHistograms.data() + c * kValues);
        });
        for (size_t c = 0; c < chunks; ++c)
          for (int v = 0; v < kValues; ++v) histogram[v] += b.chunkHistograms[c * kValues + v];
      } else {
        count(0, n, histogram);
      }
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
  ByteBuilder::StatSlot& stats = *b.nodeStats;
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
      // index) among the axes set in `mask`, -1 if none does: only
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
  if (!separated) return becomeLeaf();  // no index separates these keypoints

  // Stable partition of the range into the other buffer.
  unsigned char* rowsOut = b.rowBuffer[1 - side] + static_cast<size_t>(first) * dims;
  int* positionOut = b.positionBuffer[1 - side] + first;
  const int above = n - below;
  const unsigned char split = static_cast<unsigned char>(median);
  if (chunks > 1) {
    // Each chunk's rows go where the chunks before it leave off on either
    // side: their counts below the median (of the last axis tried, this one).
    b.chunkPlaces.resize(2 * chunks);
    for (size_t c = 0, l = 0, r = below; c < chunks; ++c) {
      b.chunkPlaces[2 * c] = static_cast<int>(l);
      b.chunkPlaces[2 * c + 1] = static_cast<int>(r);
      const size_t size = n * (c + 1) / chunks - n * c / chunks;
      size_t left = 0;
      for (int v = 0; v < split; ++v) left += b.chunkHistograms[c * 256 + v];
      l += left;
      r += size - left;
    }
    onThreads(chunks, [&](size_t c) {
      const size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
      const int l = b.chunkPlaces[2 * c], r = b.chunkPlaces[2 * c + 1];
      partitionApart(rows + begin * dims, position + begin, static_cast<int>(end - begin), dims,
                     axis, split, below > 1, above > 1, rowsOut + static_cast<size_t>(l) * dims,
                     positionOut + l, rowsOut + static_cast<size_t>(r) * dims, positionOut + r);
    });
  } else {
    partitionRows(rows, position, n, dims, axis, split, below, rowsOut, positionOut);
  }

  // The children's sums, where they need them (three rows or more): the
  // smaller child's from its rows, the larger one's as the difference.
  while (b.statSlots.size() < 2 * static_cast<size_t>(depth + 2)) b.statSlots.emplace_back();
  ByteBuilder::StatSlot& leftStats = b.statSlots[2 * (depth + 1)];
  ByteBuilder::StatSlot& rightStats = b.statSlots[2 * (depth + 1) + 1];
  if (std::max(below, above) >= 3) {
    const bool smallerLeft = below <= above;
    const int smaller = smallerLeft ? below : above;
    ByteBuilder::StatSlot& small = smallerLeft ? leftStats : rightStats;
    ByteBuilder::StatSlot& large = smallerLeft ? rightStats : leftStats;
    const unsigned char* smallRows;
    if (smaller > 1) {
      smallRows = rowsOut + (smallerLeft ? 0 : static_cast<size_t>(below) * dims);
    } else {
      // A single row was not copied: find it in the node's rows.
      const unsigned char* x = rows;
      while ((x[axis] < split) != smallerLeft) x += dims;
      smallRows = x;
    }
    if (!wide) {
      small.narrow.resize(2 * dims);
      large.narrow.resize(2 * dims);
      chunkedSums(smallRows, smaller, dims, helpers, small.narrow.data(), &narrowSums);
      subtract(stats.narrow.data(), small.narrow.data(), 2 * dims, large.narrow.data());
    } else {
      small.wide.resize(2 * dims);
      large.wide.resize(2 * dims);
      chunkedSums(smallRows, smaller, dims, helpers, small.wide.data(), &wideSums);
      for (size_t d = 0; d < 2 * dims; ++d) large.wide[d] = stats.wide[d] - small.wide[d];
      for (ByteBuilder::StatSlot* child : {&small, &large}) {
        if ((child == &small ? smaller : n - smaller) >= kNarrowLimit) continue;
        child->narrow.resize(2 * dims);
        for (size_t d = 0; d < 2 * dims; ++d)
          child->narrow[d] = static_cast<uint32_t>(child->wide[d]);
      }
    }
  }

  // A side of one row was not copied: it goes to its place in the tree's
  // order now (this node's rows are not read again). Two such sides may
  // exchange places, so both go through a copy.
  if (b.keepRows && (below == 1 || above == 1)) {
    unsigned char single[2][kDescriptorLength];
    const int singles = (below == 1) + (above == 1);
    for (int i = 0, found = 0; found < singles; ++i) {
      const unsigned char* x = rows + static_cast<size_t>(i) * dims;
      const bool left = x[axis] < split;
      if (left ? below == 1 : above == 1) {
        std::memcpy(single[left ? 0 : 1], x, dims);
        ++found;
      }
    }
    if (below == 1) b.placeRow(single[0], first);
    if (above == 1) b.placeRow(single[1], first + below);
  }

  const int index = static_cast<int>(nodes.size());
  nodes.push_back(SearchNode{median, axis, 0});
  if (spawn) {
    b.spawned = true;
    b.spawnBelow = below;
    b.children[0].depth = b.children[1].depth = depth + 1;
    std::swap(b.children[0].stats, leftStats);
    std::swap(b.children[1].stats, rightStats);
    return 0;
  }
  b.depth = depth + 1;
  b.nodeStats = &leftStats;
  const int leftHeight = build(first, below);
  nodes[index].next = static_cast<int32_t>(nodes.size());
  b.depth = depth + 1;
  b.nodeStats = &rightStats;
  const int rightHeight = build(first + below, above);
  b.depth = depth;
  return 1 + std::max(leftHeight, rightHeight);
}
