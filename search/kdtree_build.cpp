// The fast k-d tree build over doubles, and the choice between it and the
// 8-bit build. It computes what the plain build (kdtree_reference.cpp) does,
// with the same arithmetic in the same order, on one array of input positions
// instead of a copy of the list per node, and writes the array of nodes
// directly (no node objects).
#include <algorithm>
#include <cassert>
#include <cmath>

#include "search/KDTree.h"
#include "search/kdtree_internal.h"
#include "search/kdtree_kernels.h"
#include "search/kdtree_subtrees.h"
#include "search/settings.h"

using namespace kdtree;

// One build over doubles and its scratch space, reused by every node: a node
// is done with it before its children are built. On several threads each has
// its own (kdtree_subtrees.h), all over the same arrays, each subtree on its
// own range of them.
struct KDTree::Builder {
  explicit Builder(Shared& shared)
      : shared(shared), nodes(&shared.nodes), leafAxes(&shared.leafAxes) {}
  // Appends the subtree over the range of entries to the array of nodes, in
  // preorder; its height.
  int build(int first, int n);

  Shared& shared;
  std::vector<SearchNode>* nodes;
  std::vector<std::pair<int, int>>* leafAxes;
  // Each entry's descriptor, parallel to the input positions: the passes
  // read descriptors through this array instead of chasing every keypoint
  // record, which would miss the cache twice per keypoint in a large tree.
  // The arrays are the first builder's; the others point at them.
  std::vector<const double*> descStore;
  std::vector<size_t> lengthStore;
  const double** desc = nullptr;
  size_t* length = nullptr;
  std::vector<const double*> descScratch;
  std::vector<size_t> lengthScratch;
  std::vector<double> sums, means, variances;
  std::vector<double> values, selection;
  std::vector<int> positionScratch;
  std::vector<axisVarPair> order;

  // A subtree built apart (kdtree_subtrees.h) needs nothing from its parent.
  struct Start {};
  void begin(Start&&, int rows, int) {
    spawnRows = rows;
    atTop = true;
  }
  int spawnRows = 0;     // a subtree's top node of this many entries spawns
  bool atTop = false;    // the next node built is a subtree's top node
  bool spawned = false;  // it split into two subtrees to be built apart
  int spawnBelow = 0;
  Start children[2];
};

namespace {

// Descriptors are read a few keypoints ahead of use: they lie scattered on
// the heap, beyond what the hardware prefetcher foresees.
inline void prefetchDescriptor(const double* values, size_t length) {
  const char* p = reinterpret_cast<const char*>(values);
  const char* end = reinterpret_cast<const char*>(values + length);
  for (; p < end; p += kCacheLine) __builtin_prefetch(p);
}

}  // namespace

void KDTree::fastBuild(KDTree& root) {
  if (!root.buildAsBytes()) doubleBuild(root);
}

void KDTree::doubleBuild(KDTree& root) {
  assert(root.ownsShared_ && !root.leftChild && !root.shared_->built);
  const std::vector<keypoint*>& input = root.keypoints;
  Shared& shared = *root.shared_;
  Builder builder(shared);
  builder.descStore.resize(input.size());
  builder.lengthStore.resize(input.size());
  builder.desc = builder.descStore.data();
  builder.length = builder.lengthStore.data();
  const int threads = shared.buildThreads;
  inChunks(input.size(), threads, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      builder.desc[i] = input[i]->desc.data();
      builder.length[i] = input[i]->desc.size();
    }
  });
  if (threads > 1 && input.size() > 1) {
    auto fork = [&builder] {
      Builder b(builder.shared);
      b.desc = builder.desc;
      b.length = builder.length;
      return b;
    };
    root.finishBuild(
        SubtreeBuild<Builder>::run(shared, root.count_, Builder::Start(), threads, fork));
    return;
  }
  // Every split leaves both sides non-empty: at most 2n - 1 nodes.
  shared.nodes.reserve(input.empty() ? 1 : 2 * input.size() - 1);
  root.finishBuild(builder.build(0, root.count_));
}

int KDTree::Builder::build(int first, int n) {
  Builder& b = *this;
  std::vector<SearchNode>& nodes = *b.nodes;
  // A subtree's top node large enough has its children built apart.
  const bool spawn = b.atTop && n >= b.spawnRows;
  b.atTop = false;
  int axis = -1;
  double median = 0.0;
  // A leaf keeps the axis and median of the last axis tried, if any.
  auto becomeLeaf = [&] {
    if (axis != -1) b.leafAxes->emplace_back(static_cast<int>(nodes.size()), axis);
    nodes.push_back(SearchNode::leafOf(first, n, median));
    return 0;
  };
  if (n <= 1) return becomeLeaf();
  const double** desc = b.desc + first;
  size_t* length = b.length + first;
  const size_t dims = length[0];
  if (dims == 0) return becomeLeaf();  // no descriptor values to split on

  const int* position = shared.position.data() + first;
  const int ahead = kPrefetchAhead;
  // Means, then variances about them: one pass each over the descriptors,
  // keypoints in the outer loop so each descriptor is read in order, every
  // index summed in input order. A descriptor too short for an index counts
  // as zero there.
  b.sums.assign(dims, 0.0);
  for (int i = 0; i < n; ++i) {
    if (i + ahead < n) prefetchDescriptor(desc[i + ahead], length[i + ahead]);
    const double* __restrict x = desc[i];
    double* __restrict sum = b.sums.data();
    const size_t have = std::min(dims, length[i]);
    for (size_t d = 0; d < have; ++d) sum[d] += x[d];
  }
  b.means.resize(dims);
  for (size_t d = 0; d < dims; ++d) b.means[d] = b.sums[d] / static_cast<double>(n);

  b.sums.assign(dims, 0.0);
  for (int i = 0; i < n; ++i) {
    if (i + ahead < n) prefetchDescriptor(desc[i + ahead], length[i + ahead]);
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
  if (!separated) return becomeLeaf();  // no index separates these keypoints

  // Stable partition of the range: both sides keep input order.
  b.positionScratch.resize(n);
  b.descScratch.resize(n);
  b.lengthScratch.resize(n);
  int* positionOut = shared.position.data() + first;
  int l = 0, r = below;
  for (int i = 0; i < n; ++i) {
    const int to = b.values[i] < median ? l++ : r++;
    b.positionScratch[to] = position[i];
    b.descScratch[to] = desc[i];
    b.lengthScratch[to] = length[i];
  }
  std::copy(b.positionScratch.begin(), b.positionScratch.begin() + n, positionOut);
  std::copy(b.descScratch.begin(), b.descScratch.begin() + n, desc);
  std::copy(b.lengthScratch.begin(), b.lengthScratch.begin() + n, length);

  const int index = static_cast<int>(nodes.size());
  nodes.push_back(SearchNode{median, axis, 0});
  if (spawn) {
    b.spawned = true;
    b.spawnBelow = below;
    return 0;
  }
  const int leftHeight = build(first, below);
  nodes[index].next = static_cast<int32_t>(nodes.size());
  const int rightHeight = build(first + below, n - below);
  return 1 + std::max(leftHeight, rightHeight);
}
