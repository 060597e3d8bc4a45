// The straightforward Hough clustering and fitting (newmat for every fit, the
// slot table as the accumulator, every cluster fitted from scratch, every
// rebuild a pass over all pairs): the oracle that the fast code in the other
// Hough files must reproduce bit for bit, with the same signatures.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/Hashtable.h"
#include "knowledge/HoughHash.h"
#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/settings.h"
#include "records/keygroup.h"
#include "records/angle.h"
#include "records/keypointpair.h"

namespace {

using KnowledgeSettings::kFitAngle;
using KnowledgeSettings::kFitDistance;
using KnowledgeSettings::kFitScale;
using KnowledgeSettings::kFitStages;
using KnowledgeSettings::kMinInliers;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

typedef Hashtable<std::vector<keypointPair*>, HoughKey, hashHoughKey, HoughKeyEquals> HoughTable;

// Rounded to single precision; beyond its range, infinite (a plain cast
// would be undefined there).
float single(double v) {
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

NEWMAT::Matrix zeroTransform() {
  NEWMAT::Matrix z(4, 1);
  z = 0.0;
  return z;
}

bool sameEntries(const NEWMAT::Matrix& x, const double prev[4]) {
  for (int i = 0; i < 4; ++i)
    if (x.element(i, 0) != prev[i]) return false;
  return true;
}

bool sameTransform(const NEWMAT::Matrix& x, const NEWMAT::Matrix& y) {
  if (x.Nrows() != y.Nrows() || x.Ncols() != y.Ncols()) return false;
  for (int r = 0; r < x.Nrows(); ++r)
    for (int c = 0; c < x.Ncols(); ++c)
      if (x.element(r, c) != y.element(r, c)) return false;
  return true;
}

// Least squares over the pairs through the normal equations. False for a set
// whose fit is undefined; x and err are then untouched.
bool fitSimilarity(const std::vector<keypointPair*>& pairs, NEWMAT::Matrix& x, double& err) {
  const int n = static_cast<int>(pairs.size());
  if (n == 0) return false;
  try {
    NEWMAT::Matrix A(2 * n, 4);
    NEWMAT::Matrix r(2 * n, 1);
    bool onePosition = true;  // all stored positions equal: A'A is singular
    const float x0 = single(pairs[0]->key2->modelX);
    const float y0 = single(pairs[0]->key2->modelY);
    for (int k = 0; k < n; ++k) {
      const keypoint* s = pairs[k]->key2;
      const keypoint* t = pairs[k]->key1;
      // Entries are kept to single precision.
      const float sx = single(s->modelX);
      const float sy = single(s->modelY);
      if (!(sx == x0 && sy == y0)) onePosition = false;
      A.element(2 * k, 0) = sx;
      A.element(2 * k, 1) = -sy;
      A.element(2 * k, 2) = 1;
      A.element(2 * k, 3) = 0;
      r.element(2 * k, 0) = single(t->imageX);
      A.element(2 * k + 1, 0) = sy;
      A.element(2 * k + 1, 1) = sx;
      A.element(2 * k + 1, 2) = 0;
      A.element(2 * k + 1, 3) = 1;
      r.element(2 * k + 1, 0) = single(t->imageY);
    }
    if (onePosition) return false;

    NEWMAT::Matrix solution = (A.t() * A).i() * A.t() * r;
    // The transform's entries are single precision, like every matrix entry.
    for (int i = 0; i < 4; ++i) {
      solution.element(i, 0) = single(solution.element(i, 0));
      if (!std::isfinite(solution.element(i, 0))) return false;
    }

    NEWMAT::Matrix e = A * solution - r;
    double sum = 0;
    for (int i = 0; i < 2 * n; ++i) {
      const float ei = single(e.element(i, 0));
      sum += static_cast<double>(ei) * ei;
    }
    err = std::sqrt(2 * sum / (2 * n - 4) / (2 * n));
    x = solution;
    return true;
  } catch (NEWMAT::BaseException&) {
    // Singular normal matrix and the like.
    return false;
  } catch (...) {
    return false;
  }
}

// The pairs that can be fitted: both keypoints present.
std::vector<keypointPair*> usablePairs(const std::vector<keypointPair*>& pairs) {
  std::vector<keypointPair*> out;
  out.reserve(pairs.size());
  for (keypointPair* p : pairs)
    if (p && p->key1 && p->key2) out.push_back(p);
  return out;
}

}  // namespace

namespace houghReference {

NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error) {
  NEWMAT::Matrix x = zeroTransform();
  double err = -1;
  if (!fitSimilarity(usablePairs(pairs), x, err)) {
    x = 0.0;
    err = -1;
  }
  if (error) *error = err;
  return x;
}

namespace {

// The whole of transform fitting from a starting set. When the inlier set was
// rebuilt at least once, *flags (if given) receives for each pair of allPairs
// the inlier flag the last rebuild gave its test keypoint; otherwise it is
// left empty. Deterministic in allPairs and initialPairs alone, which lets a
// cluster that starts from the same set be replayed instead of refitted.
NEWMAT::Matrix fitCluster(const std::vector<keypointPair*>& allPairs,
                          const std::vector<keypointPair*>& initialPairs, double* error,
                          std::vector<keypointPair*>** inliers, std::vector<char>* flags) {
  std::vector<keypointPair*>* S = new std::vector<keypointPair*>(initialPairs);
  NEWMAT::Matrix result = zeroTransform();
  double err = -1;
  bool failed = false;   // a fit on the way was undefined
  bool rebuilt = false;

  // The fit of the current S, kept until S changes: refitting an unchanged
  // set gives the same numbers.
  NEWMAT::Matrix x = zeroTransform();
  double fitError = -1;
  bool fitOfS = false;

  // What the rebuilds read of every pair, gathered once: the loop below runs
  // up to 300 times over all pairs, and chasing both keypoint records each
  // time is most of its cost. The flags of the last rebuild go to the test
  // keypoints at the end, in pair order, as writing them on the way would.
  struct PairGeometry {
    double imageX, imageY, modelX, modelY, scale, orientation;
  };
  std::vector<PairGeometry> geometry(allPairs.size());
  for (size_t i = 0; i < allPairs.size(); ++i) {
    keypointPair* p = allPairs[i];
    double bx, by;
    PairGeometry& g = geometry[i];
    p->getBackwardTransform(&bx, &by, &g.scale, &g.orientation);
    g.imageX = p->key1->imageX;
    g.imageY = p->key1->imageY;
    g.modelX = p->key2->modelX;
    g.modelY = p->key2->modelY;
  }
  std::vector<char> lastFlags(allPairs.size());

  double maxDistance = kFitDistance;
  double maxScale = kFitScale;
  double maxAngle = kFitAngle;
  bool stop = false;
  for (int stage = 1; stage <= kFitStages && !stop; ++stage) {
    double prev[4] = {0, 0, 0, 0};
    for (int round = 0; round < KnowledgeSettings::kFitRounds; ++round) {
      if (!fitOfS) {
        if (!fitSimilarity(*S, x, fitError)) {
          failed = stop = true;
          break;
        }
        fitOfS = true;
      }
      if (sameEntries(x, prev)) break;  // converged
      for (int i = 0; i < 4; ++i) prev[i] = x.element(i, 0);

      const double a = prev[0], b = prev[1], tx = prev[2], ty = prev[3];
      const double sigma = std::sqrt(single(a * a) + b * b);
      double c = a / sigma;
      if (c > 1) c = 1;
      if (c < -1) c = -1;
      double theta = std::acos(c);
      if (b / sigma < 0) theta = -theta;

      S->clear();
      fitOfS = false;
      rebuilt = true;
      // Beyond this, the rounded square root exceeds maxDistance.
      const double far = maxDistance * (1 + 1e-9);
      const double farSquared = far * far;
      for (size_t i = 0; i < allPairs.size(); ++i) {
        const PairGeometry& g = geometry[i];
        const double bs = g.scale, bo = g.orientation;
        const double px = a * g.modelX - b * g.modelY + tx;
        const double py = b * g.modelX + a * g.modelY + ty;
        const double dx = g.imageX - px;
        const double dy = g.imageY - py;
        const double squared = dx * dx + dy * dy;
        // Most pairs lie far off: a squared distance clearly beyond the
        // limit cannot pass the exact test, so its square root, the scale
        // ratio and the angle are skipped (all pure, so nothing changes).
        bool in = false;
        if (!(squared > farSquared)) {
          const double delta = std::sqrt(squared);
          if (delta <= maxDistance) {
            // Scale disagreement, folded to at least 1; a ratio that is not a
            // positive number agrees with nothing.
            const double v = sigma / bs;
            const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
            if (rho <= maxScale) {
              // The rotation residual counts in both directions.
              in = std::fabs(wrapAngle(theta - bo)) <= maxAngle;
            }
          }
        }
        lastFlags[i] = in;
        if (in) S->push_back(allPairs[i]);
      }
      if (S->size() < kMinInliers) break;
    }
    if (S->size() < kMinInliers) stop = true;
    if (!stop && stage < kFitStages) {
      maxDistance = kFitDistance / (stage + 1);
      maxScale = kFitScale / (stage + 1);
      maxAngle = kFitAngle / (stage + 1);
    }
  }

  if (rebuilt)
    for (size_t i = 0; i < allPairs.size(); ++i) allPairs[i]->key1->inlier = lastFlags[i] != 0;

  if (!failed && S->size() >= kMinInliers) {
    if (!fitOfS && !fitSimilarity(*S, x, fitError)) {
      failed = true;
    } else {
      result = x;
      err = fitError;
    }
  }
  if (failed) S->clear();  // an undefined fit supports nothing

  for (keypointPair* p : *S) {
    p->key1->transformMatches.push_back(p->key2);
    p->key1->transformErrors.push_back(err);
  }
  if (flags) {
    flags->clear();
    if (rebuilt)
      for (keypointPair* p : allPairs) flags->push_back(p->key1->inlier);
  }
  if (error) *error = err;
  if (inliers)
    *inliers = S;
  else
    delete S;
  return result;
}

// What fitting a cluster did, to repeat its effects on the test keypoints for
// a later cluster that starts from the same pairs.
struct ClusterOutcome {
  std::vector<keypointPair*> inliers;
  std::vector<char> flags;
  double error;
};

void replay(const ClusterOutcome& done, const std::vector<keypointPair*>& allPairs) {
  if (!done.flags.empty())
    for (size_t i = 0; i < allPairs.size(); ++i) allPairs[i]->key1->inlier = done.flags[i];
  for (keypointPair* p : done.inliers) {
    p->key1->transformMatches.push_back(p->key2);
    p->key1->transformErrors.push_back(done.error);
  }
}

}  // namespace

NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers) {
  try {
    return fitCluster(usablePairs(allPairs), usablePairs(initialPairs), error, inliers, nullptr);
  } catch (...) {
    // Only running out of memory can get here.
    if (error) *error = -1;
    if (inliers) *inliers = new (std::nothrow) std::vector<keypointPair*>();
    return zeroTransform();
  }
}

