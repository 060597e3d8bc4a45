// Recognition matching: keypoint matching (k-d tree query, ratio test,
// propagation along keygroup links) plus model matching (Hough clustering,
// fitting, scoring) of 1,000 test keypoints against synthetic knowledge bases,
// reported as time per test keypoint.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench.h"
#include "knowledge/KnowledgeBase.h"

namespace {

const double kPi = 3.141592653589793;
const int kPerObject = 100;   // stored keypoints per object
// The middle target has two models at every size used here, so its first model gives 50 keypoints
// and the others 100 each: 250 true keypoints and 750 of clutter.
const int kTargets = 3;       // objects shown in the test image
const int kTestKeypoints = 1000;

std::vector<double> randomDescriptor(std::mt19937& rng) {
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> d(128);
  for (double& v : d) v = value(rng);
  return d;
}

// Objects of 100 keypoints, each keypoint its own keygroup. Every fourth
// object holds two models of 50 whose keygroups are linked pairwise, as
// learning a second view leaves them, so propagation has work to do.
void fillStore(KnowledgeBase& kb, int count, std::mt19937& rng) {
  // The store is assembled by hand instead of being learned, so each new record must be entered
  // both in its parent and in the base's flat lists, with its pointer back to the parent set.
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), scale(1.5, 8), angle(-kPi, kPi);
  // The loop counts keypoints, while index counts objects. The sizes used are multiples of 100, so
  // the last object comes out whole.
  for (int made = 0, index = 0; made < count; ++index) {
    object* o = new object(kb.nextObjectID());
    kb.objects.push_back(o);
    // Objects 3, 7, 11 and so on get two models of 50 keypoints; the others get one of 100.
    const int models = index % 4 == 3 ? 2 : 1;
    const int perModel = kPerObject / models;
    std::vector<keygroup*> first;
    for (int mi = 0; mi < models; ++mi) {
      model* m = new model(mi);
      m->parentObject = o;
      m->imageCount = 1;
      o->models.push_back(m);
      kb.models.push_back(m);
      for (int i = 0; i < perModel && made < count; ++i, ++made) {
        keygroup* g = new keygroup();
        g->parentModel = m;
        m->keygroups.push_back(g);
        kb.keygroups.push_back(g);
        keypoint* k = new keypoint();
        k->imageX = k->modelX = x(rng);
        k->imageY = k->modelY = y(rng);
        k->imageScale = k->modelScale = scale(rng);
        k->imageOrientation = k->modelOrientation = angle(rng);
        k->desc = randomDescriptor(rng);
        k->group = g;
        k->modelImageIndex = 0;
        g->keypoints.push_back(k);
        kb.keypoints.push_back(k);
        // The first model's keygroups are remembered so that the i-th keygroup of the second can
        // be linked to the i-th of the first, in both directions.
        if (mi == 0) {
          first.push_back(g);
        } else if (static_cast<size_t>(i) < first.size()) {
          g->neighbors.push_back(first[i]);
          first[i]->neighbors.push_back(g);
        }
      }
    }
    // Kept up to date here because the models are pushed directly; with the fourth object it is at
    // least 2.
    if (static_cast<int>(o->models.size()) > kb.maxModelCount)
      kb.maxModelCount = static_cast<int>(o->models.size());
  }
  // Replaced only after all keypoints are in, since the tree is built from the list as it stands.
  // The build therefore counts towards the setup time.
  delete kb.kdTree;
  kb.kdTree = new KDTree(kb.keypoints);
}

// The first model of kTargets objects seen through a similarity, with slightly
// disturbed descriptors, among random clutter: kTestKeypoints in all.
std::vector<keypoint*> makeTestImage(KnowledgeBase& kb, std::mt19937& rng) {
  std::vector<keypoint*> test;
  std::normal_distribution<double> noise(0, 0.02), jitter(0, 0.5);
  for (int t = 0; t < kTargets; ++t) {
    // Stepping by 7919 spreads the targets over the store: with 200 objects it picks 0, 119 and
    // 38. runSize repeats this expression to look for the same objects, so the two must change
    // together.
    object* o = kb.objects[(t * 7919) % kb.objects.size()];
    // Scale, rotation and shift differ per target: scales 0.8, 1.1 and 1.4, rotations -0.3, 0.1
    // and 0.5 radians.
    const double s = 0.8 + 0.3 * t, r = 0.4 * t - 0.3, tx = 40.0 * t, ty = -25.0 * t;
    const double a = s * std::cos(r), b = s * std::sin(r);
    for (keygroup* g : o->models[0]->keygroups) {
      keypoint* st = g->keypoints[0];
      keypoint* k = new keypoint();
      // Position, scale and orientation all follow the same similarity, so the true matches agree
      // on one transform up to a jitter of about half a pixel.
      k->imageX = a * st->modelX - b * st->modelY + tx + jitter(rng);
      k->imageY = b * st->modelX + a * st->modelY + ty + jitter(rng);
      k->imageScale = st->modelScale * s;
      // The remainder brings the sum back to between -pi and pi: 3.0 turned by 0.5 becomes 3.5 -
      // 6.283 = -2.783.
      k->imageOrientation = std::remainder(st->modelOrientation + r, 2 * kPi);
      k->desc = st->desc;
      // Noise of sigma 0.02 on 128 values gives a squared distance of about 128 x 0.0004 = 0.05,
      // against about 128 / 6 = 21 between two random descriptors, so the true neighbour stands
      // well apart.
      for (double& v : k->desc) v += noise(rng);
      test.push_back(k);
    }
  }
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), scale(1.5, 8), angle(-kPi, kPi);
  while (test.size() < static_cast<size_t>(kTestKeypoints)) {
    keypoint* k = new keypoint();
    k->imageX = x(rng);
    k->imageY = y(rng);
    k->imageScale = scale(rng);
    k->imageOrientation = angle(rng);
    k->desc = randomDescriptor(rng);
    test.push_back(k);
  }
  return test;
}

