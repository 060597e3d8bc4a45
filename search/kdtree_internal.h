// What the k-d tree's source files share and its callers need not see: the
// built tree as its searches read it (an array of small nodes over an array
// of input positions, and the 8-bit rows) and the fast order statistic of the
// double build. Not installed.
#ifndef TAVORIN_SEARCH_KDTREE_INTERNAL_H
#define TAVORIN_SEARCH_KDTREE_INTERNAL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "search/KDTree.h"

// A node in preorder, 16 bytes: a split node's left child follows it and
// `next` is its right child; a leaf holds its count of keypoints in `axis`
// (as -1 - count, so below 0) and its first entry in `next`. A leaf's median
// is the one its node object has (that of the last axis tried where none
// separated its keypoints).
struct KDTree::SearchNode {
  double median;
  int32_t axis;
  int32_t next;

  bool isLeaf() const { return axis < 0; }
  int count() const { return -1 - axis; }
  static SearchNode leafOf(int first, int count, double median) {
    return SearchNode{median, -1 - count, first};
  }
};

// The built tree, owned by the root. Entries are the input positions in the
// tree's order: every node covers a contiguous range of them, a split node
// its left child's range and then its right child's, a leaf its keypoints in
// input order. Building partitions a node's range stably, so while a node is
// built its range is in input order too.
struct KDTree::Shared {
  const std::vector<keypoint*>* input = nullptr;  // the root's list
  std::vector<int> position;
  std::vector<SearchNode> nodes;
  // The axis of every leaf whose node object has one (a leaf of two or more
  // keypoints that no axis separated keeps the last one tried), by its place
  // among the nodes, ascending; every other leaf's is -1.
  std::vector<std::pair<int, int>> leafAxes;
  // When every descriptor is 128 integers 0 to 255: their 8-bit copies, 128
  // bytes per entry in the tree's order, which the search reads instead of
  // the keypoints' doubles. Null otherwise.
  std::unique_ptr<unsigned char[]> rows;
  // Set once the array of nodes describes the tree.
  bool built = false;
  // The threads the build may use (at least 1).
  int buildThreads = 1;
  // Held while a node's list is filled or its children are made on first
  // request, so that readers on several threads do either once.
  std::mutex lock;

  keypoint* key(int entry) const { return (*input)[position[entry]]; }
  int leafAxis(int node) const;
  // The height of the subtree at a node of the array.
  int height(int node) const;
  // The first entry of the subtree at a node of the array.
  int firstEntry(int node) const;
};

// The k-d tree's internals are hidden from the library's exports: calls
// among its files then bind directly, and the compiler may inline them.
namespace kdtree __attribute__((visibility("hidden"))) {

// The k-th smallest of the values (k in range) by the total order of
// computePositionK, so the same value; where equal values may differ in
// their bits (`ambiguousBits`: signed zeros, NaN payloads) computePositionK
// itself answers. `scratch` is reused between calls.
double selectPositionK(const std::vector<double>& values, int k, bool ambiguousBits,
                       std::vector<double>& scratch);

}  // namespace kdtree

#endif
