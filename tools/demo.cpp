// tavorin-demo: builds a k-d tree over random descriptors and answers one
// query the way recognition does (leaf budget 20, ten neighbours), then
// checks the answer against a scan of every descriptor.
// Usage: tavorin-demo [samples dir]   (the directory is not used yet)
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "search/KDTree.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const int count = 20000;
  std::mt19937 rng(2024u);
  std::uniform_real_distribution<double> value(0.0, 1.0);

  std::vector<keypoint*> stored;
  for (int i = 0; i < count; ++i) {
    keypoint* k = new keypoint();
    k->desc.resize(128);
    for (double& v : k->desc) v = value(rng);
    stored.push_back(k);
  }
  KDTree tree(stored);
  std::printf("k-d tree over %d random 128-value descriptors, height %d\n", count, tree.getHeight());

  // The query is a stored descriptor with a little noise added.
  std::normal_distribution<double> noise(0.0, 0.05);
  keypoint query(-1);
  query.desc = stored[count / 3]->desc;
  for (double& v : query.desc) v += noise(rng);
  tree.getBestNKeypointMatch(query, 20, 10);

  std::printf("query: descriptor of keypoint %d plus noise\n", stored[count / 3]->getID());
  std::printf("rank  keypoint  squared distance\n");
  for (size_t i = 0; i < query.bestMatches.size(); ++i) {
    keypoint* m = query.bestMatches[i];
    std::printf("%4zu  %8d  %.4f\n", i + 1, m ? m->getID() : -1, query.bestSqDists[i]);
  }
  double nearest = query.sqDist(*stored[0]);
  for (keypoint* k : stored) nearest = std::min(nearest, query.sqDist(*k));
  std::printf("nearest by a full scan: %.4f (%s)\n", nearest,
              query.bestSqDists[0] == nearest ? "found by the tree" : "missed by the tree");

  for (keypoint* k : stored) delete k;
  return 0;
}