// Times the three steps over several rounds on one store and prints a row. The store is built
// once; test keypoints and tables are new in each round because matching writes its results into
// them.
void runSize(int count, std::mt19937& rng) {
  KnowledgeBase kb;
  const double b0 = bench::now();
  fillStore(kb, count, rng);
  const double buildSeconds = bench::now() - b0;

  const int reps = 3;
  double best[3] = {1e300, 1e300, 1e300};  // tables, keypoint matching, model matching
  size_t filed = 0, results = 0, found = 0;
  for (int rep = 0; rep < reps; ++rep) {
    // The generator moves on, so each round has other noise and clutter; the best times are taken
    // over three similar images, not one repeated.
    std::vector<keypoint*> test = makeTestImage(kb, rng);
    const double t0 = bench::now();
    MatchTable storedMatches = kb.makeMatchTable();
    MatchTable testMatches = kb.makeMatchTable();
    const double t1 = bench::now();
    kb.keypointMatching(&test, storedMatches, testMatches, false, -1);
    const double t2 = bench::now();
    std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
    // Needs the tables that keypointMatching has just filled, so the two calls cannot be swapped
    // or timed apart from each other's data.
    kb.modelMatching(static_cast<int>(test.size()), storedMatches, testMatches, candidates);
    const double t3 = bench::now();
    best[0] = std::min(best[0], t1 - t0);
    best[1] = std::min(best[1], t2 - t1);
    best[2] = std::min(best[2], t3 - t2);

    // The counts are set anew in every round, so the row shows those of the last round beside the
    // best times of all rounds.
    filed = 0;
    for (auto& row : testMatches)
      for (auto& list : row) filed += list.size();
    results = candidates.size();
    found = 0;
    for (int t = 0; t < kTargets; ++t) {
      object* o = kb.objects[(t * 7919) % kb.objects.size()];
      // The break counts a target once even if several candidates name its model, so found cannot
      // exceed kTargets.
      for (auto* c : candidates)
        if (c->model == o->models[0]) {
          ++found;
          break;
        }
    }
    for (auto* c : candidates) delete c;
    for (keypoint* k : test) delete k;
  }
  // Turns seconds per image into microseconds per keypoint: 0.012 s over 1000 keypoints is 12.
  const double perKey = 1e6 / kTestKeypoints;
  // The total adds the three separate minima, which may come from different rounds, so it can be
  // lower than any single round took.
  std::printf("%9d  %7zu  %8.1f  %9.2f  %9.2f  %9.2f  %9.2f  %6zu  %7zu  %zu/%d\n", count,
              kb.objects.size(), buildSeconds, best[0] * perKey, best[1] * perKey,
              best[2] * perKey, (best[0] + best[1] + best[2]) * perKey, filed, results, found,
              kTargets);
  std::fflush(stdout);
}

}  // namespace

TAVORIN_BENCH(matching) {
  std::mt19937 rng(4242u);
  std::printf("1,000 test keypoints: %d objects of the store seen through similarities plus\n",
              kTargets);
  std::printf("clutter; stored objects of %d keypoints (every fourth as two linked models).\n",
              kPerObject);
  std::printf("Times per test keypoint in microseconds, best of 3: sizing both match tables,\n");
  std::printf("keypoint matching, model matching, and their sum.\n");
  std::printf("%9s  %7s  %8s  %9s  %9s  %9s  %9s  %6s  %7s  %s\n", "keypoints", "objects",
              "setup s", "tables", "kp match", "mdl match", "total", "filed", "results",
              "found");
  const std::vector<int> sizes =
      bench::quick() ? std::vector<int>{2000, 20000} : std::vector<int>{10000, 100000, 1000000};
  // All sizes share one generator, so a size's data depends on the sizes run before it, and quick
  // and full runs differ even where the seed is the same.
  for (int n : sizes) runSize(n, rng);
}
