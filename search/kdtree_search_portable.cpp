// The search's walk over the compact copy with the portable distance
// kernels (KDTree::portableSearch), in a file of its own so that the fast
// walk keeps the compiler's inlining budget to itself.
#include "search/kdtree_search.h"

void kdtree::searchIndexPortable(const KDTree::Shared& sh, keypoint& query, int leafBudget,
                                 int n) {
  searchIndex<PortableDistances>(sh, query, leafBudget, n);
}
