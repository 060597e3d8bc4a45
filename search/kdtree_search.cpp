// Best-bin-first search of a built k-d tree: the compact copy of the tree it
// reads, the choice of walk, the walk over the nodes themselves, and the walk
// over the copy with the fast distance kernels (kdtree_search.h). The plain
// search it must equal is in kdtree_reference.cpp.
#include <limits>

#include "search/kdtree_search.h"

using namespace kdtree;

SearchScratch& kdtree::searchScratch(size_t axes) {
  static thread_local SearchScratch scratch;
  return scratch.prepare(axes);
}

void kdtree::searchIndexFast(const KDTree::Shared& sh, keypoint& query, int leafBudget, int n) {
  searchIndex<FastDistances>(sh, query, leafBudget, n);
}

// Copies the built structure into one array in preorder, 16 bytes a node:
// the search touches a node's axis, median and children only, and the tree's
// own nodes are large and scattered. Keeps the 8-bit rows, if any.
void KDTree::makeSearchIndex(std::vector<unsigned char> inputRows) {
  Shared& s = *shared_;
  s.nodes.clear();
  s.leafStart.clear();
  // Every split leaves both sides non-empty: at most 2n - 1 nodes, n leaves.
  s.nodes.reserve(count_ > 0 ? 2 * static_cast<size_t>(count_) - 1 : 1);
  s.leafStart.reserve(static_cast<size_t>(count_) + 2);
  int cursor = first_;
  flatten(s.nodes, s.leafStart, cursor);
  assert(cursor == first_ + count_);
  s.leafStart.push_back(cursor);
  // Kept in input order: putting them into leaf order would cost a scattered
  // pass over all of them at every rebuild.
  assert(inputRows.empty() || inputRows.size() == s.keys.size() * kDescriptorLength);
  s.searchRows = std::move(inputRows);
  s.indexed = true;
}

int KDTree::flatten(std::vector<SearchNode>& nodes, std::vector<int>& leafStart, int& cursor) {
  const int index = static_cast<int>(nodes.size());
  nodes.push_back(SearchNode{0.0, -1, 0});
  if (leaf) {
    // Leaves in preorder cover the shared array in turn.
    assert(first_ == cursor);
    cursor = first_ + count_;
    nodes[index].next = static_cast<int32_t>(leafStart.size());
    leafStart.push_back(first_);
    return index;
  }
  leftChild->flatten(nodes, leafStart, cursor);
  const int right = rightChild->flatten(nodes, leafStart, cursor);
  nodes[index] = SearchNode{median, axis, right};
  return index;
}

void KDTree::getBestNKeypointMatch(keypoint& query, int leafBudget, int n) {
  search(query, leafBudget, n, false);
}

void KDTree::portableSearch(keypoint& query, int leafBudget, int n) {
  search(query, leafBudget, n, true);
}

void KDTree::search(keypoint& query, int leafBudget, int n, bool portable) {
  if (n < 1) {
    query.bestSqDists.clear();
    query.bestMatches.clear();
    return;
  }
  query.bestSqDists.assign(n, std::numeric_limits<double>::infinity());
  query.bestMatches.assign(n, nullptr);
  // Only the root knows its place in the search's array.
  if (!ownsShared_ || !shared_->indexed)
    searchNodes(query, leafBudget, n);
  else if (portable)
    searchIndexPortable(*shared_, query, leafBudget, n);
  else
    searchIndexFast(*shared_, query, leafBudget, n);
}

// Best-bin-first over the nodes themselves: for a subtree, or a tree whose
// nodes changed after building.
void KDTree::searchNodes(keypoint& query, int leafBudget, int n) {
  double* const best = query.bestSqDists.data();
  keypoint** const matches = query.bestMatches.data();
  SearchScratch& s = searchScratch(std::max<size_t>(kDescriptorLength, query.desc.size()));
  PQueue<SearchEntry<KDTree*>>& queue = s.nodeQueue;
  queue.heap.clear();
  std::vector<OffsetLink>& links = s.links;
  const double* const offsets = s.offsets.data();
  const unsigned* const stamps = s.stamps.data();

  queue.push(SearchEntry<KDTree*>{this, -1, 0.0});
  int counted = 0;
  bool firstLeaf = true;
  while (true) {
    const SearchEntry<KDTree*> entry = queue.pop();
    if (entry.sqDist > best[n - 1]) break;
    const unsigned epoch = s.spread(entry.link);

    KDTree* t = entry.node;
    while (!t->leaf) {
      const int a = t->axis;
      assert(a >= 0 && a < static_cast<int>(query.desc.size()));
      const double v = query.desc[a];
      const double u = std::fabs(v - t->median);
      KDTree* nearChild = t->median > v ? t->leftChild : t->rightChild;
      KDTree* farChild = nearChild == t->leftChild ? t->rightChild : t->leftChild;
      const double offset = stamps[a] == epoch ? offsets[a] : 0.0;
      links.emplace_back(u, a, entry.link);
      queue.push(SearchEntry<KDTree*>{farChild, static_cast<int>(links.size()) - 1,
                                      entry.sqDist - offset * offset + u * u});
      t = nearChild;
    }

    keypoint* const* leafKeys = t->shared_->keys.data() + t->first_;
    for (int i = 0; i < t->count_; ++i)
      fileCandidate(best, matches, n, query.sqDist(*leafKeys[i]), leafKeys[i]);

    if (!firstLeaf) ++counted;
    firstLeaf = false;
    if (counted >= leafBudget || queue.empty()) break;
  }
}
