// Frozen k-d trees and search results over seeded data. The fingerprints were
// taken from the straightforward build (per-node copies of every list, means
// and variances kept in each node); any faster build or search must reproduce
// them bit for bit: structure, axes, medians, lists, means, variances and the
// distances and matches every query finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

namespace {

using testutil::Fingerprint;


// Descriptor values from the generator's raw output only, so the data do not
// depend on the library's distributions. `levels` > 0 quantises the values to
// that many steps, giving ties, fallback axes and inseparable leaves; -1
// gives descriptors like the engine's.
struct KeySet {
  std::vector<keypoint*> keys;
  KeySet(unsigned seed, int count, int levels, int duplicates) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      keypoint* k = new keypoint(i);
      k->desc.resize(128);
      for (double& v : k->desc) {
        const uint32_t r = rng();
        if (levels < 0)  // like the engine's: integers 0 to 255, about half of them 0
          v = r % 2 ? 0.0 : static_cast<double>((r >> 1) % 256);
        else
          v = levels > 0 ? static_cast<double>(r % levels) / levels : r / 4294967296.0;
      }
      keys.push_back(k);
    }
    for (int i = 0; i < duplicates; ++i) {
      keypoint* k = new keypoint(count + i);
      k->desc = keys[rng() % count]->desc;
      keys.insert(keys.begin() + rng() % keys.size(), k);
    }
  }
  ~KeySet() {
    for (keypoint* k : keys) delete k;
  }
};

// Counts nodes, and nodes split on an axis other than the one of largest
// variance (the fallback for values mostly equal to their minimum).
void addNode(KDTree* node, Fingerprint& f, int& nodes, int& fallbacks) {
  ++nodes;
  f.add(node->isleaf() ? 1 : 0);
  f.add(node->getHeight());
  const std::vector<keypoint*>& list = *node->getKeypoints();
  f.add(static_cast<int>(list.size()));
  for (keypoint* k : list) f.add(k->id);
  for (int d = -1; d <= 128; ++d) {
    f.add(node->getMean(d));
    f.add(node->getVariance(d));
  }
  if (node->isleaf()) return;
  f.add(node->getAxis());
  f.add(node->getMedian());
  double largest = -1.0;
  for (int d = 0; d < 128; ++d) largest = std::max(largest, node->getVariance(d));
  if (node->getVariance(node->getAxis()) < largest) ++fallbacks;
  addNode(node->getLeftChild(), f, nodes, fallbacks);
  addNode(node->getRightChild(), f, nodes, fallbacks);
}

uint64_t treeFingerprint(KDTree& tree, int& nodes, int& fallbacks) {
  Fingerprint f;
  nodes = 0;
  fallbacks = 0;
  addNode(&tree, f, nodes, fallbacks);
  return f.value();
}

uint64_t searchFingerprint(KDTree& tree, unsigned seed, int queries, int leafBudget, int n,
                           const KeySet& set) {
  std::mt19937 rng(seed);
  Fingerprint f;
  for (int i = 0; i < queries; ++i) {
    keypoint q(-1);
    if (i % 2 == 0) {
      q.desc.resize(128);
      for (double& v : q.desc) v = rng() / 4294967296.0;
    } else {
      // A stored descriptor, nudged on a few indices.
      q.desc = set.keys[rng() % set.keys.size()]->desc;
      for (int j = 0; j < 4; ++j)
        q.desc[rng() % 128] += (static_cast<int>(rng() % 21) - 10) / 100.0;
    }
    tree.getBestNKeypointMatch(q, leafBudget, n);
    for (size_t j = 0; j < q.bestSqDists.size(); ++j) {
      f.add(q.bestSqDists[j]);
      f.add(q.bestMatches[j] ? q.bestMatches[j]->id : -1);
    }
  }
  return f.value();
}

struct GoldenCase {
  const char* name;
  unsigned seed;
  int count, levels, duplicates;
  int nodes, height;
  uint64_t tree;
  uint64_t search20x10, search3x1, search200x25;
};

const GoldenCase kCases[] = {
    {"continuous", 11u, 3000, 0, 0, 5999, 12, 0xa6234f9ccdff7c61ull, 0x547378d34aa15f22ull,
     0xc997c74e2d93f313ull, 0x3a45bfe7f21f61f7ull},
    {"four levels with duplicates", 12u, 2000, 4, 300, 3999, 15, 0x5697422b5e60b2b3ull,
     0x747cb8be4adaf490ull, 0x54b1f56fa80ec3d2ull, 0x5ce58caf34525d3aull},
    {"two levels", 13u, 1500, 2, 50, 2999, 13, 0x8046673cbaa91f27ull, 0xdd4518a237a19f4aull,
     0x4821a8890cfd7117ull, 0xf71d71bded1b5162ull},
    {"engine-like", 15u, 2500, -1, 40, 4999, 13, 0x0c485fce97d691b8ull, 0x22f21fa6aeca6864ull,
     0x8fe15a619cde3eb6ull, 0xee073ddfb1dfc3b8ull},
    {"small", 14u, 7, 3, 2, 13, 3, 0xe5b500dec38c0955ull, 0x626e56d8b01137e1ull,
     0xed9e08cafa7e778aull, 0x600dbe09fad5e369ull},
};

TEST(KDTreeGolden, TreesAndSearchesStayBitIdentical) {
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    KeySet set(c.seed, c.count, c.levels, c.duplicates);
    KDTree tree(set.keys);
    int nodes = 0, fallbacks = 0;
    const uint64_t treeValue = treeFingerprint(tree, nodes, fallbacks);
    if (c.levels > 0 && c.count > 100) {
      EXPECT_GT(fallbacks, 0);  // the data reach the fallback axes
    }
    const uint64_t s1 = searchFingerprint(tree, c.seed + 100, 400, 20, 10, set);
    const uint64_t s2 = searchFingerprint(tree, c.seed + 200, 400, 3, 1, set);
    const uint64_t s3 = searchFingerprint(tree, c.seed + 300, 100, 200, 25, set);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(tree.getHeight(), c.height);
    EXPECT_EQ(treeValue, c.tree);
    EXPECT_EQ(s1, c.search20x10);
    EXPECT_EQ(s2, c.search3x1);
    EXPECT_EQ(s3, c.search200x25);
  }
}

}  // namespace
