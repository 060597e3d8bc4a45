// The search's walk over the array of nodes of a tree, as a template over
// the distance kernels, with its queue entries, per-thread scratch space and
// the filing of a candidate. Each kernel set's walk is compiled in a file of its own
// (kdtree_search.cpp, kdtree_search_portable.cpp): two copies in one would
// exceed the compiler's inlining budget and leave hot calls out of line.
// Not installed.
#ifndef TAVORIN_SEARCH_KDTREE_SEARCH_H
#define TAVORIN_SEARCH_KDTREE_SEARCH_H

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "search/KDTree.h"
#include "search/PQueue.h"
#include "search/kdtree_distance.h"
#include "search/kdtree_internal.h"
#include "search/kdtree_kernels.h"
#include "search/settings.h"

namespace kdtree __attribute__((visibility("hidden"))) {

// The search keeps each queue entry's per-axis offsets as a chain of changes:
// an entry differs from the one it was made from on one axis only, so a link
// (axis, offset) to the parent's chain describes it, where a full copy would
// cost 128 values per push.
struct OffsetLink {
  double offset;
  int axis;
  int parent;  // index of the previous link, -1 at the root
  OffsetLink(double offset, int axis, int parent) : offset(offset), axis(axis), parent(parent) {}
};

// A queue entry: a subtree (its place in the array of nodes) and the lower
// bound of its squared distance.
struct SearchEntry {
  int node;
  int link;  // newest link of the entry's chain
  double sqDist;
  // Reversed, like nodeSqDistPair: the heap yields the smallest bound first.
  bool operator<(const SearchEntry& other) const { return sqDist > other.sqDist; }
};

// Scratch space reused across the queries of a thread, found once per query.
struct SearchScratch {
  PQueue<SearchEntry> indexQueue;
  std::vector<OffsetLink> links;
  std::vector<double> offsets;
  std::vector<unsigned> stamps;
  std::vector<double> distances;  // of a batch of leaves' keypoints
  unsigned epoch = 0;
  alignas(16) unsigned char query[kDescriptorLength];

  SearchScratch& prepare(size_t axes) {
    links.clear();
    if (offsets.size() < axes) {
      offsets.resize(axes);
      stamps.resize(axes, 0);
    }
    return *this;
  }

  // Spreads the offsets of the chain ending at `link` out: an axis counts
  // when its stamp is the returned epoch's, and the newest link of an axis
  // wins.
  unsigned spread(int link) {
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0u);
      epoch = 1;
    }
    for (int l = link; l >= 0; l = links[l].parent) {
      const OffsetLink& entry = links[l];
      if (stamps[entry.axis] != epoch) {
        stamps[entry.axis] = epoch;
        offsets[entry.axis] = entry.offset;
      }
    }
    return epoch;
  }
};

// This thread's scratch space, ready for queries of `axes` descriptor values.
SearchScratch& searchScratch(size_t axes);

// Files one candidate into the n best (ascending; an equal distance goes
// after those already there), as inserting before the first greater one.
inline void fileCandidate(double* best, keypoint** matches, int n, double d, keypoint* p) {
  if (!(best[n - 1] > d)) return;  // no position takes it
  int j = n - 1;
  while (j > 0 && best[j - 1] > d) {
    best[j] = best[j - 1];
    matches[j] = matches[j - 1];
    --j;
  }
  best[j] = d;
  matches[j] = p;
}

// Asks for a row of kDescriptorLength bytes.
inline void prefetchRow(const unsigned char* row) {
  for (int offset = 0; offset < kDescriptorLength; offset += kCacheLine)
    __builtin_prefetch(row + offset);
}

