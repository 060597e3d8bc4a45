#ifndef TAVORIN_SEARCH_KDTREE_H
#define TAVORIN_SEARCH_KDTREE_H

#include <vector>

#include "records/keypoint.h"

// One node of a k-d tree over 128-value descriptors; the root is the tree.
// Built once from a list of keypoints and never modified. Owns its children,
// not the keypoints, so it must go before any keypoint it holds is deleted.
//
// To stay lean at a million keypoints, a node below the root keeps no list of
// its own: all nodes share one array of the keypoints, stably partitioned
// while building, in which every node covers a contiguous range and every leaf
// its keypoints in input order. `keypoints` is the root's list; below the root
// getKeypoints() fills it on first request. `means` and `variances` are not
// kept after building: getMean and getVariance compute them on demand, and
// computeMeans and computeVariances fill them as before.
//
// The root also keeps what its searches read: the structure copied into one
// array of small nodes and, where every descriptor is 128 integers 0 to 255,
// 8-bit copies of the descriptors. makeLeaf on a built node drops that copy;
// searches then walk the nodes themselves, as searches from a subtree do.
class KDTree {
public:
  bool leaf;
  std::vector<keypoint*> keypoints;  // every keypoint under this node, input order
  int axis;
  std::vector<double> variances;
  std::vector<double> means;
  double median;  // values strictly below go left
  KDTree* leftChild;
  KDTree* rightChild;
  int height;

  explicit KDTree(const std::vector<keypoint*>& keypoints);
  ~KDTree();
  KDTree(const KDTree&) = delete;
  KDTree& operator=(const KDTree&) = delete;

  // Approximate n nearest neighbours by best-bin-first: leaves in order of
  // their lower distance bound, stopped after leafBudget leaves beyond the
  // first. Replaces query.bestSqDists (squared distances, ascending) and
  // query.bestMatches with exactly n entries; unfilled ones are +inf and null.
  void getBestNKeypointMatch(keypoint& query, int leafBudget, int n);

  bool isleaf();
  std::vector<keypoint*>* getKeypoints();
  int getAxis();
  double getVariance(int i);
  double getMean(int i);
  double getMedian();
  KDTree* getLeftChild();
  KDTree* getRightChild();
  int getHeight();

  void computeMeans(std::vector<std::vector<double>>& columns);
  int computeVariances();
  void makeLeaf();

  struct Shared;
  struct Builder;
  struct SearchNode;

private:
  KDTree(Shared* shared, int first, int count, Builder& builder);
  void build(Builder& builder);
  void buildCompact(Builder& builder);
  bool hadStatistics() const;
  std::vector<double> column(int d);
  void computeMeanValues();
  void restoreInputOrder();
  void makeSearchIndex(std::vector<unsigned char> inputRows);
  int flatten(std::vector<SearchNode>& nodes, std::vector<int>& leafStart, int& cursor);
  void searchIndex(keypoint& query, int leafBudget, int n);
  void searchNodes(keypoint& query, int leafBudget, int n);

  Shared* shared_;   // owned by the root
  bool ownsShared_;
  int first_;        // this node's range in the shared array
  int count_;
};

// One axis with its variance, ordered by variance.
class axisVarPair {
public:
  int axis;
  double variance;
  bool operator<(const axisVarPair& other) const { return variance < other.variance; }
};

// A search-queue entry: a subtree and the lower bound of its squared distance.
// Reversed order, so a max-heap yields the smallest bound first.
class nodeSqDistPair {
public:
  KDTree* node;
  double sqDist;
  std::vector<double> offsets;  // 128 per-axis distances outside the cell

  nodeSqDistPair();
  nodeSqDistPair(KDTree* node, const nodeSqDistPair& parent);
  bool operator<(const nodeSqDistPair& other) const { return sqDist > other.sqDist; }
};

// The k-th smallest value (k counted from 0), by median of medians.
double computePositionK(std::vector<double> values, int k);
void computePositionKExample();

#endif