void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists) {
  if (!transforms || !errors || !pairLists) return;
  transforms->clear();
  errors->clear();
  pairLists->clear();

  const size_t count = std::min(testKeypoints.size(), storedKeypoints.size());
  HoughTable table;
  std::vector<keypointPair*> pairs;
  std::vector<std::vector<keypointPair*>*> bins;
  // Keys live here; reserved up front so the table's pointers stay valid.
  std::vector<HoughKey> keys;
  pairs.reserve(count);
  keys.reserve(count * kHoughVotes);

  for (size_t k = 0; k < count; ++k) {
    keypoint* t = testKeypoints[k];
    keypoint* s = storedKeypoints[k];
    if (!t || !s) continue;
    keypointPair* pair = new keypointPair(t, s);
    pairs.push_back(pair);
    double bx, by, bs, bo;
    pair->getBackwardTransform(&bx, &by, &bs, &bo);
    HoughKey votes[kHoughVotes];
    houghVoteBins(bx, by, bs, bo, s->group ? s->group->parentModel : nullptr, votes);
    for (const HoughKey& vote : votes) {
      // A bin with a not-a-number edge equals no other: it keeps this single
      // vote, can never be tried, and is not worth a slot (all such keys hash
      // alike and would only lengthen each other's probe walks).
      if (std::isnan(vote.xBin) || std::isnan(vote.yBin) || std::isnan(vote.scaleBin) ||
          std::isnan(vote.orientationBin))
        continue;
      keys.push_back(vote);
      HoughKey* key = &keys.back();
      std::vector<keypointPair*>* bin = table.retrieve(key);
      if (!bin) {
        bin = new std::vector<keypointPair*>();
        bins.push_back(bin);
        table.insert(key, bin);
      }
      bin->push_back(pair);
    }
  }

  std::vector<std::vector<keypointPair*>*> candidates;
  for (int slot = 0; slot < table.tableSize; ++slot)
    if ((*table.occupied)[slot] && (*table.keys)[slot]) candidates.push_back((*table.values)[slot]);

  // Neighbouring bins often hold the very same pairs; fitting is determined by
  // its starting set, so such a cluster only repeats its effects on the test
  // keypoints, and its transform would be dropped as a duplicate anyway.
  std::map<std::vector<keypointPair*>, ClusterOutcome> fitted;
  for (std::vector<keypointPair*>* bin : candidates) {
    if (bin->size() < KnowledgeSettings::kMinClusterVotes) continue;
    auto earlier = fitted.find(*bin);
    if (earlier != fitted.end()) {
      replay(earlier->second, pairs);
      continue;
    }
    double err = -1;
    std::vector<keypointPair*>* S = nullptr;
    try {
      std::vector<char> flags;
      NEWMAT::Matrix M = fitCluster(pairs, *bin, &err, &S, &flags);
      fitted.emplace(*bin, ClusterOutcome{*S, flags, err});
      if (S->size() >= kMinInliers && err >= 0) {
        bool seen = false;
        for (const NEWMAT::Matrix& earlier : *transforms)
          if (sameTransform(earlier, M)) {
            seen = true;
            break;
          }
        if (!seen) {
          size_t j = 0;
          while (j < pairLists->size() && (*pairLists)[j]->size() > S->size()) ++j;
          std::vector<keypointPair*>* copy = new std::vector<keypointPair*>();
          copy->reserve(S->size());
          for (keypointPair* p : *S) copy->push_back(new keypointPair(p->key1, p->key2));
          transforms->insert(transforms->begin() + j, M);
          errors->insert(errors->begin() + j, err);
          pairLists->insert(pairLists->begin() + j, copy);
        }
      }
    } catch (...) {
      // Only running out of memory can get here; the cluster is dropped.
    }
    delete S;
  }

  for (keypointPair* p : pairs) delete p;
  for (std::vector<keypointPair*>* bin : bins) delete bin;
}

}  // namespace houghReference

