// Every way of searching a k-d tree (the fast search, the same with the
// portable distance kernels, each from several threads at once, and the
// plain search from several threads) against the library's plain search on
// one thread: the same neighbours, distances, order and ties, bit for bit, on
// every path the search takes (8-bit rows for integer stores and queries,
// doubles otherwise, subtrees, trees changed by makeLeaf) and over trees from
// every build. Also: searches and first reads of a fresh tree's lists from
// many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

namespace {

struct SearchVersion {
  const char* name;
  KDTree::Search search;
  int threads;  // the queries are dealt out among this many
};

const SearchVersion kVersions[] = {
    {"fast", &KDTree::getBestNKeypointMatch, 1},
    {"portable", &KDTree::portableSearch, 1},
    {"fast on 4 threads", &KDTree::getBestNKeypointMatch, 4},
    {"portable on 4 threads", &KDTree::portableSearch, 4},
    {"plain on 4 threads", &KDTree::referenceSearch, 4},
};

// Leaf budgets and neighbour counts every query is searched with: the
// knowledge base's, a nearest-only one, a wide one, a first-leaf-only one.
const int kBudgets[][2] = {{20, 10}, {3, 1}, {200, 25}, {0, 4}};
const int kBudgetCount = sizeof kBudgets / sizeof kBudgets[0];

struct Answer {
  std::vector<double> sqDists;
  std::vector<keypoint*> matches;
};

// Every query at every budget, queries dealt out among `threads` threads
// (query i to thread i % threads; each query on one thread only).
std::vector<Answer> searchAll(KDTree* node, KDTree::Search search, int threads,
                              const std::vector<keypoint*>& queries) {
  std::vector<Answer> answers(queries.size() * kBudgetCount);
  auto work = [&](int t) {
    for (size_t i = t; i < queries.size(); i += threads) {
      keypoint& q = *queries[i];
      for (int b = 0; b < kBudgetCount; ++b) {
        (node->*search)(q, kBudgets[b][0], kBudgets[b][1]);
        answers[i * kBudgetCount + b] = Answer{q.bestSqDists, q.bestMatches};
      }
    }
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(work, t);
  work(0);
  for (std::thread& w : workers) w.join();
  return answers;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameAnswers(const std::vector<Answer>& got, const std::vector<Answer>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i / kBudgetCount) + ", budget " +
                 std::to_string(kBudgets[i % kBudgetCount][0]) + " n " +
                 std::to_string(kBudgets[i % kBudgetCount][1]));
    ASSERT_EQ(got[i].sqDists.size(), want[i].sqDists.size());
    ASSERT_EQ(got[i].matches, want[i].matches);
    for (size_t j = 0; j < got[i].sqDists.size(); ++j)
      ASSERT_TRUE(sameBits(got[i].sqDists[j], want[i].sqDists[j]))
          << "rank " << j << ": " << got[i].sqDists[j] << " vs " << want[i].sqDists[j];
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
  ~Store() { testutil::deleteAll(keys); }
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
  ~Queries() { testutil::deleteAll(keys); }
};

// Where in the tree the search starts.
enum class Start { root, subtree, afterMakeLeaf };

struct SearchCase {
  const char* name;
  size_t length;
  bool oneFraction;
  KDTree::Build build;
  Start start;
  int buildThreads = 1;  // the threads the build may use
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class KDTreeSearchVersions : public ::testing::TestWithParam<SearchCase> {};

TEST_P(KDTreeSearchVersions, EverySearchEqualsThePlainOne) {
  const SearchCase& c = GetParam();
  Store store(11, 600, c.length, c.oneFraction);
  Queries queries(store, 12, 120);
  KDTree tree(store.keys, c.build, c.buildThreads);
  ASSERT_FALSE(tree.isleaf());
  KDTree* node = &tree;
  if (c.start == Start::subtree) node = tree.getLeftChild()->getRightChild();
  if (c.start == Start::afterMakeLeaf) {
    ASSERT_FALSE(tree.getRightChild()->isleaf());
    tree.getRightChild()->makeLeaf();
  }
  const std::vector<Answer> want = searchAll(node, &KDTree::referenceSearch, 1, queries.keys);
  for (const SearchVersion& v : kVersions) {
    SCOPED_TRACE(v.name);
    expectSameAnswers(searchAll(node, v.search, v.threads, queries.keys), want);
    if (HasFatalFailure()) return;
  }
}

const SearchCase kSearchCases[] = {
    {"integers_8bit_rows", 128, false, &KDTree::fastBuild, Start::root},
    {"one_fractional_stored_value", 128, true, &KDTree::fastBuild, Start::root},
    {"longer_descriptors", 130, false, &KDTree::fastBuild, Start::root},
    {"integers_double_build", 128, false, &KDTree::doubleBuild, Start::root},
    {"integers_plain_build", 128, false, &KDTree::referenceBuild, Start::root},
    {"subtree", 128, false, &KDTree::fastBuild, Start::subtree},
    {"subtree_fractional", 128, true, &KDTree::fastBuild, Start::subtree},
    {"subtree_longer", 130, false, &KDTree::fastBuild, Start::subtree},
    {"after_make_leaf", 128, false, &KDTree::fastBuild, Start::afterMakeLeaf},
    // Built on several threads: the 8-bit rows and the positions that
    // subtrees built apart wrote into the shared arrays.
    {"integers_8bit_rows_3_threads", 128, false, &KDTree::fastBuild, Start::root, 3},
    {"fractional_3_threads", 128, true, &KDTree::fastBuild, Start::root, 3},
    {"subtree_4_threads", 128, false, &KDTree::fastBuild, Start::subtree, 4},
    {"after_make_leaf_2_threads", 128, false, &KDTree::fastBuild, Start::afterMakeLeaf, 2},
};

INSTANTIATE_TEST_SUITE_P(Trees, KDTreeSearchVersions, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                           return std::string(info.param.name);
                         });

// A fresh tree whose lists nobody has read yet: eight threads search it, the
// fast way and the plain one (which reads leaf lists), while walking every
// node's list and statistics, each first read filling a list. Every answer
// and every list equals those of an identical tree on one thread.
TEST(KDTreeSearchThreads, SearchesAndFirstReadsOfListsShareATree) {
  for (bool fraction : {false, true}) {
    SCOPED_TRACE(fraction ? "doubles" : "8-bit rows");
    Store store(31, 3000, 128, fraction);
    Queries queries(store, 32, 400);
    KDTree quiet(store.keys);
    const std::vector<Answer> want = searchAll(&quiet, &KDTree::referenceSearch, 1, queries.keys);

    KDTree shared(store.keys);
    const int kThreads = 8;
    std::vector<std::vector<keypoint*>> copies(kThreads);  // each thread its own queries
    std::vector<std::vector<Answer>> got(kThreads);
    std::vector<double> readings(kThreads);  // what each walk read, summed
    auto walk = [](KDTree* node, double& sum, auto& self) -> void {
      sum += node->getKeypoints()->size() + (node->isleaf() ? 0.0 : node->getMean(node->getAxis()));
      if (node->isleaf()) return;
      self(node->getLeftChild(), sum, self);
      self(node->getRightChild(), sum, self);
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      for (keypoint* q : queries.keys) copies[t].push_back(new keypoint(*q));
      workers.emplace_back([&, t] {
        if (t % 2) walk(&shared, readings[t], walk);
        const KDTree::Search search =
            t % 4 < 2 ? &KDTree::getBestNKeypointMatch : &KDTree::referenceSearch;
        got[t] = searchAll(&shared, search, 1, copies[t]);
        if (t % 2 == 0) walk(&shared, readings[t], walk);
      });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      testutil::deleteAll(copies[t]);
      expectSameAnswers(got[t], want);
      EXPECT_EQ(readings[t], readings[0]);
    }
    // The lists the threads filled are the quiet tree's.
    std::vector<KDTree*> a{&shared}, b{&quiet};
    while (!a.empty()) {
      KDTree* x = a.back();
      KDTree* y = b.back();
      a.pop_back();
      b.pop_back();
      ASSERT_EQ(*x->getKeypoints(), *y->getKeypoints());
      if (x->isleaf()) continue;
      a.push_back(x->getLeftChild());
      a.push_back(x->getRightChild());
      b.push_back(y->getLeftChild());
      b.push_back(y->getRightChild());
    }
  }
}

}  // namespace
