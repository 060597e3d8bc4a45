// What the k-d tree's source files share and its callers need not see: the
// keypoint array all nodes share, the search's copy of the structure, and
// the fast order statistic of the double build. Not installed.
#ifndef TAVORIN_SEARCH_KDTREE_INTERNAL_H
#define TAVORIN_SEARCH_KDTREE_INTERNAL_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "search/KDTree.h"

// A node as the search reads it, in preorder: an internal node's left child
// follows it, `next` is its right child; a leaf has axis -1 and `next` is its
// number among the leaves.
struct KDTree::SearchNode {
  double median;
  int32_t axis;
  int32_t next;
};

// The shared keypoint array of a tree: every node covers a contiguous range.
// Building partitions a node's range stably, so while a node is built its
// range is in input order; afterwards it holds its children's ranges in turn,
// and `position` (each entry's index in the input) restores the order.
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
  // Held while a node's list is filled on first request (getKeypoints), so
  // that readers on several threads fill it once.
  std::mutex listLock;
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
