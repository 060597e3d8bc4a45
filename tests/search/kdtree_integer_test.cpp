// The k-d tree over integer descriptors 0 to 255 (what extraction gives)
// takes a faster build path; this compares its whole trees with a slow,
// straightforward reference build that decides everything by the double
// arithmetic of the definition: per-node copies, means, two-pass variances,
// the first largest variance, the upper median, and on failure the other
// axes in stable order of variance from the second on. The data sets aim at
// what the fast path must get exactly right: equal and nearly equal
// variances, few distinct values, fallback axes, inseparable leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

namespace {

struct RefNode {
  bool leaf = true;
  int axis = -1;
  double median = 0.0;
  int height = 0;
  std::vector<int> ids;  // input order
  std::unique_ptr<RefNode> left, right;
};

std::unique_ptr<RefNode> referenceBuild(const std::vector<keypoint*>& keys) {
  auto node = std::make_unique<RefNode>();
  for (keypoint* k : keys) node->ids.push_back(k->id);
  const size_t n = keys.size();
  if (n <= 1 || keys[0]->desc.empty()) return node;
  const size_t dims = keys[0]->desc.size();
  std::vector<double> means(dims), variances(dims);
  for (size_t d = 0; d < dims; ++d) {
    double sum = 0.0;
    for (keypoint* k : keys) sum += k->desc[d];
    means[d] = sum / static_cast<double>(n);
    double squares = 0.0;
    for (keypoint* k : keys) {
      const double diff = k->desc[d] - means[d];
      squares += diff * diff;
    }
    variances[d] = squares / static_cast<double>(n);
  }
  double best = -1.0;
  for (size_t d = 0; d < dims; ++d) {
    if (variances[d] > best) {
      best = variances[d];
      node->axis = static_cast<int>(d);
    }
  }
  std::vector<keypoint*> left, right;
  auto trySplit = [&](int a) {
    std::vector<double> column;
    for (keypoint* k : keys) column.push_back(k->desc[a]);
    std::sort(column.begin(), column.end());
    node->median = column[n / 2];
    left.clear();
    right.clear();
    for (keypoint* k : keys) (k->desc[a] < node->median ? left : right).push_back(k);
    return !left.empty() && !right.empty();
  };
  bool separated = trySplit(node->axis);
  if (!separated) {
    std::vector<axisVarPair> order(dims);
    for (size_t d = 0; d < dims; ++d) order[d] = axisVarPair{static_cast<int>(d), variances[d]};
    std::stable_sort(order.begin(), order.end());
    for (size_t i = 1; i < dims && !separated; ++i) {
      node->axis = order[i].axis;
      separated = trySplit(node->axis);
    }
  }
  if (!separated) return node;
  node->leaf = false;
  node->left = referenceBuild(left);
  node->right = referenceBuild(right);
  node->height = 1 + std::max(node->left->height, node->right->height);
  return node;
}

// Compares two trees node by node; counts the nodes and the splits on an
// axis other than the first one of largest variance (fallbacks).
void expectSameTree(KDTree* tree, const RefNode& ref, int& nodes, int& fallbacks,
                    const std::string& path = "root") {
  SCOPED_TRACE(path);
  ++nodes;
  ASSERT_EQ(tree->isleaf(), ref.leaf);
  ASSERT_EQ(tree->getHeight(), ref.height);
  const std::vector<keypoint*>& list = *tree->getKeypoints();
  std::vector<int> ids;
  for (keypoint* k : list) ids.push_back(k->id);
  ASSERT_EQ(ids, ref.ids);
  // Inseparable leaves keep the axis and median of the last one tried.
  ASSERT_EQ(tree->getAxis(), ref.axis);
  ASSERT_EQ(tree->getMedian(), ref.median);
  if (ref.leaf) return;
  int firstLargest = 0;
  for (int d = 1; d < static_cast<int>(list[0]->desc.size()); ++d)
    if (tree->getVariance(d) > tree->getVariance(firstLargest)) firstLargest = d;
  if (tree->getAxis() != firstLargest) ++fallbacks;
  expectSameTree(tree->getLeftChild(), *ref.left, nodes, fallbacks, path + "L");
  expectSameTree(tree->getRightChild(), *ref.right, nodes, fallbacks, path + "R");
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

// A set of `count` rows of `dims` integers, column by column from `column`.
using ColumnMaker = std::function<std::vector<int>(int d, int count, std::mt19937& rng)>;

void fill(Keys& set, int count, int dims, const ColumnMaker& column, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<int>> columns;
  for (int d = 0; d < dims; ++d) columns.push_back(column(d, count, rng));
  for (int i = 0; i < count; ++i) {
    std::vector<double> desc(dims);
    for (int d = 0; d < dims; ++d) desc[d] = columns[d][i];
    set.add(desc);
  }
}

std::vector<int> randomColumn(int count, std::mt19937& rng, double zeros, int top) {
  std::vector<int> c(count);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> value(0, top);
  for (int& v : c) v = u(rng) < zeros ? 0 : value(rng);
  return c;
}

struct IntegerCase {
  const char* name;
  int count, dims;
  bool fallbacks;  // the data must reach the fallback axes
  ColumnMaker column;
};

class KDTreeIntegers : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(KDTreeIntegers, BuildEqualsTheReference) {
  const IntegerCase& c = GetParam();
  Keys set;
  fill(set, c.count, c.dims, c.column, 7u + static_cast<unsigned>(c.count));
  // Some duplicates in the middle, so that leaves of several keypoints occur.
  for (int i = 0; i < c.count / 20; ++i) set.add(set.keys[(i * 7919) % c.count]->desc);
  KDTree tree(set.keys);
  const std::unique_ptr<RefNode> ref = referenceBuild(set.keys);
  int nodes = 0, fallbacks = 0;
  expectSameTree(&tree, *ref, nodes, fallbacks);
  EXPECT_GT(nodes, 1);
  if (c.fallbacks) {
    EXPECT_GT(fallbacks, 0);
  }
}

// Every column the same multiset of values in its own order: all exact
// variances equal at the root, the computed ones apart by rounding only.
std::vector<int> permutedColumn(int d, int count, std::mt19937& rng, double zeros, int top = 255) {
  std::mt19937 base(99u);
  std::vector<int> c = randomColumn(count, base, zeros, top);
  if (d > 0) std::shuffle(c.begin(), c.end(), rng);
  return c;
}

// Every column one base column plus its own offset: the same variance at
// every node, different means, so the computed variances differ in rounding.
std::vector<int> shiftedColumn(int d, int count, int top, double zeros) {
  std::mt19937 base(5u);
  std::vector<int> c = randomColumn(count, base, zeros, top);
  for (int& v : c) v += (d * 37) % (256 - top);
  return c;
}

const IntegerCase kIntegerCases[] = {
    {"engine_like", 3000, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 255); }},
    {"mostly_zero", 3000, 128, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, d % 3 ? 0.6 : 0.45, 255); }},
    {"permuted", 2000, 128, false,
     [](int d, int n, std::mt19937& r) { return permutedColumn(d, n, r, 0.2); }},
    {"permuted_zeros", 2000, 128, true,
     // Widest where more than half are zero, so every root axis of the largest
     // variance fails, and the fallback order among equal variances decides.
     [](int d, int n, std::mt19937& r) {
       return d % 4 ? permutedColumn(d, n, r, 0.55) : permutedColumn(d, n, r, 0.3, 100);
     }},
    {"shifted", 1500, 128, false,
     [](int d, int n, std::mt19937&) { return shiftedColumn(d, n, 200, 0.3); }},
    {"shifted_two_bases", 1500, 128, true,
     [](int d, int n, std::mt19937& r) {
       return d % 2 ? shiftedColumn(d, n, 100, 0.4) : permutedColumn(d, n, r, 0.4);
     }},
    // Columns a few units apart in their numerators: one base, a value or
    // two nudged by one.
    {"near_ties", 2500, 128, false,
     [](int d, int n, std::mt19937& r) {
       std::mt19937 base(3u);
       std::vector<int> c = randomColumn(n, base, 0.25, 253);
       for (int j = 0; j < d % 3; ++j) c[r() % n] += 1;
       return c;
     }},
    {"two_values", 2000, 128, true,
     [](int d, int n, std::mt19937& r) {
       // 0 or 255 on odd indices, mostly 0; 0 or 1 on even ones, mostly 1.
       std::vector<int> c(n);
       for (int& v : c) v = r() % 10 < (d % 2 ? 6u : 3u) ? 0 : d % 2 ? 255 : 1;
       return c;
     }},
    {"four_values", 2000, 128, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.0, 3); }},
    {"short_rows", 3000, 5, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, 0.2 * d, 255); }},
    {"one_index", 500, 1, false,
     [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.3, 9); }},
    {"tiny", 6, 128, false, [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 2); }},
    // More than 65536 rows: the top nodes keep 64-bit sums.
    {"large", 70000, 16, true,
     [](int d, int n, std::mt19937& r) { return randomColumn(n, r, 0.1 * (d % 6), 255); }},
};

