// The k-d tree build on several threads: subtrees below a split are built
// apart, each into its own array of nodes, and joined afterwards in preorder,
// so that the tree is the one the build on one thread makes, node for node.
// Also the split of a pass over the input into chunks on several threads.
// Not installed.
#ifndef TAVORIN_SEARCH_KDTREE_SUBTREES_H
#define TAVORIN_SEARCH_KDTREE_SUBTREES_H

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "search/KDTree.h"
#include "search/kdtree_internal.h"
#include "search/settings.h"

namespace kdtree __attribute__((visibility("hidden"))) {

// How many chunks of at least kMinChunkItems n items make for `threads`
// threads (at least 1); chunk c of them is items [n c / chunks, n (c + 1) / chunks).
inline size_t chunkCount(size_t n, int threads) {
  const size_t most = std::max<size_t>(1, n / kMinChunkItems);
  return std::min<size_t>(static_cast<size_t>(std::max(1, threads)), most);
}

// Calls work(c) for every c below count, each on a thread of its own (the
// calling one among them), and returns once every call returned; the first
// exception is rethrown then.
template <class Work>
void onThreads(size_t count, Work work) {
  if (count <= 1) {
    if (count == 1) work(size_t(0));
    return;
  }
  std::vector<std::exception_ptr> errors(count);
  auto run = [&](size_t c) {
    try {
      work(c);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  for (size_t c = 1; c < count; ++c) workers.emplace_back(run, c);
  run(0);
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// Calls work(begin, end) over the chunkCount(n, threads) chunks of n items,
// on as many threads.
template <class Work>
void inChunks(size_t n, int threads, Work work) {
  const size_t chunks = chunkCount(n, threads);
  onThreads(chunks, [&](size_t c) { work(n * c / chunks, n * (c + 1) / chunks); });
}

// Builds a tree with a builder per thread. A Builder provides:
//   Start                       what a subtree needs from its parent to be built
//   nodes, leafAxes             pointers to where build() appends the subtree
//   begin(Start&&, spawnRows, threads)
//                               prepares a subtree's build (the Start may be
//                               taken); its top node may use `threads`
//   build(first, n)             builds it and returns its height; when the
//                               subtree's top node splits and holds at least
//                               spawnRows entries, it appends that node only,
//                               sets `spawned`, `spawnBelow` (the left child's
//                               count) and `children` (their Starts) and returns
// Subtrees hold their nodes in their own numbering: a split node's `next`
// counts from the subtree's first node, a leaf's entries are the tree's.
template <class Builder>
class SubtreeBuild {
public:
  using Start = typename Builder::Start;

  // Builds the tree over entries [0, n) into shared.nodes and shared.leafAxes
  // (both empty) on `threads` threads, each with a builder that makeBuilder()
  // returns; the tree's height.
  template <class MakeBuilder>
  static int run(KDTree::Shared& shared, int n, Start&& start, int threads,
                 MakeBuilder makeBuilder) {
    SubtreeBuild build;
    build.threads_ = std::max(1, threads);
    build.spawnRows_ = std::max(kMinSpawnRows, n / (kSubtreesPerThread * std::max(1, threads)));
    build.units_.emplace_back();
    Unit& top = build.units_.back();
    top.first = 0;
    top.n = n;
    top.start = std::move(start);
    build.queue_.push_back(&top);
    std::vector<std::thread> workers;
    workers.reserve(threads > 1 ? threads - 1 : 0);
    auto work = [&build, &makeBuilder]() {
      Builder builder = makeBuilder();
      build.work(builder);
    };
    for (int t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& w : workers) w.join();
    if (build.error_) std::rethrow_exception(build.error_);
    size_t total = 0;
    for (const Unit& u : build.units_) total += u.nodes.size();
    shared.nodes.reserve(total);
    return build.join(top, shared.nodes, shared.leafAxes);
  }

private:
  struct Unit {
    int first = 0, n = 0;
    Start start;
    std::vector<KDTree::SearchNode> nodes;
    std::vector<std::pair<int, int>> leafAxes;
    int height = 0;
    int level = 0;         // splits into subtrees above it
    Unit* left = nullptr;  // where its top node split into subtrees of their own
    Unit* right = nullptr;
  };

  // Takes subtrees off the queue until none is left and none is being built.
  void work(Builder& builder) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ready_.wait(hold, [&] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) return;
      Unit* u = queue_.back();
      queue_.pop_back();
      ++busy_;
      hold.unlock();
      std::exception_ptr error;
      try {
        builder.nodes = &u->nodes;
        builder.leafAxes = &u->leafAxes;
        builder.spawned = false;
        // While few subtrees run, their top nodes share out the threads.
        const int share = std::max(1, threads_ >> std::min(u->level, 30));
        builder.begin(std::move(u->start), spawnRows_, share);
        u->height = builder.build(u->first, u->n);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      --busy_;
      if (error) {
        if (!error_) error_ = error;
        queue_.clear();
      } else if (builder.spawned && !error_) {
        // Both children at once: units_ is a deque, so earlier units stay put.
        units_.emplace_back();
        u->left = &units_.back();
        units_.emplace_back();
        u->right = &units_.back();
        u->left->level = u->right->level = u->level + 1;
        u->left->first = u->first;
        u->left->n = builder.spawnBelow;
        u->left->start = std::move(builder.children[0]);
        u->right->first = u->first + builder.spawnBelow;
        u->right->n = u->n - builder.spawnBelow;
        u->right->start = std::move(builder.children[1]);
        queue_.push_back(u->right);
        queue_.push_back(u->left);
      }
      ready_.notify_all();
    }
  }

  // Appends the unit's subtree to the tree's nodes in preorder, renumbered
  // from where it lands; its height.
  int join(Unit& u, std::vector<KDTree::SearchNode>& nodes,
           std::vector<std::pair<int, int>>& leafAxes) {
    if (u.left) {
      const size_t index = nodes.size();
      nodes.push_back(u.nodes[0]);
      const int leftHeight = join(*u.left, nodes, leafAxes);
      nodes[index].next = static_cast<int32_t>(nodes.size());
      const int rightHeight = join(*u.right, nodes, leafAxes);
      return 1 + std::max(leftHeight, rightHeight);
    }
    const int base = static_cast<int>(nodes.size());
    for (KDTree::SearchNode node : u.nodes) {
      if (!node.isLeaf()) node.next += base;
      nodes.push_back(node);
    }
    for (const std::pair<int, int>& a : u.leafAxes) leafAxes.emplace_back(a.first + base, a.second);
    std::vector<KDTree::SearchNode>().swap(u.nodes);
    std::vector<std::pair<int, int>>().swap(u.leafAxes);
    return u.height;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Unit> units_;
  std::vector<Unit*> queue_;
  int busy_ = 0;
  int spawnRows_ = 0;
  int threads_ = 1;
  std::exception_ptr error_;
};

}  // namespace kdtree

#endif
