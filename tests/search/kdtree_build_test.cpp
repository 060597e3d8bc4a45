// Every way of building a k-d tree (the fast build, 8-bit where it can, also
// several at once, and each build on 1, 2 or several threads of its own; the
// fast build over doubles only) against the
// library's plain build, node by node and bit for bit: structure, lists,
// axes, medians, means and variances. The data sets aim at what the fast
// paths must get exactly right: equal and nearly equal variances, few
// distinct values, fallback axes, inseparable leaves, values that are almost
// 8-bit integers, descriptors of mixed lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

namespace {

struct BuildVersion {
  const char* name;
  KDTree::Build build;
  int threads;       // trees built at once over the same keypoints
  int buildThreads;  // the threads each of those builds may use
};

// (The fast build takes the double path for the sets that are not 8-bit
// integers, so its row on threads covers both paths.) Sets of a few thousand
// keypoints split into subtrees built apart on every thread count above 1.
const BuildVersion kVersions[] = {
    {"fast", &KDTree::fastBuild, 1, 1},
    {"doubles", &KDTree::doubleBuild, 1, 1},
    {"fast, 4 at once", &KDTree::fastBuild, 4, 1},
    {"fast on 2 threads", &KDTree::fastBuild, 1, 2},
    {"fast on 7 threads", &KDTree::fastBuild, 1, 7},
    {"doubles on 2 threads", &KDTree::doubleBuild, 1, 2},
    {"doubles on 5 threads", &KDTree::doubleBuild, 1, 5},
    {"fast on 3 threads, 2 at once", &KDTree::fastBuild, 2, 3},
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares two trees node by node: structure, axes, medians and leaves'
// lists, and where `full` is set also every split node's list, means and
// variances; counts the nodes and the splits on an axis other than the
// first one of largest variance (fallbacks).
void expectSameTree(KDTree* tree, KDTree* ref, bool full, int& nodes, int& fallbacks,
                    const std::string& path = "root") {
  SCOPED_TRACE(path);
  ++nodes;
  ASSERT_EQ(tree->isleaf(), ref->isleaf());
  ASSERT_EQ(tree->getHeight(), ref->getHeight());
  if (full || ref->isleaf()) {
    ASSERT_EQ(*tree->getKeypoints(), *ref->getKeypoints());
  }
  // Inseparable leaves keep the axis and median of the last one tried.
  ASSERT_EQ(tree->getAxis(), ref->getAxis());
  ASSERT_TRUE(sameBits(tree->getMedian(), ref->getMedian()));
  const std::vector<keypoint*>& list = *ref->getKeypoints();
  const int dims = list.empty() ? 0 : static_cast<int>(list[0]->desc.size());
  for (int d = -1; full && d <= dims; ++d) {
    ASSERT_TRUE(sameBits(tree->getMean(d), ref->getMean(d))) << "mean " << d;
    ASSERT_TRUE(sameBits(tree->getVariance(d), ref->getVariance(d))) << "variance " << d;
  }
  if (ref->isleaf()) return;
  int firstLargest = 0;
  for (int d = 1; d < dims; ++d)
    if (ref->getVariance(d) > ref->getVariance(firstLargest)) firstLargest = d;
  if (ref->getAxis() != firstLargest) ++fallbacks;
  expectSameTree(tree->getLeftChild(), ref->getLeftChild(), full, nodes, fallbacks, path + "L");
  expectSameTree(tree->getRightChild(), ref->getRightChild(), full, nodes, fallbacks, path + "R");
}

// Builds the keypoints every way and compares each tree with the plain
// build's; returns the nodes and fallbacks of the plain tree. A fast tree's
// split nodes make their lists and statistics from their leaves' lists, the
// same way whatever built them, so the first tree is compared in full, the
// others by structure and leaves.
void expectEveryBuildEqual(const std::vector<keypoint*>& keys, int* nodesOut = nullptr,
                           int* fallbacksOut = nullptr) {
  KDTree ref(keys, &KDTree::referenceBuild);
  bool full = true;
  for (const BuildVersion& v : kVersions) {
    SCOPED_TRACE(v.name);
    std::vector<std::unique_ptr<KDTree>> trees(v.threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < v.threads; ++t)
      workers.emplace_back(
          [&, t] { trees[t].reset(new KDTree(keys, v.build, v.buildThreads)); });
    for (std::thread& w : workers) w.join();
    for (const std::unique_ptr<KDTree>& tree : trees) {
      int nodes = 0, fallbacks = 0;
      expectSameTree(tree.get(), &ref, full, nodes, fallbacks);
      if (::testing::Test::HasFatalFailure()) return;
      full = false;
      if (nodesOut) *nodesOut = nodes;
      if (fallbacksOut) *fallbacksOut = fallbacks;
    }
  }
}

struct Keys {
  std::vector<keypoint*> keys;
  ~Keys() { testutil::deleteAll(keys); }
  void add(const std::vector<double>& desc) {
    keypoint* k = new keypoint(static_cast<int>(keys.size()));
    k->desc = desc;
    keys.push_back(k);
  }
};

// A column of `count` descriptor values for index d.
using ColumnMaker = std::function<std::vector<double>(int d, int count, std::mt19937& rng)>;

void fill(Keys& set, int count, int dims, const ColumnMaker& column, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<double>> columns;
  for (int d = 0; d < dims; ++d) columns.push_back(column(d, count, rng));
  for (int i = 0; i < count; ++i) {
    std::vector<double> desc(dims);
    for (int d = 0; d < dims; ++d) desc[d] = columns[d][i];
    set.add(desc);
  }
}

std::vector<double> randomColumn(int count, std::mt19937& rng, double zeros, int top) {
  std::vector<double> c(count);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> value(0, top);
  for (double& v : c) v = u(rng) < zeros ? 0 : value(rng);
  return c;
}

// Every column the same multiset of values in its own order: all exact
// variances equal at the root, the computed ones apart by rounding only.
std::vector<double> permutedColumn(int d, int count, std::mt19937& rng, double zeros,
                                   int top = 255) {
  std::mt19937 base(99u);
  std::vector<double> c = randomColumn(count, base, zeros, top);
  if (d > 0) std::shuffle(c.begin(), c.end(), rng);
  return c;
}

// Every column one base column plus its own offset: the same variance at
// every node, different means, so the computed variances differ in rounding.
std::vector<double> shiftedColumn(int d, int count, int top, double zeros) {
  std::mt19937 base(5u);
  std::vector<double> c = randomColumn(count, base, zeros, top);
  for (double& v : c) v += (d * 37) % (256 - top);
  return c;
}

struct BuildCase {
  const char* name;
  int count, dims;
  bool fallbacks;  // the data must reach the fallback axes
  ColumnMaker column;
  // Applied after filling: values that send the set off the 8-bit path.
  std::function<void(Keys&)> alter;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class KDTreeBuildVersions : public ::testing::TestWithParam<BuildCase> {};

TEST_P(KDTreeBuildVersions, EveryBuildEqualsThePlainOne) {
  const BuildCase& c = GetParam();
  Keys set;
  fill(set, c.count, c.dims, c.column, 7u + static_cast<unsigned>(c.count));
  // Some duplicates in the middle, so that leaves of several keypoints occur.
  for (int i = 0; i < c.count / 20; ++i) set.add(set.keys[(i * 7919) % c.count]->desc);
  if (c.alter) c.alter(set);
  int nodes = 0, fallbacks = 0;
  expectEveryBuildEqual(set.keys, &nodes, &fallbacks);
  EXPECT_GT(nodes, 1);
  if (c.fallbacks) {
    EXPECT_GT(fallbacks, 0);
  }
}

std::vector<double> uniformColumn(int count, std::mt19937& rng, int levels) {
  std::vector<double> c(count);
  for (double& v : c)
    v = levels ? static_cast<double>(rng() % levels) / levels : rng() / 4294967296.0;
  return c;
}

const BuildCase kBuildCases[] = {
    {"engine_like", 3000, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 255); }, nullptr},
    {"mostly_zero", 3000, 128, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, d % 3 ? 0.6 : 0.45, 255); },
     nullptr},
    {"permuted", 2000, 128, false,
     [](int d, int n, std::mt19937& r) { return permutedColumn(d, n, r, 0.2); }, nullptr},
    {"permuted_zeros", 2000, 128, true,
     // Widest where more than half are zero, so every root axis of the largest
     // variance fails, and the fallback order among equal variances decides.
     [](int d, int n, std::mt19937& r) {
       return d % 4 ? permutedColumn(d, n, r, 0.55) : permutedColumn(d, n, r, 0.3, 100);
     },
     nullptr},
    {"shifted", 1500, 128, false,
     [](int d, int n, std::mt19937&) { return shiftedColumn(d, n, 200, 0.3); }, nullptr},
    {"shifted_two_bases", 1500, 128, true,
     [](int d, int n, std::mt19937& r) {
       return d % 2 ? shiftedColumn(d, n, 100, 0.4) : permutedColumn(d, n, r, 0.4);
     },
     nullptr},
    // Columns a few units apart in their numerators: one base, a value or
    // two nudged by one.
    {"near_ties", 2500, 128, false,
     [](int d, int n, std::mt19937& r) {
       std::mt19937 base(3u);
       std::vector<double> c = randomColumn(n, base, 0.25, 253);
       for (int j = 0; j < d % 3; ++j) c[r() % n] += 1;
       return c;
     },
     nullptr},
    {"two_values", 2000, 128, true,
     [](int d, int n, std::mt19937& r) {
       // 0 or 255 on odd indices, mostly 0; 0 or 1 on even ones, mostly 1.
       std::vector<double> c(n);
       for (double& v : c) v = r() % 10 < (d % 2 ? 6u : 3u) ? 0 : d % 2 ? 255 : 1;
       return c;
     },
     nullptr},
    {"four_values", 2000, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.0, 3); }, nullptr},
    {"short_rows", 3000, 5, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, 0.2 * d, 255); }, nullptr},
    {"one_index", 500, 1, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 9); }, nullptr},
    {"tiny", 6, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 2); }, nullptr},
    // More than 65536 rows: the top nodes keep 64-bit sums.
    {"large", 70000, 16, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, 0.1 * (d % 6), 255); },
     nullptr},
    // Off the 8-bit path: doubles throughout, or one value that is not an
    // 8-bit integer (-0, a fraction, 256), or descriptors of mixed lengths
    // (a missing value counts as zero; some have none).
    {"continuous", 2000, 128, false,
     [](int, int n, std::mt19937& r) { return uniformColumn(n, r, 0); }, nullptr},
    {"four_levels", 2000, 128, true,
     [](int, int n, std::mt19937& r) { return uniformColumn(n, r, 4); }, nullptr},
    {"negative_zero", 300, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 255); },
     [](Keys& s) { s.keys[150]->desc[3] = -0.0; }},
    {"one_fraction", 300, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 255); },
     [](Keys& s) { s.keys[150]->desc[3] = 0.5; }},
    {"one_above_255", 300, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 255); },
     [](Keys& s) { s.keys[150]->desc[3] = 256.0; }},
    {"mixed_lengths", 800, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 255); },
     [](Keys& s) {
       for (size_t i = 3; i < s.keys.size(); i += 7) s.keys[i]->desc.resize(i % 120);
     }},
    // A keypoint without values reads as zeros, so it goes left at almost
    // every split: the first of many nodes' ranges, whose statistics are
    // still those of all their keypoints.
    {"one_empty_descriptor", 500, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 255); },
     [](Keys& s) { s.keys[200]->desc.clear(); }},
};