INSTANTIATE_TEST_SUITE_P(Sets, KDTreeIntegers, ::testing::ValuesIn(kIntegerCases),
                         [](const ::testing::TestParamInfo<IntegerCase>& info) {
                           return std::string(info.param.name);
                         });

// Many small random sets: most nodes of a real tree are small, where ties
// among a few values are common.
TEST(KDTreeIntegerSweep, SmallRandomSetsEqualTheReference) {
  std::mt19937 rng(2024u);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int count = 2 + static_cast<int>(rng() % 80);
    const double zeros = (rng() % 8) / 10.0;
    const int top = round % 3 == 0 ? 2 : round % 3 == 1 ? 15 : 255;
    Keys set;
    fill(set, count, 128,
         [&](int, int n, std::mt19937& r) { return randomColumn(n, r, zeros, top); }, rng());
    KDTree tree(set.keys);
    const std::unique_ptr<RefNode> ref = referenceBuild(set.keys);
    int nodes = 0, fallbacks = 0;
    expectSameTree(&tree, *ref, nodes, fallbacks);
    if (HasFatalFailure()) return;
  }
}

// Two columns whose exact variances differ by one unit of n^2 * V while the
// rounded double variances order them the other way (or tie): the build
// must follow the doubles. Column b is column a with one value x raised by
// one, after a's sum was set to n x + n / 2 - 1, which makes
// W(b) - W(a) = 2 n (x - mean) + n - 1 = 1; b's order is shuffled so the
// rounding of its sum differs. With more than 65536 rows and values near 0
// and 255, W is large enough for rounding to reverse such a pair; seeds are
// tried until it does. A
// third column, of the largest variance but mostly zero, sends the root to
// the fallback order instead, which then starts at b and takes a.
double doubleVariance(const std::vector<int>& c) {
  double sum = 0.0;
  for (int v : c) sum += v;
  const double mean = sum / static_cast<double>(c.size());
  double squares = 0.0;
  for (int v : c) {
    const double diff = v - mean;
    squares += diff * diff;
  }
  return squares / static_cast<double>(c.size());
}

