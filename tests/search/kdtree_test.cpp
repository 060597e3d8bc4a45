// The k-d tree's rules, case by case: how it builds (empty and tiny lists,
// ties, fallback axes, inseparable leaves, balance, makeLeaf, the statistics
// calls, nodes made on request), and its search against a brute-force scan,
// with the budget's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

keypoint* keypointWith(const std::vector<double>& desc) {
  keypoint* k = new keypoint();
  k->desc = desc;
  return k;
}

// Owns a set of keypoints for the length of a test.
struct KeypointSet {
  std::vector<keypoint*> keys;
  ~KeypointSet() { testutil::deleteAll(keys); }
};

// Descriptors with few distinct values per index, so distances tie often.
std::vector<double> coarseDescriptor(int levels) {
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::vector<double> d(128);
  for (double& v : d) v = level(testutil::rng());
  return d;
}

std::vector<double> bruteForceSqDists(keypoint& query, const std::vector<keypoint*>& keys) {
  std::vector<double> d;
  for (keypoint* k : keys) d.push_back(query.sqDist(*k));
  std::sort(d.begin(), d.end());
  return d;
}

// Every search result is a real stored keypoint at the reported distance, the
// distances ascend, no keypoint appears twice, and unfilled entries are +inf.
void expectConsistentResult(keypoint& query, int n, const std::vector<keypoint*>& keys) {
  ASSERT_EQ(query.bestSqDists.size(), static_cast<size_t>(n));
  ASSERT_EQ(query.bestMatches.size(), static_cast<size_t>(n));
  std::set<keypoint*> stored(keys.begin(), keys.end()), seen;
  for (int i = 0; i < n; ++i) {
    keypoint* m = query.bestMatches[i];
    if (m == nullptr) {
      EXPECT_EQ(query.bestSqDists[i], kInf) << "entry " << i;
      continue;
    }
    EXPECT_TRUE(stored.count(m)) << "entry " << i;
    EXPECT_TRUE(seen.insert(m).second) << "entry " << i << " repeats a keypoint";
    EXPECT_EQ(query.bestSqDists[i], query.sqDist(*m)) << "entry " << i;
    if (i > 0) {
      EXPECT_LE(query.bestSqDists[i - 1], query.bestSqDists[i]) << "entry " << i;
    }
  }
}

// Walks the tree and checks the invariants of every node.
void expectWellFormed(KDTree* node) {
  std::vector<keypoint*>& keys = *node->getKeypoints();
  if (node->isleaf()) {
    EXPECT_EQ(node->getHeight(), 0);
    EXPECT_EQ(node->getLeftChild(), nullptr);
    EXPECT_EQ(node->getRightChild(), nullptr);
    return;
  }
  KDTree* left = node->getLeftChild();
  KDTree* right = node->getRightChild();
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(node->getHeight(), 1 + std::max(left->getHeight(), right->getHeight()));
  const int a = node->getAxis();
  ASSERT_GE(a, 0);
  ASSERT_LT(a, 128);
  // The children split the node's list in input order by the median.
  std::vector<keypoint*> expectLeft, expectRight;
  for (keypoint* k : keys) (k->desc[a] < node->getMedian() ? expectLeft : expectRight).push_back(k);
  EXPECT_EQ(*left->getKeypoints(), expectLeft);
  EXPECT_EQ(*right->getKeypoints(), expectRight);
  // The median is the upper middle value of the axis.
  std::vector<double> column;
  for (keypoint* k : keys) column.push_back(k->desc[a]);
  std::sort(column.begin(), column.end());
  EXPECT_EQ(node->getMedian(), column[column.size() / 2]);
  expectWellFormed(left);
  expectWellFormed(right);
}

int countLeaves(KDTree* node) {
  if (node->isleaf()) return 1;
  return countLeaves(node->getLeftChild()) + countLeaves(node->getRightChild());
}

}  // namespace

TEST(KDTreeStructure, EmptyListGivesOneEmptyLeafWhoseSearchFindsNothing) {
  std::vector<keypoint*> none;
  KDTree tree(none);
  EXPECT_TRUE(tree.isleaf());
  EXPECT_EQ(tree.getHeight(), 0);
  EXPECT_TRUE(tree.getKeypoints()->empty());
  keypoint query;
  query.desc = testutil::randomDescriptor();
  query.bestSqDists = {1.0};  // replaced, not appended to
  tree.getBestNKeypointMatch(query, 20, 10);
  ASSERT_EQ(query.bestSqDists.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(query.bestSqDists[i], kInf);
    EXPECT_EQ(query.bestMatches[i], nullptr);
  }
}

