// A k-d tree node's life and what it tells: construction (the build itself
// is in kdtree_build*.cpp and kdtree_reference.cpp), the nodes below the root
// made from the array on request, makeLeaf, deletion, the accessors with the
// means, variances and lists they compute on demand, and what the tree holds
// on the heap.
#include "search/KDTree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "records/footprint.h"
#include "search/kdtree_internal.h"
#include "search/settings.h"

KDTree::KDTree(const std::vector<keypoint*>& input) : KDTree(input, &KDTree::fastBuild) {}

KDTree::KDTree(const std::vector<keypoint*>& input, Build build, int threads)
    : leaf(false),
      keypoints(input),
      axis(-1),
      median(0.0),
      leftChild(nullptr),
      rightChild(nullptr),
      height(0),
      shared_(new Shared),
      ownsShared_(true),
      listed_(true),
      expanded_(false),
      index_(0),
      first_(0),
      count_(static_cast<int>(input.size())) {
  shared_->input = &keypoints;
  shared_->buildThreads = std::max(1, threads);
  shared_->position.resize(input.size());
  for (size_t i = 0; i < input.size(); ++i) shared_->position[i] = static_cast<int>(i);
  build(*this);
}

// A node below the root over its range of the input positions: one of the
// plain build, not yet built (index -1), or one made from its place in the
// array of nodes.
KDTree::KDTree(Shared* shared, int index, int first, int count)
    : leaf(false),
      axis(-1),
      median(0.0),
      leftChild(nullptr),
      rightChild(nullptr),
      height(0),
      shared_(shared),
      ownsShared_(false),
      listed_(false),
      expanded_(false),
      index_(index),
      first_(first),
      count_(count) {
  if (index < 0) return;
  const SearchNode& node = shared->nodes[index];
  leaf = node.isLeaf();
  axis = leaf ? shared->leafAxis(index) : node.axis;
  median = node.median;
  height = shared->height(index);
  expanded_.store(leaf, std::memory_order_relaxed);
}

KDTree::~KDTree() {
  delete leftChild;
  delete rightChild;
  if (ownsShared_) delete shared_;
}

// The root's fields from the array of nodes that a build made (room for
// 2n - 1 nodes; leaves of several keypoints leave some of it unused).
void KDTree::finishBuild(int treeHeight) {
  Shared& s = *shared_;
  if (s.nodes.capacity() - s.nodes.size() > s.nodes.size() / 16) s.nodes.shrink_to_fit();
  const SearchNode& top = s.nodes[0];
  leaf = top.isLeaf();
  axis = leaf ? s.leafAxis(0) : top.axis;
  median = top.median;
  height = treeHeight;
  expanded_.store(leaf, std::memory_order_relaxed);
  s.built = true;
}

int KDTree::Shared::leafAxis(int node) const {
  const auto it = std::lower_bound(leafAxes.begin(), leafAxes.end(), std::make_pair(node, INT_MIN));
  return it != leafAxes.end() && it->first == node ? it->second : -1;
}

int KDTree::Shared::height(int node) const {
  const SearchNode& n = nodes[node];
  if (n.isLeaf()) return 0;
  return 1 + std::max(height(node + 1), height(n.next));
}

int KDTree::Shared::firstEntry(int node) const {
  while (!nodes[node].isLeaf()) ++node;  // the left child follows its parent
  return nodes[node].next;
}

// Whether building computed means and variances for this node: it did for
// every node of two or more keypoints whose first one has descriptor values,
// so for every split node. (A split node's range starts with its first
// leaf's keypoints, not its own first keypoint; a leaf's is in input order.)
bool KDTree::hadStatistics() const {
  if (!leaf) return true;
  return count_ >= 2 && !shared_->key(first_)->desc.empty();
}

