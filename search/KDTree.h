// The k-d tree over stored descriptors: its interface, the contracts of every
// call (ownership, units, failure, threads), and the plain versions that the
// fast build and search must equal bit for bit.
#ifndef TAVORIN_SEARCH_KDTREE_H
#define TAVORIN_SEARCH_KDTREE_H

#include <atomic>
#include <cstddef>
#include <vector>

#include "records/keypoint.h"

// One node of a k-d tree over 128-value descriptors; the root is the tree.
// Built once from a list of keypoints and never modified. Owns its children,
// not the keypoints, so it must go before any keypoint it holds is deleted.
//
// To stay lean at a million keypoints, the tree is kept as its searches read
// it: one array of small nodes in preorder over one array of input positions,
// stably partitioned while building, in which every node covers a contiguous
// range and every leaf its keypoints in input order, and, where every
// descriptor is 128 integers 0 to 255, 8-bit copies of the descriptors in the
// same order. The root is the only node object a build makes; the nodes below
// it are made from that array when first asked for (getLeftChild,
// getRightChild), both children at once, and until then a split node's
// `leftChild` and `rightChild` are null. `keypoints` is the root's list (and
// the keypoints the search answers with: it must not change); below the root
// getKeypoints() fills it on first request. `means` and `variances` are not
// kept after building: getMean and getVariance compute them on demand, and
// computeMeans and computeVariances fill them as before. makeLeaf on a built
// node makes it a leaf in the array too, so every search, from the root or
// from a node below it, reads the array.
//
// Threads. A built tree that nothing changes may be searched from any number
// of threads at once, each with its own query keypoint, and read through the
// accessors (isleaf to getHeight, getKeypoints included) at the same time.
// Nothing may run on a tree while it is built, changed (computeMeans,
// computeVariances, makeLeaf) or deleted, nor may the descriptors of its
// keypoints change; separate trees may be built and searched independently.
// So whoever rebuilds lets the searches of the old tree finish before
// deleting it.
//
// Failure. Nothing here reports errors. Callers keep to: n >= 1 for a useful
// search (n < 1 gives empty results); every stored descriptor and the query's
// at least 128 values long, and the query no shorter than the stored ones
// (the tree may split on any of their indices).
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

  // A way to build a tree, handed to the constructor; every one gives the same
  // tree bit for bit. Each is called once, by the constructor, on a root that
  // holds its list and nothing else.
  using Build = void (*)(KDTree& root);
  // Over 8-bit copies where every descriptor holds integers 0 to 255 (what
  // extraction gives), over the doubles otherwise. The default.
  static void fastBuild(KDTree& root);
  // The fast build over the doubles only, whatever the values.
  static void doubleBuild(KDTree& root);
  // The plain build: every node copies its list, keeps its means and
  // variances, and splits at computePositionK's median.
  static void referenceBuild(KDTree& root);

  // Builds the tree over the keypoints (not owned; they must outlive it). An
  // empty list gives one empty leaf. The fast builds may use up to `threads`
  // threads (the calling one among them), which changes nothing in the tree;
  // the plain build uses one. The default is one.
  explicit KDTree(const std::vector<keypoint*>& keypoints);
  KDTree(const std::vector<keypoint*>& keypoints, Build build, int threads = 1);
  ~KDTree();
  KDTree(const KDTree&) = delete;
  KDTree& operator=(const KDTree&) = delete;

  // A way to search a tree; every one gives the same answer bit for bit.
  using Search = void (KDTree::*)(keypoint& query, int leafBudget, int n);
  // Approximate n nearest neighbours by best-bin-first: leaves in order of
  // their lower distance bound, stopped after leafBudget leaves beyond the
  // first. Replaces query.bestSqDists (squared distances, ascending; equal
  // ones in the order met) and query.bestMatches (pointers into the tree's
  // keypoints, not owned) with exactly n entries; unfilled ones are +inf and
  // null. Writes only into the query and per-thread scratch space.
  void getBestNKeypointMatch(keypoint& query, int leafBudget, int n);
  // The same search with the portable distance kernels, never the processor's
  // vector instructions.
  void portableSearch(keypoint& query, int leafBudget, int n);
  // The plain search: queue entries of nodeSqDistPair with all their offsets,
  // distances from keypoint::sqDist, the n best kept by inserting before the
  // first greater one.
  void referenceSearch(keypoint& query, int leafBudget, int n);

  bool isleaf();
  // This node's keypoints in input order; the list belongs to the node (the
  // root's is the one searches answer from: callers must not change it).
  std::vector<keypoint*>* getKeypoints();
  int getAxis();
  // Of this node's keypoints, the variance (squared descriptor units) and mean
  // of descriptor index i; NaN for an index out of range and for nodes that
  // were never split (fewer than two keypoints, empty descriptors).
  double getVariance(int i);
  double getMean(int i);
  double getMedian();
  // Null for a leaf; below a split node, both children are made on the first
  // request of either.
  KDTree* getLeftChild();
  KDTree* getRightChild();
  int getHeight();

  // Clears `means`, appends per index the column of values (in order) to
  // `columns` and its mean to `means`.
  void computeMeans(std::vector<std::vector<double>>& columns);
  // Recomputes `variances` about `means`; the index of the largest (lowest on
  // ties), -1 without descriptor values.
  int computeVariances();
  // Deletes the children; the node keeps all its keypoints as one leaf.
  void makeLeaf();

  // What the tree holds on the heap, in bytes as the allocator counts its
  // blocks, by part. The root object itself is its owner's and not counted.
  // Only reads: fills no list.
  struct Footprint {
    std::size_t nodes = 0;      // the node objects made below the root
    std::size_t lists = 0;      // the nodes' keypoint lists, means and variances
    std::size_t positions = 0;  // the input positions (with the shared part's own block)
    std::size_t nodeArray = 0;  // the array of nodes that searches read
    std::size_t rows = 0;       // the 8-bit copies of the descriptors
    std::size_t total() const { return nodes + lists + positions + nodeArray + rows; }
  };
  Footprint footprint() const;

  struct Shared;
  struct Builder;
  struct ByteBuilder;
  struct SearchNode;

