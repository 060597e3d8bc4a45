// k-d tree: build time, query time (leaf budget 20, ten neighbours, as
// recognition asks) and memory per keypoint over random 128-value descriptors.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "bench.h"
#include "search/KDTree.h"

namespace {

// Restarts the peak-RSS figure at the current RSS; false where unsupported.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) return false;
  clear << "5";
  return static_cast<bool>(clear.flush());
}

void runSize(int count, std::mt19937& rng) {
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<keypoint*> stored;
  stored.reserve(count);
  for (int i = 0; i < count; ++i) {
    keypoint* k = new keypoint(i);
    k->desc.resize(128);
    for (double& v : k->desc) v = value(rng);
    stored.push_back(k);
  }
  const int queries = 10000;
  std::vector<keypoint*> randomQueries, nearQueries;
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int i = 0; i < queries; ++i) {
    keypoint* q = new keypoint(-1);
    q->desc.resize(128);
    for (double& v : q->desc) v = value(rng);
    randomQueries.push_back(q);
    keypoint* n = new keypoint(-1);
    n->desc = stored[rng() % count]->desc;
    for (double& v : n->desc) v += noise(rng);
    nearQueries.push_back(n);
  }

  malloc_trim(0);
  const bool peakReset = resetPeak();
  const long rssBefore = bench::residentKB();
  const long peakBefore = bench::peakResidentKB();
  const double t0 = bench::now();
  KDTree* tree = new KDTree(stored);
  const double buildSeconds = bench::now() - t0;
  const long peakAfter = bench::peakResidentKB();
  const long rssAfter = bench::residentKB();
  const long peakDelta = peakAfter - (peakReset ? rssBefore : peakBefore);

  double perQuery[2];
  int nearFound = 0;
  for (int set = 0; set < 2; ++set) {
    std::vector<keypoint*>& qs = set == 0 ? randomQueries : nearQueries;
    const double q0 = bench::now();
    for (keypoint* q : qs) tree->getBestNKeypointMatch(*q, 20, 10);
    perQuery[set] = (bench::now() - q0) / queries;
  }
  for (keypoint* q : nearQueries) nearFound += q->bestSqDists[0] < 0.05 * 0.05 * 128 * 2;

  std::printf("%9d  %9.3f  %12.2f  %12.2f  %10.0f  %13.0f  %3d  %5.1f%%\n", count, buildSeconds,
              perQuery[0] * 1e6, perQuery[1] * 1e6, peakDelta * 1024.0 / count,
              (rssAfter - rssBefore) * 1024.0 / count, tree->getHeight(),
              100.0 * nearFound / queries);
  std::fflush(stdout);

  delete tree;
  for (keypoint* k : stored) delete k;
  for (keypoint* q : randomQueries) delete q;
  for (keypoint* q : nearQueries) delete q;
}

}  // namespace

TAVORIN_BENCH(kdtree) {
  std::mt19937 rng(77u);
  std::printf("queries: 10000 uniform random descriptors and 10000 stored descriptors plus noise\n");
  std::printf("(sigma 0.05); leaf budget 20, n = 10. Memory: peak and retained RSS growth of the\n");
  std::printf("build, divided by the number of keypoints (descriptors themselves not counted).\n");
  std::printf("%9s  %9s  %12s  %12s  %10s  %13s  %3s  %6s\n", "keypoints", "build s",
              "query us", "near q us", "peak B/kp", "retained B/kp", "h", "near found");
  const std::vector<int> sizes =
      bench::quick() ? std::vector<int>{1000, 10000} : std::vector<int>{10000, 100000, 1000000};
  for (int n : sizes) runSize(n, rng);
}