INSTANTIATE_TEST_SUITE_P(Sets, KDTreeBuildVersions, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                           return std::string(info.param.name);
                         });

// Many small random sets: most nodes of a real tree are small, where ties
// among a few values are common.
TEST(KDTreeBuildSweep, SmallRandomSetsEqualThePlainBuild) {
  std::mt19937 rng(2024u);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int count = 2 + static_cast<int>(rng() % 80);
    const double zeros = (rng() % 8) / 10.0;
    const int top = round % 3 == 0 ? 2 : round % 3 == 1 ? 15 : 255;
    Keys set;
    fill(set, count, 128,
         [&](int, int n, std::mt19937& r) { return randomColumn(n, r, zeros, top); }, rng());
    expectEveryBuildEqual(set.keys);
    if (HasFatalFailure()) return;
  }
}

// Two columns whose exact variances differ by one unit of n^2 * V while the
// rounded double variances order them the other way (or tie): every build
// must follow the doubles. Column b is column a with one value x raised by
// one, after a's sum was set to n x + n / 2 - 1, which makes
// W(b) - W(a) = 2 n (x - mean) + n - 1 = 1; b's order is shuffled so the
// rounding of its sum differs. With more than 65536 rows and values near 0
// and 255, W is large enough for rounding to reverse such a pair; seeds are
// tried until it does. A third column, of the largest variance but mostly
// zero, sends the root to the fallback order instead, which then starts at b
// and takes a.
TEST(KDTreeBuildSweep, RoundingDecidesNearlyEqualVariances) {
  const int n = 70000;
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback order" : "largest variance");
    bool found = false;
    for (unsigned seed = 1; seed < 400 && !found; ++seed) {
      std::mt19937 rng(seed);
      std::vector<int> a(n);
      // Near 0 or near 255: a large variance, so that n^2 V is large.
      for (int& v : a) v = static_cast<int>(rng() % 2 ? rng() % 31 : 225 + rng() % 31);
      const int x = 127;
      const long long target = static_cast<long long>(n) * x + n / 2 - 1;
      a[0] = x;
      long long sum = 0;
      for (int v : a) sum += v;
      while (sum != target) {
        int& v = a[1 + rng() % (n - 1)];
        if (sum < target && v < 255) ++v, ++sum;
        if (sum > target && v > 0) --v, --sum;
      }
      std::vector<int> b = a;
      b[0] = x + 1;
      std::shuffle(b.begin(), b.end(), rng);
      Keys set;
      for (int i = 0; i < n; ++i) {
        const double z = i % 100 < 49 ? 255 : 0;
        if (fallback)
          set.add({double(a[i]), z, double(b[i])});
        else
          set.add({double(a[i]), double(b[i])});
      }
      // Wanted: rounding against the exact order, a tie (won by the lower
      // index) only where the largest variance is sought. The root's
      // variances are those every build computes.
      KDTree tree(set.keys);
      const double va = tree.getVariance(0), vb = tree.getVariance(fallback ? 2 : 1);
      if (fallback ? !(va > vb) : va < vb) continue;
      found = true;
      expectEveryBuildEqual(set.keys);
      EXPECT_EQ(tree.getAxis(), 0);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
