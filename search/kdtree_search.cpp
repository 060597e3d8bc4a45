// Best-bin-first search of a built k-d tree: the entry points and the walk
// over the array of nodes with the fast distance kernels (kdtree_search.h).
// The plain search it must equal is in kdtree_reference.cpp.
#include <limits>

#include "search/kdtree_search.h"

using namespace kdtree;

SearchScratch& kdtree::searchScratch(size_t axes) {
  static thread_local SearchScratch scratch;
  return scratch.prepare(axes);
}

void kdtree::searchIndexFast(const KDTree::Shared& sh, int start, keypoint& query, int leafBudget,
                             int n) {
  searchIndex<FastDistances>(sh, start, query, leafBudget, n);
}

void KDTree::getBestNKeypointMatch(keypoint& query, int leafBudget, int n) {
  search(query, leafBudget, n, false);
}

void KDTree::portableSearch(keypoint& query, int leafBudget, int n) {
  search(query, leafBudget, n, true);
}

// From the root or from a node below it: every node knows its place in the
// array, which always describes the tree (makeLeaf keeps it so).
void KDTree::search(keypoint& query, int leafBudget, int n, bool portable) {
  if (n < 1) {
    query.bestSqDists.clear();
    query.bestMatches.clear();
    return;
  }
  query.bestSqDists.assign(n, std::numeric_limits<double>::infinity());
  query.bestMatches.assign(n, nullptr);
  assert(shared_->built);
  if (portable)
    searchIndexPortable(*shared_, index_, query, leafBudget, n);
  else
    searchIndexFast(*shared_, index_, query, leafBudget, n);
}
