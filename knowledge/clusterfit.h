#ifndef TAVORIN_KNOWLEDGE_CLUSTERFIT_H
#define TAVORIN_KNOWLEDGE_CLUSTERFIT_H

// Internal to the knowledge base (not installed): transform fitting from a
// cluster's pairs, the staged loop of fitting a similarity and rebuilding the
// inlier set from it at tightening tolerances, with every fit and rebuild of
// one Hough call remembered and shared between its clusters.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "knowledge/houghcommon.h"
#include "knowledge/houghkernels.h"
#include "knowledge/similarityfit.h"
#include "records/keypointpair.h"

namespace houghDetail {

// What fitting one cluster came to.
struct ClusterOutcome {
  bool rebuilt = false;            // the inlier set was rebuilt at least once
  std::vector<int> lastMembers;    // the pairs (indices) the last rebuild kept
  std::vector<keypointPair*> inliers;  // the final set; empty after an undefined fit
  double x[4] = {0, 0, 0, 0};
  double error = -1;
};

// Transform fitting from starting sets over one list of pairs. Every step is
// a pure function of its input: the fit of a set, and the rebuild of the set
// from a transform at a stage's tolerances. Clusters of one Hough call meet
// the same transforms and sets over and over, so both are remembered for the
// fitter's lifetime and each is computed once.
class ClusterFitter {
public:
  ClusterFitter(const std::vector<keypointPair*>& allPairs, const houghKernels& kernels);

  // Fits a cluster from the initial set, as the staged rebuild-and-refit
  // loop does; the effects on the test keypoints are left to the caller.
  // indices, when given, are those of the initial pairs among all the pairs.
  void run(const std::vector<keypointPair*>& initial, ClusterOutcome& out,
           const int* indices = nullptr);

private:
  struct Fit {
    bool ok = false;
    double x[4] = {0, 0, 0, 0};
    double error = -1;
  };
  struct Rebuild {
    std::vector<int> members;  // in pair order
    uint64_t hash;             // of members
    int sameAs = -1;           // an earlier rebuild that kept the same pairs
    int sameHash = -1;         // the rebuild before it with the same members' hash
                               // (among those that are not sameAs another)
    int sameKeyHash = -1;      // the rebuild before it with the same key's hash
    bool fitted = false;
    Fit fit;
  };
  struct RebuildKey {
    int stage;
    uint64_t x[4];
    bool operator==(const RebuildKey& o) const {
      return stage == o.stage && x[0] == o.x[0] && x[1] == o.x[1] && x[2] == o.x[2] &&
             x[3] == o.x[3];
    }
  };
  static uint64_t keyHash(const RebuildKey& k) {
    uint64_t h = static_cast<uint64_t>(k.stage);
    for (uint64_t v : k.x) h = mix(h, v);
    return h;
  }

  const Fit& fitOf(int entry);
  int rebuild(int stage, const double x[4]);
  void indexOrientations();
  struct Tolerance;
  void markWindowMembers(const Tolerance& t);

  const std::vector<keypointPair*>& pairs_;
  const houghKernels& kernels_;
  const size_t n_;
  // What the rebuilds and fits read of every pair, gathered once.
  std::vector<double> imageX_, imageY_, modelX_, modelY_, scale_, orientation_;
  std::vector<float> fmx_, fmy_, fix_, fiy_;
  std::vector<int> near_;             // scratch of a rebuild (one spare entry)
  std::vector<double> nearSquared_;  // parallel to near_
  // Pairs by orientation, for finding those a rebuild's angle test can keep;
  // pairs with an orientation outside [-pi, pi] (or none) are always tried.
  struct Geometry {
    double modelX, modelY, imageX, imageY, scale, orientation;
    int index;
  };
  // The indexed pairs' geometry in the order of their orientations.
  std::vector<double> sortedOrientation_, sortedModelX_, sortedModelY_, sortedImageX_,
      sortedImageY_, sortedScale_;
  std::vector<int> sortedIndex_;
  std::vector<Geometry> unsorted_;
  std::vector<uint64_t> marks_;  // scratch: the members of a rebuild as bits
  std::vector<Rebuild> rebuilds_;
  std::vector<RebuildKey> rebuildKeys_;  // parallel to rebuilds_
  ChainIndex rebuildIndex_;              // rebuilds by their key's hash
  ChainIndex rebuildsByMembers_;         // rebuilds by their members' hash
  size_t remembered_ = 0;
  FitInput input_;
};


// The inlier flags of a cluster's last rebuild, written to the test keypoints
// in pair order.
void writeInlierFlags(const ClusterOutcome& done, const std::vector<keypointPair*>& allPairs);

}  // namespace houghDetail

// The largest t whose rounded square root is not above d (d positive and
// finite): the rebuilds compare squared offsets with it instead of taking
// their square roots.
double largestSquareWithin(double d);

#endif