TEST(KDTreeStructure, OneKeypointIsALeafFoundFirst) {
  KeypointSet set;
  set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  EXPECT_TRUE(tree.isleaf());
  EXPECT_EQ(tree.getHeight(), 0);
  keypoint query;
  query.desc = testutil::randomDescriptor();
  tree.getBestNKeypointMatch(query, 20, 3);
  EXPECT_EQ(query.bestMatches[0], set.keys[0]);
  EXPECT_EQ(query.bestSqDists[0], query.sqDist(*set.keys[0]));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(query.bestSqDists[i], kInf);
    EXPECT_EQ(query.bestMatches[i], nullptr);
  }
}

TEST(KDTreeStructure, TwoKeypointsDifferingOnOneIndexSplitThere) {
  KeypointSet set;
  std::vector<double> d(128, 0.25);
  d[5] = 0.75;
  set.keys.push_back(keypointWith(d));
  d[5] = 0.5;
  set.keys.push_back(keypointWith(d));
  KDTree tree(set.keys);
  ASSERT_FALSE(tree.isleaf());
  EXPECT_EQ(tree.getAxis(), 5);
  EXPECT_EQ(tree.getMedian(), 0.75);
  EXPECT_EQ(tree.getHeight(), 1);
  EXPECT_EQ(*tree.getLeftChild()->getKeypoints(), std::vector<keypoint*>{set.keys[1]});
  EXPECT_EQ(*tree.getRightChild()->getKeypoints(), std::vector<keypoint*>{set.keys[0]});
  EXPECT_DOUBLE_EQ(tree.getMean(5), 0.625);
  EXPECT_DOUBLE_EQ(tree.getVariance(5), 0.015625);
  EXPECT_EQ(tree.getVariance(4), 0.0);
  EXPECT_TRUE(std::isnan(tree.getVariance(128)));
  EXPECT_TRUE(std::isnan(tree.getMean(-1)));
}

TEST(KDTreeStructure, IdenticalDescriptorsStayTogetherInOneLeaf) {
  KeypointSet set;
  const std::vector<double> d = testutil::randomDescriptor();
  for (int i = 0; i < 3; ++i) set.keys.push_back(keypointWith(d));
  KDTree tree(set.keys);
  EXPECT_TRUE(tree.isleaf());
  EXPECT_EQ(*tree.getKeypoints(), set.keys);
  keypoint query;
  query.desc = d;
  tree.getBestNKeypointMatch(query, 20, 4);
  // Equal distances keep the order in which they were met.
  EXPECT_EQ(query.bestMatches, (std::vector<keypoint*>{set.keys[0], set.keys[1], set.keys[2], nullptr}));
  EXPECT_EQ(query.bestSqDists, (std::vector<double>{0.0, 0.0, 0.0, kInf}));
}

TEST(KDTreeStructure, EqualLargestVariancesChooseTheLowestIndex) {
  KeypointSet set;
  std::vector<double> a(128, 0.0), b(128, 0.0);
  b[9] = 1.0;
  b[3] = -1.0;
  b[70] = 1.0;
  set.keys.push_back(keypointWith(a));
  set.keys.push_back(keypointWith(b));
  KDTree tree(set.keys);
  EXPECT_EQ(tree.getAxis(), 3);
}

TEST(KDTreeStructure, AxisThatCannotSplitFallsBackToAnotherOne) {
  // Index 0 has the largest variance but two of three values are its
  // minimum, so nothing lands left of its median; index 1 separates.
  KeypointSet set;
  const double column0[3] = {0.0, 0.0, 10.0};
  const double column1[3] = {0.0, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    std::vector<double> d(128, 0.5);
    d[0] = column0[i];
    d[1] = column1[i];
    set.keys.push_back(keypointWith(d));
  }
  KDTree tree(set.keys);
  ASSERT_FALSE(tree.isleaf());
  EXPECT_EQ(tree.getAxis(), 1);
  EXPECT_EQ(tree.getMedian(), 1.0);
  EXPECT_EQ(*tree.getLeftChild()->getKeypoints(), std::vector<keypoint*>{set.keys[0]});
  expectWellFormed(&tree);
}

