#include "search/KDTree.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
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

KDTree::KDTree(const std::vector<keypoint*>& input)
    : leaf(false), keypoints(input), axis(-1), median(0.0), leftChild(nullptr),
      rightChild(nullptr), height(0) {
  build();
}

KDTree::~KDTree() {
  delete leftChild;
  delete rightChild;
}

void KDTree::build() {
  if (keypoints.size() <= 1) {
    makeLeaf();
    return;
  }
  // Means and variances come from one pass over the descriptors; only the
  // columns actually tried as split axis are gathered.
  computeMeanValues();
  axis = computeVariances();
  if (axis < 0) {
    makeLeaf();  // no descriptor values to split on
    return;
  }
  std::vector<keypoint*> left, right;
  bool separated = splitOn(column(axis), left, right);
  if (!separated) {
    // More than half of the values equal the smallest one on the chosen
    // axis: try the other axes from low to high variance until one separates.
    std::vector<axisVarPair> order(variances.size());
    for (size_t d = 0; d < variances.size(); ++d) {
      order[d].axis = static_cast<int>(d);
      order[d].variance = variances[d];
    }
    std::stable_sort(order.begin(), order.end());
    for (size_t i = 1; i < order.size() && !separated; ++i) {
      axis = order[i].axis;
      separated = splitOn(column(axis), left, right);
    }
  }
  if (!separated) {
    makeLeaf();  // no index separates these keypoints
    return;
  }
  leaf = false;
  leftChild = new KDTree(left);
  rightChild = new KDTree(right);
  height = 1 + std::max(leftChild->height, rightChild->height);
}

// Sets `median` to the upper median of the column and partitions the
// keypoints by it; true when both sides are non-empty.
bool KDTree::splitOn(const std::vector<double>& values, std::vector<keypoint*>& left,
                     std::vector<keypoint*>& right) {
  const int n = static_cast<int>(keypoints.size());
  median = computePositionK(values, n / 2);
  left.clear();
  right.clear();
  for (int i = 0; i < n; ++i) (values[i] < median ? left : right).push_back(keypoints[i]);
  return !left.empty() && !right.empty();
}

// The d-th descriptor value of every keypoint, in order; a descriptor too
// short to have one reads as zero rather than past its end.
std::vector<double> KDTree::column(int d) const {
  std::vector<double> values(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const std::vector<double>& desc = keypoints[i]->desc;
    values[i] = static_cast<size_t>(d) < desc.size() ? desc[d] : 0.0;
  }
  return values;
}

void KDTree::computeMeans(std::vector<std::vector<double>>& columns) {
  computeMeanValues();
  for (size_t d = 0; d < means.size(); ++d) columns.push_back(column(static_cast<int>(d)));
}

// The passes over the descriptors walk the keypoints in the outer loop, so each
// descriptor is read once and in order; walking a column at a time would miss
// the cache on every keypoint of a large tree.
void KDTree::computeMeanValues() {
  means.clear();
  if (keypoints.empty()) return;
  const size_t dims = keypoints[0]->desc.size();
  std::vector<double> sums(dims, 0.0);
  for (keypoint* k : keypoints) {
    const size_t have = std::min(dims, k->desc.size());
    for (size_t d = 0; d < have; ++d) sums[d] += k->desc[d];
  }
  for (size_t d = 0; d < dims; ++d) means.push_back(sums[d] / static_cast<double>(keypoints.size()));
}

int KDTree::computeVariances() {
  const size_t dims = means.size();
  const size_t n = keypoints.size();
  std::vector<double> sums(dims, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<double>& desc = keypoints[i]->desc;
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
  delete leftChild;
  delete rightChild;
  leftChild = nullptr;
  rightChild = nullptr;
  leaf = true;
  height = 0;
}

void KDTree::getBestNKeypointMatch(keypoint& query, int leafBudget, int n) {
  if (n < 1) {
    query.bestSqDists.clear();
    query.bestMatches.clear();
    return;
  }
  query.bestSqDists.assign(n, kInfinity);
  query.bestMatches.assign(n, nullptr);
  std::vector<double>& best = query.bestSqDists;
  std::vector<keypoint*>& matches = query.bestMatches;

  PQueue<nodeSqDistPair> queue;
  nodeSqDistPair root;
  root.node = this;
  root.sqDist = 0.0;
  queue.push(std::move(root));

  int counted = 0;
  bool firstLeaf = true;
  while (true) {
    nodeSqDistPair entry = queue.pop();
    if (entry.sqDist > best[n - 1]) break;

    KDTree* t = entry.node;
    while (!t->leaf) {
      const int a = t->axis;
      assert(a >= 0 && a < static_cast<int>(query.desc.size()));
      const double q = query.desc[a];
      const double u = std::fabs(q - t->median);
      KDTree* nearChild = t->median > q ? t->leftChild : t->rightChild;
      KDTree* farChild = nearChild == t->leftChild ? t->rightChild : t->leftChild;
      nodeSqDistPair far(farChild, entry);
      far.sqDist = entry.sqDist - entry.offsets[a] * entry.offsets[a] + u * u;
      far.offsets[a] = u;
      queue.push(std::move(far));
      t = nearChild;
    }

    for (keypoint* p : t->keypoints) {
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

bool KDTree::isleaf() { return leaf; }
std::vector<keypoint*>* KDTree::getKeypoints() { return &keypoints; }
int KDTree::getAxis() { return axis; }
double KDTree::getVariance(int i) {
  if (i < 0 || i >= static_cast<int>(variances.size())) return std::nan("");
  return variances[i];
}
double KDTree::getMean(int i) {
  if (i < 0 || i >= static_cast<int>(means.size())) return std::nan("");
  return means[i];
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
