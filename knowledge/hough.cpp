// Hough clustering of tentative correspondences and least-squares fitting of
// the similarity transform (model frame to test image):
//   image x = a*modelX - b*modelY + tx,  image y = b*modelX + a*modelY + ty.
//
// No exception leaves these functions: a set whose fit is undefined (too few
// pairs, all stored positions equal, a singular normal matrix, a solution
// that is not finite) is a failed fit, reported as the zero transform with
// error -1, and Hough clustering drops it.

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
#include "records/keygroup.h"
#include "records/keypointpair.h"

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const double kBinAngle = 0.5235987755982988;  // pi/6, the orientation bin width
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

// Lower edge of the bin of width w holding v; truncation toward zero, so for
// a negative v this is the edge above it. Done in double so that no value can
// overflow an integer; + 0.0 turns a negative zero into zero.
double binEdge(double v, double w) { return std::trunc(v / w) * w + 0.0; }

// Into (-pi, pi]; not a number for a value that is not finite.
double wrapAngle(double a) {
  if (!std::isfinite(a)) return kNaN;
  if (std::fabs(a) > 4 * kPi) a = std::remainder(a, kTwoPi);
  while (a > kPi) a -= kTwoPi;
  while (a <= -kPi) a += kTwoPi;
  return a;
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
    for (int i = 0; i < 4; ++i)
      if (!std::isfinite(solution.element(i, 0))) return false;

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

void houghVoteBins(double bx, double by, double bs, double bo, ::model* m,
                   HoughKey out[kHoughVotes]) {
  double scales[2];
  if (!(bs > 0) || !std::isfinite(bs)) {
    // The halving and doubling below would not end (or not mean anything).
    scales[0] = scales[1] = kNaN;
  } else if (bs < 1) {
    double v = 1;
    while (v > bs) v *= 0.5;
    scales[0] = v;
    scales[1] = 2 * v;
  } else {
    double v = 1;
    while (bs > v) v *= 2;
    scales[0] = v / 2;
    scales[1] = v;
  }
  const double o0 = binEdge(bo, kBinAngle);
  const double orientations[2] = {o0, o0 + kBinAngle};

  int next = 0;
  for (double s : scales) {
    const double width = s * 320 * 0.25;
    const double x0 = binEdge(bx, width);
    const double y0 = binEdge(by, width);
    const double xs[2] = {x0, x0 + width};
    const double ys[2] = {y0, y0 + width};
    for (double o : orientations)
      for (double x : xs)
        for (double y : ys) {
          HoughKey& key = out[next++];
          key.model = m;
          key.xBin = x;
          key.yBin = y;
          key.scaleBin = s;
          key.orientationBin = o;
        }
  }
}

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

  double maxDistance = 80;
  double maxScale = 4;
  double maxAngle = kBinAngle;
  bool stop = false;
  for (int stage = 1; stage <= 3 && !stop; ++stage) {
    double prev[4] = {0, 0, 0, 0};
    for (int iteration = 0; iteration < 100; ++iteration) {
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
      for (keypointPair* p : allPairs) {
        keypoint* t = p->key1;
        keypoint* s = p->key2;
        double bx, by, bs, bo;
        p->getBackwardTransform(&bx, &by, &bs, &bo);
        const double px = a * s->modelX - b * s->modelY + tx;
        const double py = b * s->modelX + a * s->modelY + ty;
        const double dx = t->imageX - px;
        const double dy = t->imageY - py;
        const double delta = std::sqrt(dx * dx + dy * dy);
        // Scale disagreement, folded to at least 1; a ratio that is not a
        // positive number agrees with nothing.
        const double v = sigma / bs;
        const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
        const double phi = wrapAngle(theta - bo);
        // The rotation residual counts in both directions.
        const bool in = delta <= maxDistance && rho <= maxScale && std::fabs(phi) <= maxAngle;
        t->inlier = in;
        if (in) S->push_back(p);
      }
      if (S->size() < 4) break;
    }
    if (S->size() < 4) stop = true;
    if (!stop && stage < 3) {
      maxDistance = 80.0 / (stage + 1);
      maxScale = 4.0 / (stage + 1);
      maxAngle = kBinAngle / (stage + 1);
    }
  }

  if (!failed && S->size() >= 4) {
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
    if (bin->size() < 3) continue;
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
      if (S->size() >= 4 && err >= 0) {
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
