// A k-d tree node's life and what it tells: construction (the build itself
// is in kdtree_build*.cpp and kdtree_reference.cpp), makeLeaf, deletion, and
// the accessors with the means, variances and lists they compute on demand,
// and what the tree holds on the heap.
#include "search/KDTree.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "records/footprint.h"
#include "search/kdtree_internal.h"

KDTree::KDTree(const std::vector<keypoint*>& input) : KDTree(input, &KDTree::fastBuild) {}

KDTree::KDTree(const std::vector<keypoint*>& input, Build build)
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
      first_(0),
      count_(static_cast<int>(input.size())) {
  shared_->keys = input;
  shared_->position.resize(input.size());
  for (size_t i = 0; i < input.size(); ++i) shared_->position[i] = static_cast<int>(i);
  build(*this);
}

// A node below the root over its range of the shared array, not yet built.
KDTree::KDTree(Shared* shared, int first, int count)
    : leaf(false),
      axis(-1),
      median(0.0),
      leftChild(nullptr),
      rightChild(nullptr),
      height(0),
      shared_(shared),
      ownsShared_(false),
      listed_(false),
      first_(first),
      count_(count) {}

KDTree::~KDTree() {
  delete leftChild;
  delete rightChild;
  if (ownsShared_) delete shared_;
}

// Whether building computed means and variances for this node: it did for
// every node of two or more keypoints whose first one has descriptor values,
// so for every split node. (A split node's range starts with its first
// leaf's keypoints, not its own first keypoint; a leaf's is in input order.)
bool KDTree::hadStatistics() const {
  if (!leaf) return true;
  return count_ >= 2 && !shared_->keys[first_]->desc.empty();
}

namespace {

// A node's range of the shared array as (input position, keypoint) in input
// order.
std::vector<std::pair<int, keypoint*>> inInputOrder(const KDTree::Shared& s, int first, int count) {
  std::vector<std::pair<int, keypoint*>> entries(count);
  for (int i = 0; i < count; ++i) entries[i] = {s.position[first + i], s.keys[first + i]};
  std::sort(entries.begin(), entries.end(),
            [](const std::pair<int, keypoint*>& a, const std::pair<int, keypoint*>& b) {
              return a.first < b.first;
            });
  return entries;
}

}  // namespace

// Puts the node's range back into input order; needed once its children,
// which reordered it, are gone.
void KDTree::restoreInputOrder() {
  const std::vector<std::pair<int, keypoint*>> entries = inInputOrder(*shared_, first_, count_);
  for (int i = 0; i < count_; ++i) {
    shared_->position[first_ + i] = entries[i].first;
    shared_->keys[first_ + i] = entries[i].second;
  }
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

bool KDTree::isleaf() { return leaf; }

std::vector<keypoint*>* KDTree::getKeypoints() {
  if (!listed_.load(std::memory_order_acquire)) fillList();
  return &keypoints;
}

// Below the root the list is made on first request from the shared range:
// a leaf's range is in input order, an internal node's is sorted back.
// Readers on several threads may ask at once; one of them fills it.
void KDTree::fillList() {
  std::lock_guard<std::mutex> hold(shared_->listLock);
  if (listed_.load(std::memory_order_relaxed)) return;
  if (leaf) {
    keypoint* const* keys = shared_->keys.data() + first_;
    keypoints.assign(keys, keys + count_);
  } else {
    keypoints.reserve(count_);
    for (const auto& e : inInputOrder(*shared_, first_, count_)) keypoints.push_back(e.second);
  }
  listed_.store(true, std::memory_order_release);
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
    f.keyArray = heapBlockBytes(shared_) + heapBytes(s.keys) + heapBytes(s.position);
    f.searchNodes = heapBytes(s.nodes) + heapBytes(s.leafStart);
    f.searchRows = heapBytes(s.searchRows);
  }
  return f;
}