// Best-bin-first over the array of nodes of the tree `sh`, from the subtree
// at node `start`, distances by the kernel set D. The same pushes and pops in
// the same order, with the same comparisons, as the plain search over the
// node objects: the same answer.
template <class D>
void searchIndex(const KDTree::Shared& sh, int start, keypoint& query, int leafBudget, int n) {
  double* const best = query.bestSqDists.data();
  keypoint** const matches = query.bestMatches.data();
  const KDTree::SearchNode* const nodes = sh.nodes.data();
  keypoint* const* const input = sh.input->data();
  const int* const position = sh.position.data();
  SearchScratch& s = searchScratch(std::max<size_t>(kDescriptorLength, query.desc.size()));
  PQueue<SearchEntry>& queue = s.indexQueue;
  queue.heap.clear();
  std::vector<OffsetLink>& links = s.links;
  const double* const offsets = s.offsets.data();
  const unsigned* const stamps = s.stamps.data();
  const double* const q = query.desc.data();

  // Integer stores and queries compare their 8-bit copies (same distances).
  const unsigned char* const rows =
      !sh.rows || query.desc.size() < static_cast<size_t>(kDescriptorLength) ||
              !compactRow(q, kDescriptorLength, s.query)
          ? nullptr
          : sh.rows.get();

  // Leaves are taken in batches: which leaf comes next never depends on the
  // distances found so far, only whether the search stops there does (an
  // entry whose bound exceeds the n-th best distance ends it). So a batch of
  // leaves is found first, their distances computed side by side (several
  // independent sums at once instead of one chain after another), and then
  // filed in order, stopping where the one-by-one search would have stopped;
  // anything a batch did past that point only touched the queue, which the
  // search then drops.
  double bound[kBatchLeaves];
  int first[kBatchLeaves], end[kBatchLeaves];
  std::vector<double>& distance = s.distances;
  queue.push(SearchEntry{start, -1, 0.0});
  int counted = 0;
  bool firstLeaf = true, more = true;
  while (more) {
    int m = 0;
    size_t candidates = 0;
    while (true) {
      const SearchEntry entry = queue.pop();
      // The first of a batch sees every distance filed so far.
      if (m == 0 && entry.sqDist > best[n - 1]) return;
      // The next entry is often a leaf: in a large store its rows are far
      // off, so ask for them while this entry is worked on.
      if (rows && !queue.empty()) {
        const KDTree::SearchNode& next = nodes[queue.heap[0].node];
        if (next.isLeaf()) prefetchRow(rows + static_cast<size_t>(next.next) * kDescriptorLength);
      }
      const unsigned epoch = s.spread(entry.link);

      int t = entry.node;
      while (!nodes[t].isLeaf()) {
        const KDTree::SearchNode& node = nodes[t];
        const int a = node.axis;
        assert(a < static_cast<int>(query.desc.size()));
        const double v = q[a];
        const double u = std::fabs(v - node.median);
        const bool left = node.median > v;
        const int nearChild = left ? t + 1 : node.next;
        const int farChild = left ? node.next : t + 1;
        const double offset = stamps[a] == epoch ? offsets[a] : 0.0;
        // In a large tree the far child is far off in the array; fetch it
        // now in case it is popped later.
        __builtin_prefetch(nodes + farChild);
        links.emplace_back(u, a, entry.link);
        queue.push(SearchEntry{farChild, static_cast<int>(links.size()) - 1,
                                    entry.sqDist - offset * offset + u * u});
        t = nearChild;
      }
      bound[m] = entry.sqDist;
      first[m] = nodes[t].next;
      end[m] = nodes[t].next + nodes[t].count();
      candidates += static_cast<size_t>(end[m] - first[m]);
      ++m;

      if (!firstLeaf) ++counted;
      firstLeaf = false;
      if (counted >= leafBudget || queue.empty()) {
        more = false;
        break;
      }
      if (m == kBatchLeaves) break;
    }

    if (distance.size() < candidates) distance.resize(candidates);
    double* d = distance.data();
    if (rows) {
      for (int j = 0; j < m; ++j) {
        for (int i = first[j]; i < end[j]; ++i)
          *d++ = static_cast<double>(
              D::rows(s.query, rows + static_cast<size_t>(i) * kDescriptorLength));
      }
    } else {
      const double* group[kSqDistGroup];
      int grouped = 0;
      for (int j = 0; j < m; ++j) {
        for (int i = first[j]; i < end[j]; ++i) {
          group[grouped++] = input[position[i]]->desc.data();
          if (grouped == kSqDistGroup) {
            sqDistFour(q, group, d);
            d += kSqDistGroup;
            grouped = 0;
          }
        }
      }
      for (int g = 0; g < grouped; ++g) *d++ = sqDistOne(q, group[g]);
    }

    d = distance.data();
    for (int j = 0; j < m; ++j) {
      if (j > 0 && bound[j] > best[n - 1]) return;  // where the search stops
      for (int i = first[j]; i < end[j]; ++i)
        fileCandidate(best, matches, n, *d++, input[position[i]]);
    }
  }
}

// The walk over the array with the fast and the portable kernels.
void searchIndexFast(const KDTree::Shared& sh, int start, keypoint& query, int leafBudget, int n);
void searchIndexPortable(const KDTree::Shared& sh, int start, keypoint& query, int leafBudget,
                         int n);

}  // namespace kdtree

#endif