// Puts the node's range back into input order, its rows with it; needed once
// its children, which reordered it, are gone.
void KDTree::restoreInputOrder() {
  Shared& s = *shared_;
  int* position = s.position.data() + first_;
  if (!s.rows) {
    std::sort(position, position + count_);
    return;
  }
  std::vector<int> order(count_);
  for (int i = 0; i < count_; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return position[a] < position[b]; });
  const size_t row = static_cast<size_t>(kdtree::kDescriptorLength);
  unsigned char* rows = s.rows.get() + static_cast<size_t>(first_) * row;
  std::vector<unsigned char> sortedRows(static_cast<size_t>(count_) * row);
  std::vector<int> sortedPosition(count_);
  for (int i = 0; i < count_; ++i) {
    std::memcpy(sortedRows.data() + i * row, rows + order[i] * row, row);
    sortedPosition[i] = position[order[i]];
  }
  std::copy(sortedRows.begin(), sortedRows.end(), rows);
  std::copy(sortedPosition.begin(), sortedPosition.end(), position);
}

void KDTree::makeLeaf() {
  delete leftChild;
  delete rightChild;
  leftChild = nullptr;
  rightChild = nullptr;
  // A split node of a built tree becomes a leaf in the array as well, which
  // the searches read; a leaf's range is in input order.
  Shared& s = *shared_;
  if (s.built && !s.nodes[index_].isLeaf()) {
    restoreInputOrder();
    s.nodes[index_] = SearchNode::leafOf(first_, count_, median);
  }
  leaf = true;
  height = 0;
  expanded_.store(true, std::memory_order_release);
}

bool KDTree::isleaf() { return leaf; }

std::vector<keypoint*>* KDTree::getKeypoints() {
  if (!listed_.load(std::memory_order_acquire)) fillList();
  return &keypoints;
}

// Below the root the list is made on first request from the node's range: a
// leaf's range is in input order, a split node's is sorted back. Readers on
// several threads may ask at once; one of them fills it.
void KDTree::fillList() {
  std::lock_guard<std::mutex> hold(shared_->lock);
  if (listed_.load(std::memory_order_relaxed)) return;
  const int* range = shared_->position.data() + first_;
  std::vector<int> positions(range, range + count_);
  if (!leaf) std::sort(positions.begin(), positions.end());
  keypoints.reserve(count_);
  for (int p : positions) keypoints.push_back((*shared_->input)[p]);
  listed_.store(true, std::memory_order_release);
}

// Both children of a split node, from the array, on the first request.
void KDTree::expand() {
  std::lock_guard<std::mutex> hold(shared_->lock);
  if (expanded_.load(std::memory_order_relaxed)) return;
  const int right = shared_->nodes[index_].next;
  const int below = shared_->firstEntry(right) - first_;
  leftChild = new KDTree(shared_, index_ + 1, first_, below);
  rightChild = new KDTree(shared_, right, first_ + below, count_ - below);
  expanded_.store(true, std::memory_order_release);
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
KDTree* KDTree::getLeftChild() {
  if (!expanded_.load(std::memory_order_acquire)) expand();
  return leftChild;
}

KDTree* KDTree::getRightChild() {
  if (!expanded_.load(std::memory_order_acquire)) expand();
  return rightChild;
}
int KDTree::getHeight() { return height; }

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

namespace {

void addNodeFootprint(const KDTree* node, bool root, KDTree::Footprint& f) {
  if (!root) f.nodes += heapBlockBytes(node);
  f.lists += heapBytes(node->keypoints) + heapBytes(node->means) + heapBytes(node->variances);
  if (node->leftChild) addNodeFootprint(node->leftChild, false, f);
  if (node->rightChild) addNodeFootprint(node->rightChild, false, f);
}

}  // namespace

KDTree::Footprint KDTree::footprint() const {
  Footprint f;
  addNodeFootprint(this, true, f);
  if (ownsShared_) {
    const Shared& s = *shared_;
    f.positions = heapBlockBytes(shared_) + heapBytes(s.position) + heapBytes(s.leafAxes);
    f.nodeArray = heapBytes(s.nodes);
    f.rows = heapBlockBytes(s.rows.get());
  }
  return f;
}
