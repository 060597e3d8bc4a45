// The plain k-d tree build and search, as straightforward as they can be
// written: the definitions that the fast versions (kdtree_build*.cpp,
// kdtree_search.cpp) must equal bit for bit. Slow and memory-hungry (every
// node copies its list and keeps its statistics); for checking, not for use.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "search/KDTree.h"
#include "search/PQueue.h"
#include "search/kdtree_internal.h"
#include "search/settings.h"

void KDTree::referenceBuild(KDTree& root) {
  assert(root.ownsShared_ && !root.leftChild && !root.shared_->built);
  root.buildPlain();
  std::vector<SearchNode>& nodes = root.shared_->nodes;
  // Every split leaves both sides non-empty: at most 2n - 1 nodes.
  nodes.reserve(root.count_ > 0 ? 2 * static_cast<size_t>(root.count_) - 1 : 1);
  int cursor = 0;
  root.flatten(nodes, cursor);
  assert(cursor == root.count_);
  root.shared_->built = true;
}

// Copies the built node objects into the array of nodes in preorder, which
// the searches read.
int KDTree::flatten(std::vector<SearchNode>& nodes, int& cursor) {
  const int index = static_cast<int>(nodes.size());
  index_ = index;
  expanded_.store(true, std::memory_order_relaxed);
  if (leaf) {
    // Leaves in preorder cover the entries in turn.
    assert(first_ == cursor);
    cursor = first_ + count_;
    nodes.push_back(SearchNode::leafOf(first_, count_, median));
    if (axis != -1) shared_->leafAxes.emplace_back(index, axis);
    return index;
  }
  nodes.push_back(SearchNode{median, axis, 0});
  leftChild->flatten(nodes, cursor);
  const int right = rightChild->flatten(nodes, cursor);
  nodes[index].next = right;
  return index;
}

// Builds this node from its list: the keypoints of its range of the input
// positions, which is in input order while the node is built.
void KDTree::buildPlain() {
  int* position = shared_->position.data() + first_;
  std::vector<keypoint*> list(count_);
  for (int i = 0; i < count_; ++i) list[i] = shared_->key(first_ + i);
  keypoints.swap(list);  // the root's list is the input itself
  listed_.store(true);
  const int n = count_;
  if (n <= 1) {
    makeLeaf();
    return;
  }

  // Means, variances about them, the axis of the largest variance.
  computeMeanValues();
  if (means.empty()) {
    makeLeaf();  // no descriptor values to split on
    return;
  }
  axis = computeVariances();
  const size_t dims = means.size();

  // The upper median of axis a in `values` (its column: zero where a
  // descriptor has no such index); whether it leaves keypoints on both sides.
  std::vector<double> values;
  auto trySplit = [&](int a) {
    values = column(a);
    median = computePositionK(values, n / 2);
    int below = 0;
    for (double v : values) below += v < median;
    return below > 0 && below < n;
  };
  bool separated = trySplit(axis);
  if (!separated) {
    // The other axes from low to high variance, the second on, until one
    // separates.
    std::vector<axisVarPair> order(dims);
    for (size_t d = 0; d < dims; ++d) order[d] = axisVarPair{static_cast<int>(d), variances[d]};
    std::stable_sort(order.begin(), order.end());
    for (size_t i = 1; i < dims && !separated; ++i) {
      axis = order[i].axis;
      separated = trySplit(axis);
    }
  }
  if (!separated) {
    makeLeaf();  // no index separates these keypoints
    return;
  }

  // The left list, then the right one, each in order, back into the range
  // where the children find them.
  std::vector<int> leftPosition, rightPosition;
  for (int i = 0; i < n; ++i)
    (values[i] < median ? leftPosition : rightPosition).push_back(position[i]);
  std::copy(rightPosition.begin(), rightPosition.end(),
            std::copy(leftPosition.begin(), leftPosition.end(), position));
  const int below = static_cast<int>(leftPosition.size());
  leaf = false;
  leftChild = new KDTree(shared_, -1, first_, below);
  leftChild->buildPlain();
  rightChild = new KDTree(shared_, -1, first_ + below, n - below);
  rightChild->buildPlain();
  height = 1 + std::max(leftChild->height, rightChild->height);
}

nodeSqDistPair::nodeSqDistPair()
    : node(nullptr),
      sqDist(std::numeric_limits<double>::infinity()),
      offsets(kdtree::kDescriptorLength, 0.0) {}

nodeSqDistPair::nodeSqDistPair(KDTree* node, const nodeSqDistPair& parent)
    : node(node), sqDist(parent.sqDist), offsets(parent.offsets) {}

void KDTree::referenceSearch(keypoint& query, int leafBudget, int n) {
  query.bestSqDists.clear();
  query.bestMatches.clear();
  if (n < 1) return;
  std::vector<double>& best = query.bestSqDists;
  std::vector<keypoint*>& matches = query.bestMatches;
  best.assign(n, std::numeric_limits<double>::infinity());
  matches.assign(n, nullptr);

  PQueue<nodeSqDistPair> queue;
  nodeSqDistPair root;
  root.node = this;
  root.sqDist = 0.0;
  // An offset for every index the query has, should the tree split beyond 128.
  if (root.offsets.size() < query.desc.size()) root.offsets.resize(query.desc.size(), 0.0);
  queue.push(root);
  int counted = 0;
  bool firstLeaf = true;
  while (true) {
    const nodeSqDistPair entry = queue.pop();
    if (entry.sqDist > best[n - 1]) break;
    KDTree* t = entry.node;
    while (!t->isleaf()) {
      const int a = t->getAxis();
      const double v = query.desc[a];
      const double u = std::fabs(v - t->getMedian());
      KDTree* nearChild = t->getMedian() > v ? t->getLeftChild() : t->getRightChild();
      KDTree* farChild = nearChild == t->getLeftChild() ? t->getRightChild() : t->getLeftChild();
      nodeSqDistPair far(farChild, entry);
      far.sqDist = entry.sqDist - entry.offsets[a] * entry.offsets[a] + u * u;
      far.offsets[a] = u;
      queue.push(far);
      t = nearChild;
    }
    for (keypoint* p : *t->getKeypoints()) {
      const double d = query.sqDist(*p);
      for (int j = 0; j < n; ++j) {
        if (best[j] > d) {
          best.insert(best.begin() + j, d);
          matches.insert(matches.begin() + j, p);
          best.pop_back();
          matches.pop_back();
          break;
        }
      }
    }
    if (!firstLeaf) ++counted;
    firstLeaf = false;
    if (counted >= leafBudget || queue.empty()) break;
  }
}