TEST(KDTreeStructure, RandomTreesAreWellFormedWithOneKeypointPerLeaf) {
  testutil::seed(7);
  for (int n : {2, 3, 17, 500}) {
    SCOPED_TRACE(n);
    KeypointSet set;
    for (int i = 0; i < n; ++i) set.keys.push_back(testutil::randomKeypoint());
    KDTree tree(set.keys);
    EXPECT_EQ(*tree.getKeypoints(), set.keys);
    expectWellFormed(&tree);
    EXPECT_EQ(countLeaves(&tree), n);
    // Upper-median splits keep the tree balanced.
    EXPECT_LE(tree.getHeight(), static_cast<int>(std::ceil(std::log2(n))) + 1);
  }
}

TEST(KDTreeStructure, CoarseDescriptorsWithDuplicatesStillBuildSoundly) {
  testutil::seed(11);
  KeypointSet set;
  for (int i = 0; i < 300; ++i) set.keys.push_back(keypointWith(coarseDescriptor(2)));
  for (int i = 0; i < 50; ++i) set.keys.push_back(keypointWith(set.keys[i]->desc));
  KDTree tree(set.keys);
  expectWellFormed(&tree);
}

TEST(KDTreeStructure, MakeLeafDropsTheChildren) {
  KeypointSet set;
  for (int i = 0; i < 8; ++i) set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  ASSERT_FALSE(tree.isleaf());
  tree.makeLeaf();
  EXPECT_TRUE(tree.isleaf());
  EXPECT_EQ(tree.getHeight(), 0);
  EXPECT_EQ(tree.getLeftChild(), nullptr);
  EXPECT_EQ(tree.getRightChild(), nullptr);
}

// A build makes no node objects below the root: they are made from the
// tree's array when first asked for, once, and go with makeLeaf; the
// footprint counts them and, for integer descriptors, the 8-bit rows.
TEST(KDTreeStructure, NodesBelowTheRootAreMadeOnFirstRequestOnly) {
  const int n = 200;
  for (KDTree::Build build : {&KDTree::fastBuild, &KDTree::doubleBuild}) {
    KeypointSet set;
    for (int i = 0; i < n; ++i) set.keys.push_back(keypointWith(coarseDescriptor(256)));
    KDTree tree(set.keys, build);
    const bool rows = build == &KDTree::fastBuild;
    ASSERT_FALSE(tree.isleaf());
    EXPECT_EQ(tree.leftChild, nullptr);
    const KDTree::Footprint before = tree.footprint();
    EXPECT_EQ(before.nodes, 0u);
    EXPECT_GE(before.nodeArray, (2 * n - 1) * 16u);
    EXPECT_GE(before.positions, n * sizeof(int));
    EXPECT_EQ(before.rows >= n * 128u, rows);
    EXPECT_EQ(before.rows == 0, !rows);

    std::vector<KDTree*> first;
    std::function<void(KDTree*, std::vector<KDTree*>&)> walk = [&](KDTree* node,
                                                                   std::vector<KDTree*>& seen) {
      seen.push_back(node);
      if (node->isleaf()) return;
      walk(node->getLeftChild(), seen);
      walk(node->getRightChild(), seen);
    };
    walk(&tree, first);
    EXPECT_EQ(countLeaves(&tree), n);
    EXPECT_EQ(tree.leftChild, tree.getLeftChild());
    const KDTree::Footprint after = tree.footprint();
    EXPECT_GE(after.nodes, (2 * n - 2) * sizeof(KDTree));
    std::vector<KDTree*> again;
    walk(&tree, again);
    EXPECT_EQ(again, first);

    tree.makeLeaf();
    EXPECT_EQ(tree.footprint().nodes, 0u);
  }
}

