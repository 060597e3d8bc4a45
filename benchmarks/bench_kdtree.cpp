// k-d tree: build time, query time (leaf budget 20, ten neighbours, as
// recognition asks) and memory per keypoint over random 128-value descriptors,
// engine-like integers and uniform doubles.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "bench.h"
#include "catalogue/store.h"
#include "knowledge/KnowledgeBase.h"
#include "search/KDTree.h"

namespace {

// Restarts the peak-RSS figure at the current RSS; false where unsupported.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) return false;
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// Descriptors like the engine's (integers 0 to 255, about 30% of them 0; with
// more than half 0 on every index no median separates them and a large tree
// is one leaf) or
// uniform doubles in [0, 1); near queries add noise of 5% of the range.
void runSize(int count, std::mt19937& rng, bool engineLike) {
  const double range = engineLike ? 255.0 : 1.0;
  malloc_trim(0);
  resetPeak();
  const long rssStart = bench::residentKB();
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto value = [&](std::mt19937& g) {
    if (!engineLike) return uniform(g);
    const unsigned r = g();
    return r % 10 < 3 ? 0.0 : static_cast<double>((r >> 4) % 256);
  };
  std::vector<keypoint*> stored;
  stored.reserve(count);
  for (int i = 0; i < count; ++i) {
    keypoint* k = new keypoint(i);
    k->desc.resize(128);
    for (double& v : k->desc) v = value(rng);
    stored.push_back(k);
  }
  const int queries = 10000;
  std::vector<keypoint*> randomQueries, nearQueries, integerQueries;
  std::normal_distribution<double> noise(0.0, 0.05 * range);
  for (int i = 0; i < queries; ++i) {
    keypoint* q = new keypoint(-1);
    q->desc.resize(128);
    for (double& v : q->desc) v = uniform(rng) * range;
    randomQueries.push_back(q);
    keypoint* n = new keypoint(-1);
    n->desc = stored[rng() % count]->desc;
    for (double& v : n->desc) v += noise(rng);
    nearQueries.push_back(n);
    // Engine-like stores also get queries like the engine's: near ones,
    // rounded to integers 0 to 255, which take the search's 8-bit path.
    if (engineLike) {
      keypoint* m = new keypoint(-1);
      m->desc = n->desc;
      for (double& v : m->desc) v = std::min(255.0, std::max(0.0, std::round(v)));
      integerQueries.push_back(m);
    }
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
  // Everything the store needs: keypoint records with their descriptors, the
  // index, and the 20000 queries (30000 for engine-like stores; about 1.3 KB
  // each, 26 to 39 B per stored keypoint at a million).
  const long totalPeak = peakReset ? peakAfter - rssStart : -1;

  double perQuery[3] = {0, 0, 0};
  int nearFound = 0;
  for (int set = 0; set < 3; ++set) {
    std::vector<keypoint*>& qs = set == 0 ? randomQueries : set == 1 ? nearQueries : integerQueries;
    if (qs.empty()) continue;
    const double q0 = bench::now();
    for (keypoint* q : qs) tree->getBestNKeypointMatch(*q, 20, 10);
    perQuery[set] = (bench::now() - q0) / queries;
  }
  for (keypoint* q : nearQueries) nearFound += q->bestSqDists[0] < 0.05 * 0.05 * 128 * 2 * range * range;

  // Integer queries exist only for engine-like stores.
  char integerColumn[32] = "-";
  if (!integerQueries.empty()) std::snprintf(integerColumn, sizeof integerColumn, "%.2f", perQuery[2] * 1e6);
  std::printf("%-7s %9d  %9.3f  %12.2f  %12.2f  %11s  %10.0f  %13.0f  %11.0f  %3d  %5.1f%%\n",
              engineLike ? "engine" : "uniform", count, buildSeconds, perQuery[0] * 1e6, perQuery[1] * 1e6,
              integerColumn, peakDelta * 1024.0 / count,
              (rssAfter - rssBefore) * 1024.0 / count, totalPeak * 1024.0 / count,
              tree->getHeight(), 100.0 * nearFound / queries);
  std::fflush(stdout);

  delete tree;
  for (keypoint* k : stored) delete k;
  for (keypoint* q : randomQueries) delete q;
  for (keypoint* q : nearQueries) delete q;
  for (keypoint* q : integerQueries) delete q;
}

}  // namespace

TAVORIN_BENCH(kdtree) {
  std::mt19937 rng(77u);
  std::printf("queries: 10000 uniform random descriptors and 10000 stored descriptors plus noise\n");
  std::printf("(sigma 0.05), for engine-like stores also those rounded to integers 0..255\n");
  std::printf("(int q); leaf budget 20, n = 10. Memory: peak and retained RSS growth of the\n");
  std::printf("build, divided by the number of keypoints (descriptors themselves not counted);\n");
  std::printf("total: peak RSS growth from before the keypoints were made, records included.\n");
  std::printf("%-7s %9s  %9s  %12s  %12s  %11s  %10s  %13s  %11s  %3s  %6s\n", "values", "keypoints", "build s",
              "query us", "near q us", "int q us", "peak B/kp", "retained B/kp", "total B/kp", "h",
              "near found");
  const std::vector<int> sizes =
      bench::quick() ? std::vector<int>{1000, 10000} : std::vector<int>{10000, 100000, 1000000};
  for (bool engineLike : {true, false})
    for (int n : sizes) runSize(n, rng, engineLike);
}

// FNV-1a over a tree's structure, axes, medians and leaf lists, so that two
// builds (old and new binaries) can be told equal at full size.
void fingerprint(KDTree* node, uint64_t& h) {
  auto add = [&h](const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  const int leaf = node->isleaf() ? 1 : 0, height = node->getHeight(), axis = node->getAxis();
  const double median = node->getMedian();
  add(&leaf, sizeof leaf);
  add(&height, sizeof height);
  add(&axis, sizeof axis);
  add(&median, sizeof median);
  if (leaf) {
    for (keypoint* k : *node->getKeypoints()) add(&k->id, sizeof k->id);
    return;
  }
  fingerprint(node->getLeftChild(), h);
  fingerprint(node->getRightChild(), h);
}

namespace {

// Builds the tree over the keys on one thread and on --threads threads,
// three runs each, and prints a row for each count: times, the ratio of the
// best runs (both taken in this run of the program), height, fingerprint.
void timeBuilds(const char* label, const std::vector<keypoint*>& keys) {
  std::vector<int> threadCounts{1};
  if (bench::threads() > 1) threadCounts.push_back(bench::threads());
  double oneThread = 0.0;
  for (int threads : threadCounts) {
    double seconds[3];
    int height = 0;
    uint64_t print = 14695981039346656037ull;
    for (int run = 0; run < 3; ++run) {
      const double t0 = bench::now();
      KDTree* tree = new KDTree(keys, &KDTree::fastBuild, threads);
      seconds[run] = bench::now() - t0;
      height = tree->getHeight();
      if (run == 0) fingerprint(tree, print);
      delete tree;
    }
    const double best = std::min({seconds[0], seconds[1], seconds[2]});
    if (threads == 1) oneThread = best;
    std::printf("%-9s %9zu %7d  %9.3f  %9.3f  %9.3f  %6.2fx  %3d  %016llx\n", label, keys.size(),
                threads, seconds[0], seconds[1], seconds[2], oneThread / best, height,
                static_cast<unsigned long long>(print));
    std::fflush(stdout);
  }
}

// The stored keypoints of a catalogue, loaded for recognition on --threads
// threads, the load timed.
void catalogueBuilds(const std::string& path) {
  CatalogueStore store;
  KnowledgeBase kb;
  ModelPlaces places;
  double seconds = 0.0;
  {
    bench::QuietStdout quiet;
    store.open(path, false, std::chrono::milliseconds(5000), nullptr);
    const double t0 = bench::now();
    SqlTransaction t(store.db(), false);
    store.checkSchema(false);
    store.loadKnowledgeBase(kb, LoadPurpose::recognition, places, bench::threads());
    seconds = bench::now() - t0;
  }
  std::printf("catalogue %s: %zu keypoints loaded in %.2f s (%d threads)\n", path.c_str(),
              kb.keypoints.size(), seconds, bench::threads());
  timeBuilds("catalogue", kb.keypoints);
}

}  // namespace

// The index rebuild alone, as a learning step pays it: builds over the same
// 1M stored keypoints (--keypoints N for another count; engine-like integers,
// then uniform doubles), or over the keypoints of the catalogue given with
// --catalogue PATH, on one thread and on --threads threads, so old and new
// binaries can be compared side by side quickly; the tree's fingerprint
// tells whether they built the same tree (it must not depend on the threads).
TAVORIN_BENCH(kdbuild) {
  std::printf("%-9s %9s %7s  %9s  %9s  %9s  %7s  %3s  %s\n", "values", "keypoints", "threads",
              "run 1 s", "run 2 s", "run 3 s", "speedup", "h", "fingerprint");
  if (!bench::cataloguePath().empty()) {
    catalogueBuilds(bench::cataloguePath());
    return;
  }
  const int count = bench::keypointCount(bench::quick() ? 100000 : 1000000);
  for (bool engineLike : {true, false}) {
    std::mt19937 rng(77u);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<keypoint*> stored;
    stored.reserve(count);
    for (int i = 0; i < count; ++i) {
      keypoint* k = new keypoint(i);
      k->desc.resize(128);
      for (double& v : k->desc) {
        if (engineLike) {
          const unsigned r = rng();
          v = r % 10 < 3 ? 0.0 : static_cast<double>((r >> 4) % 256);
        } else {
          v = uniform(rng);
        }
      }
      stored.push_back(k);
    }
    timeBuilds(engineLike ? "engine" : "uniform", stored);
    for (keypoint* k : stored) delete k;
  }
}