TEST(KDTreeIntegerSweep, RoundingDecidesNearlyEqualVariances) {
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
      // Wanted: rounding against the exact order, a tie (won by the lower
      // index) only where the largest variance is sought.
      const double va = doubleVariance(a), vb = doubleVariance(b);
      if (fallback ? !(va > vb) : va < vb) continue;
      found = true;
      std::vector<int> c(n, 0);
      for (int i = 0; i < n; ++i) c[i] = i % 100 < 49 ? 255 : 0;
      Keys set;
      for (int i = 0; i < n; ++i) {
        const double x = a[i], y = b[i], z = c[i];
        if (fallback)
          set.add({x, z, y});
        else
          set.add({x, y});
      }
      KDTree tree(set.keys);
      const std::unique_ptr<RefNode> ref = referenceBuild(set.keys);
      int nodes = 0, fallbacks = 0;
      expectSameTree(&tree, *ref, nodes, fallbacks);
      EXPECT_EQ(tree.getAxis(), 0);
    }
    EXPECT_TRUE(found);
  }
}

// Values that are not integers 0 to 255 (here -0, a fraction, 256) take the
// general path; the trees still agree with the reference.
TEST(KDTreeIntegerSweep, NearlyIntegerSetsAgreeToo) {
  for (double odd : {-0.0, 0.5, 256.0}) {
    Keys set;
    fill(set, 300, 128, [](int, int n, std::mt19937& r) { return randomColumn(n, r, 0.4, 255); },
         11u);
    set.keys[150]->desc[3] = odd;
    KDTree tree(set.keys);
    const std::unique_ptr<RefNode> ref = referenceBuild(set.keys);
    int nodes = 0, fallbacks = 0;
    expectSameTree(&tree, *ref, nodes, fallbacks);
  }
}

}  // namespace
