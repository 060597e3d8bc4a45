// The search against a plain best-bin-first over the tree's nodes (every
// queue entry with its own copy of the offsets, distances from
// keypoint::sqDist, the n best kept by inserting before the first greater
// one): the same neighbours, distances, order and ties on every path the
// search takes (8-bit rows for integer stores and queries, doubles otherwise,
// subtrees and trees changed by makeLeaf).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "search/KDTree.h"
#include "search/PQueue.h"

namespace {

struct RefEntry {
  KDTree* node;
  double sqDist;
  std::vector<double> offsets;
  bool operator<(const RefEntry& other) const { return sqDist > other.sqDist; }
};

void referenceSearch(KDTree* root, keypoint& query, int leafBudget, int n,
                     std::vector<double>& best, std::vector<keypoint*>& matches) {
  best.assign(n, std::numeric_limits<double>::infinity());
  matches.assign(n, nullptr);
  PQueue<RefEntry> queue;
  queue.push(RefEntry{root, 0.0, std::vector<double>(query.desc.size(), 0.0)});
  int counted = 0;
  bool firstLeaf = true;
  while (true) {
    RefEntry entry = queue.pop();
    if (entry.sqDist > best[n - 1]) break;
    KDTree* t = entry.node;
    while (!t->isleaf()) {
      const int a = t->getAxis();
      const double q = query.desc[a];
      const double u = std::fabs(q - t->getMedian());
      KDTree* nearChild = t->getMedian() > q ? t->getLeftChild() : t->getRightChild();
      KDTree* farChild = nearChild == t->getLeftChild() ? t->getRightChild() : t->getLeftChild();
      RefEntry far{farChild, entry.sqDist - entry.offsets[a] * entry.offsets[a] + u * u,
                   entry.offsets};
      far.offsets[a] = u;
      queue.push(far);
      t = nearChild;
    }
    for (keypoint* p : *t->getKeypoints()) {
      const double d = query.sqDist(*p);
      for (int j = 0; j < n; ++j) {
        if (best[j] > d) {
          best.insert(best.begin() + j, d);
          matches.insert(matches.begin() + j, p);
          best.pop_back();
          matches.pop_back();
          break;
        }
      }
    }
    if (!firstLeaf) ++counted;
    firstLeaf = false;
    if (counted >= leafBudget || queue.empty()) break;
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares the tree's search with the reference over the given queries at a
// few budgets; `root` is where the reference starts (the searched node).
void expectSameAnswers(KDTree* node, const std::vector<keypoint*>& queries) {
  const int budgets[][2] = {{20, 10}, {3, 1}, {200, 25}, {0, 4}};
  std::vector<double> best;
  std::vector<keypoint*> matches;
  for (keypoint* q : queries) {
    for (const auto& bn : budgets) {
      referenceSearch(node, *q, bn[0], bn[1], best, matches);
      node->getBestNKeypointMatch(*q, bn[0], bn[1]);
      ASSERT_EQ(q->bestSqDists.size(), best.size());
      ASSERT_EQ(q->bestMatches.size(), matches.size());
      for (size_t j = 0; j < best.size(); ++j) {
        ASSERT_TRUE(sameBits(q->bestSqDists[j], best[j]))
            << "budget " << bn[0] << " n " << bn[1] << " rank " << j << ": "
            << q->bestSqDists[j] << " vs " << best[j];
        ASSERT_EQ(q->bestMatches[j], matches[j]) << "rank " << j;
      }
    }
  }
}

// Stored descriptors: engine-like integers 0 to 255 (many zeros, so equal
// bounds and distances abound), optionally one of them made fractional, or
// longer than 128 values.
struct Store {
  std::vector<keypoint*> keys;
  Store(unsigned seed, int count, size_t length, bool oneFraction) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      keypoint* k = new keypoint(i);
      k->desc.resize(length);
      for (double& v : k->desc) v = rng() % 3 ? static_cast<double>(rng() % 6) * 51 : 0.0;
      keys.push_back(k);
    }
    for (int i = 0; i < count / 10; ++i) {  // duplicates give leaves of several keypoints
      keypoint* k = new keypoint(count + i);
      k->desc = keys[rng() % count]->desc;
      keys.push_back(k);
    }
    if (oneFraction) keys[count / 2]->desc[7] += 0.5;
  }
  ~Store() {
    for (keypoint* k : keys) delete k;
  }
};

// Queries: integer ones (stored descriptors moved by a few integer steps,
// clamped to 0..255, and random integers), fractional ones, one with -0.
struct Queries {
  std::vector<keypoint*> keys;
  Queries(const Store& store, unsigned seed, int count) {
    std::mt19937 rng(seed);
    const size_t length = store.keys[0]->desc.size();
    for (int i = 0; i < count; ++i) {
      keypoint* q = new keypoint(-1);
      switch (i % 4) {
        case 0:
        case 1:
          q->desc = store.keys[rng() % store.keys.size()]->desc;
          for (int j = 0; j < 8; ++j) {
            double& v = q->desc[rng() % 128];
            v = std::min(255.0, std::max(0.0, v + static_cast<int>(rng() % 101) - 50));
          }
          break;
        case 2:
          q->desc.resize(length);
          for (double& v : q->desc) v = rng() % 256;
          break;
        default:
          q->desc = store.keys[rng() % store.keys.size()]->desc;
          q->desc[rng() % 128] += 0.25;
          break;
      }
      keys.push_back(q);
    }
    keypoint* negativeZero = new keypoint(-1);
    negativeZero->desc = store.keys[0]->desc;
    for (double& v : negativeZero->desc)
      if (v == 0.0) v = -0.0;
    keys.push_back(negativeZero);
  }
  ~Queries() {
    for (keypoint* k : keys) delete k;
  }
};

TEST(KDTreeSearch, EqualsThePlainSearchOnEveryPath) {
  struct Case {
    const char* name;
    size_t length;
    bool oneFraction;
  };
  const Case cases[] = {
      {"integers, 8-bit rows", 128, false},
      {"one fractional stored value", 128, true},
      {"longer descriptors", 130, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(11, 600, c.length, c.oneFraction);
    Queries queries(store, 12, 120);
    KDTree tree(store.keys);
    ASSERT_FALSE(tree.isleaf());
    expectSameAnswers(&tree, queries.keys);
    // A subtree searched on its own.
    expectSameAnswers(tree.getLeftChild()->getRightChild(), queries.keys);
  }
}

TEST(KDTreeSearch, FollowsTheTreeAfterMakeLeaf) {
  Store store(21, 400, 128, false);
  Queries queries(store, 22, 60);
  KDTree tree(store.keys);
  ASSERT_FALSE(tree.getRightChild()->isleaf());
  tree.getRightChild()->makeLeaf();
  expectSameAnswers(&tree, queries.keys);
}

}  // namespace