TEST(KDTreeStructure, ComputeMeansAppendsColumnsAndComputeVariancesPicksTheLargest) {
  KeypointSet set;
  std::vector<double> a(128, 1.0), b(128, 1.0);
  a[40] = 0.0;
  b[40] = 4.0;
  b[2] = 2.0;
  set.keys.push_back(keypointWith(a));
  set.keys.push_back(keypointWith(b));
  KDTree tree(set.keys);
  std::vector<std::vector<double>> columns;
  tree.computeMeans(columns);
  ASSERT_EQ(columns.size(), 128u);
  EXPECT_EQ(columns[40], (std::vector<double>{0.0, 4.0}));
  EXPECT_EQ(tree.getMean(40), 2.0);
  EXPECT_EQ(tree.getMean(2), 1.5);
  EXPECT_EQ(tree.computeVariances(), 40);
  EXPECT_EQ(tree.getVariance(40), 4.0);
  EXPECT_EQ(tree.getVariance(2), 0.25);
}

struct SearchCase {
  const char* name;
  int size;
  int levels;  // 0: uniform values; otherwise that many distinct values per index
  int duplicates;
  int n;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class KDTreeSearch : public ::testing::TestWithParam<SearchCase> {};

// With a budget of at least the number of leaves the search is exact, so it
// must agree with a scan of every keypoint, including on tied distances.
TEST_P(KDTreeSearch, UnlimitedBudgetAgreesWithBruteForce) {
  const SearchCase& c = GetParam();
  testutil::seed(1000 + c.size);
  KeypointSet set;
  for (int i = 0; i < c.size; ++i)
    set.keys.push_back(c.levels ? keypointWith(coarseDescriptor(c.levels)) : testutil::randomKeypoint());
  for (int i = 0; i < c.duplicates; ++i) set.keys.push_back(keypointWith(set.keys[i]->desc));
  KDTree tree(set.keys);
  const int budget = countLeaves(&tree);
  for (int q = 0; q < 40; ++q) {
    SCOPED_TRACE(q);
    keypoint query;
    // Half of the queries sit exactly on a stored descriptor.
    query.desc = q % 2 ? set.keys[q % set.keys.size()]->desc
                       : (c.levels ? coarseDescriptor(c.levels) : testutil::randomDescriptor());
    tree.getBestNKeypointMatch(query, budget, c.n);
    expectConsistentResult(query, c.n, set.keys);
    std::vector<double> truth = bruteForceSqDists(query, set.keys);
    truth.resize(std::max<size_t>(truth.size(), c.n), kInf);
    truth.resize(c.n);
    EXPECT_EQ(query.bestSqDists, truth);
  }
}

// With the budget the knowledge base uses the answer is approximate: still
// real keypoints at their distances, ascending, never better than the truth.
TEST_P(KDTreeSearch, BudgetOfTwentyGivesRealNeighboursInOrder) {
  const SearchCase& c = GetParam();
  testutil::seed(2000 + c.size);
  KeypointSet set;
  for (int i = 0; i < c.size; ++i)
    set.keys.push_back(c.levels ? keypointWith(coarseDescriptor(c.levels)) : testutil::randomKeypoint());
  for (int i = 0; i < c.duplicates; ++i) set.keys.push_back(keypointWith(set.keys[i]->desc));
  KDTree tree(set.keys);
  for (int q = 0; q < 40; ++q) {
    SCOPED_TRACE(q);
    keypoint query;
    query.desc = c.levels ? coarseDescriptor(c.levels) : testutil::randomDescriptor();
    tree.getBestNKeypointMatch(query, 20, c.n);
    expectConsistentResult(query, c.n, set.keys);
    std::vector<double> truth = bruteForceSqDists(query, set.keys);
    for (int i = 0; i < c.n && i < static_cast<int>(truth.size()); ++i) {
      EXPECT_GE(query.bestSqDists[i], truth[i]);
      // 21 leaves of one keypoint each reach at least min(n, 21) keypoints.
      if (i < 21) {
        EXPECT_NE(query.bestMatches[i], nullptr);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RandomDescriptors, KDTreeSearch,
    ::testing::Values(SearchCase{"Three", 3, 0, 0, 10}, SearchCase{"Small", 40, 0, 0, 10},
                      SearchCase{"Large", 3000, 0, 0, 10}, SearchCase{"NearestOnly", 1000, 0, 0, 1},
                      SearchCase{"TiedDistances", 800, 3, 0, 10},
                      SearchCase{"Duplicates", 400, 0, 100, 10}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST(KDTreeSearchEdges, ThreeKeypointsWithTenWantedGiveThreeThenEmpties) {
  KeypointSet set;
  for (int i = 0; i < 3; ++i) set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  keypoint query;
  query.desc = testutil::randomDescriptor();
  tree.getBestNKeypointMatch(query, 20, 10);
  expectConsistentResult(query, 10, set.keys);
  std::vector<double> truth = bruteForceSqDists(query, set.keys);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query.bestSqDists[i], truth[i]);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(query.bestMatches[i], nullptr);
}

TEST(KDTreeSearchEdges, ZeroWantedGivesEmptyResults) {
  KeypointSet set;
  for (int i = 0; i < 5; ++i) set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  keypoint query;
  query.desc = testutil::randomDescriptor();
  query.bestSqDists = {1.0, 2.0};
  query.bestMatches = {nullptr, nullptr};
  tree.getBestNKeypointMatch(query, 20, 0);
  EXPECT_TRUE(query.bestSqDists.empty());
  EXPECT_TRUE(query.bestMatches.empty());
}

TEST(KDTreeSearchEdges, SearchDoesNotChangeTheTree) {
  testutil::seed(3);
  KeypointSet set;
  for (int i = 0; i < 200; ++i) set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  keypoint query;
  query.desc = testutil::randomDescriptor();
  tree.getBestNKeypointMatch(query, 20, 10);
  const std::vector<double> first = query.bestSqDists;
  tree.getBestNKeypointMatch(query, 20, 10);
  EXPECT_EQ(query.bestSqDists, first);
  expectWellFormed(&tree);
}

TEST(NodeSqDistPair, DefaultAndChildEntries) {
  nodeSqDistPair root;
  EXPECT_EQ(root.node, nullptr);
  EXPECT_EQ(root.sqDist, kInf);
  EXPECT_EQ(root.offsets, std::vector<double>(128, 0.0));
  root.sqDist = 2.0;
  root.offsets[7] = 1.5;
  std::vector<keypoint*> none;
  KDTree tree(none);
  nodeSqDistPair child(&tree, root);
  EXPECT_EQ(child.node, &tree);
  EXPECT_EQ(child.sqDist, 2.0);
  EXPECT_EQ(child.offsets, root.offsets);
  // Reversed order: the smaller bound is the greater entry.
  EXPECT_TRUE(nodeSqDistPair() < child);
  EXPECT_FALSE(child < nodeSqDistPair());
}

TEST(AxisVarPair, OrdersByVarianceOnly) {
  axisVarPair low{9, 0.5}, high{1, 2.0};
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  axisVarPair same{3, 0.5};
  EXPECT_FALSE(low < same);
  EXPECT_FALSE(same < low);
}

TEST(KDTreeSearchEdges, BudgetCountsLeavesAfterTheFirst) {
  // One keypoint per leaf and fewer results than wanted, so no bound can stop
  // the search early: it reads exactly budget + 1 leaves.
  testutil::seed(4);
  KeypointSet set;
  for (int i = 0; i < 100; ++i) set.keys.push_back(testutil::randomKeypoint());
  KDTree tree(set.keys);
  ASSERT_EQ(countLeaves(&tree), 100);
  for (int budget : {0, 1, 5, 20}) {
    keypoint query;
    query.desc = testutil::randomDescriptor();
    tree.getBestNKeypointMatch(query, budget, 30);
    int found = 0;
    for (keypoint* m : query.bestMatches) found += m != nullptr;
    EXPECT_EQ(found, budget + 1) << "budget " << budget;
  }
}

TEST(KDTreeSearchEdges, RepeatedSplitsOnOneIndexKeepTheBoundTight) {
  // Every split is on index 0, so the queue bounds of deeper cells replace
  // the offset on that index rather than add to it; an overestimated bound
  // would prune true neighbours.
  KeypointSet set;
  for (int i = 0; i < 64; ++i) {
    std::vector<double> d(128, 0.0);
    d[0] = i;
    set.keys.push_back(keypointWith(d));
  }
  KDTree tree(set.keys);
  for (double at : {0.2, 10.5, 31.7, 32.0, 47.4, 63.9}) {
    SCOPED_TRACE(at);
    keypoint query;
    query.desc.assign(128, 0.0);
    query.desc[0] = at;
    tree.getBestNKeypointMatch(query, 64, 10);
    std::vector<double> truth = bruteForceSqDists(query, set.keys);
    truth.resize(10);
    EXPECT_EQ(query.bestSqDists, truth);
  }
}