private:
  KDTree(Shared* shared, int index, int first, int count);
  void finishBuild(int treeHeight);
  void expand();
  bool buildAsBytes();
  void buildPlain();
  bool hadStatistics() const;
  std::vector<double> column(int d);
  void computeMeanValues();
  void restoreInputOrder();
  void fillList();
  int flatten(std::vector<SearchNode>& nodes, int& cursor);
  void search(keypoint& query, int leafBudget, int n, bool portable);

  Shared* shared_;   // owned by the root
  bool ownsShared_;
  std::atomic<bool> listed_;    // `keypoints` holds the node's list
  std::atomic<bool> expanded_;  // the children are made (or there are none)
  int index_;        // this node's place in the array of nodes
  int first_;        // this node's range of the input positions
  int count_;
};

// One axis with its variance, ordered by variance.
class axisVarPair {
public:
  int axis;
  double variance;
  bool operator<(const axisVarPair& other) const { return variance < other.variance; }
};

// A queue entry of the plain search: a subtree and the lower bound of its
// squared distance. Reversed order, so a max-heap yields the smallest bound
// first.
class nodeSqDistPair {
public:
  KDTree* node;
  double sqDist;
  std::vector<double> offsets;  // 128 per-axis distances outside the cell

  nodeSqDistPair();
  nodeSqDistPair(KDTree* node, const nodeSqDistPair& parent);
  bool operator<(const nodeSqDistPair& other) const { return sqDist > other.sqDist; }
};

// The k-th smallest value (k counted from 0), by median of medians. For k out
// of range it writes a line to standard output and returns the nearest end
// (NaN for no values).
double computePositionK(std::vector<double> values, int k);
void computePositionKExample();

#endif
