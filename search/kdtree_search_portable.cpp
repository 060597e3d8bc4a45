// The search's walk over the array of nodes with the portable distance
// kernels (KDTree::portableSearch), in a file of its own so that the fast
// walk keeps the compiler's inlining budget to itself.
#include "search/kdtree_search.h"

void kdtree::searchIndexPortable(const KDTree::Shared& sh, int start, keypoint& query,
                                 int leafBudget, int n) {
  searchIndex<PortableDistances>(sh, start, query, leafBudget, n);
}
