// Transform fitting from a cluster: the staged rebuild-and-refit loop over
// the pairs of one Hough call (ClusterFitter) and getBestTransform2.

#include "knowledge/clusterfit.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/projection.h"
#include "knowledge/settings.h"
#include "records/settings.h"
#include "records/angle.h"

namespace houghDetail {

namespace {

using KnowledgeSettings::kFitAngle;
using KnowledgeSettings::kFitDistance;
using KnowledgeSettings::kFitScale;
using KnowledgeSettings::kFitStages;
using KnowledgeSettings::kMinInliers;
using RecordSettings::kPi;
using RecordSettings::kTwoPi;

// A hash of an ascending list of indices, made from the words of its bit
// set: a few mixes per list instead of one per index.
uint64_t ascendingHash(const int* v, size_t n) {
  uint64_t h = n, word = 0;
  int at = n ? v[0] >> 6 : 0;
  for (size_t i = 0; i < n; ++i) {
    if ((v[i] >> 6) != at) {
      h = mix(h, mix(static_cast<uint64_t>(at), word));
      at = v[i] >> 6;
      word = 0;
    }
    word |= uint64_t(1) << (v[i] & 63);
  }
  if (n) h = mix(h, mix(static_cast<uint64_t>(at), word));
  return h;
}

// Orientations within this of [-pi, pi] are indexed. A pair's orientation is
// a wrapped difference, so in practice that is all of them.
const double kIndexedOrientation = kPi + 1e-6;
// Added to the angle tolerance when looking up candidates: far more than the
// rounding of the difference and its wrapping (a few units in the last place
// of 2 pi, below 1e-14), so no pair that passes the exact test is missed.
const double kAngleSlack = 1e-9;

// wrapAngle for a finite a with |a| <= 4 pi, where it only runs its loops.
inline double wrapNear(double difference) {
  double a = difference;
  while (a > kPi) a -= kTwoPi;
  while (a <= -kPi) a += kTwoPi;
  assert(bitsOf(a) == bitsOf(wrapAngle(difference)));
  return a;
}


// The three tests of a rebuild, in their order. The square root, the scale
// ratio and the angle are only needed for pairs that are not far off.
template <class G>
inline bool agrees(const G& g, double sq, const double sigma, const double theta,
                   const double maxDistance, const double maxScale, const double maxAngle) {
  const double delta = std::sqrt(sq);
  if (!(delta <= maxDistance)) return false;
  // Scale disagreement, folded to at least 1; a ratio that is not a
  // positive number agrees with nothing.
  const double v = sigma / g.scale;
  const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
  if (!(rho <= maxScale)) return false;
  // The rotation residual counts in both directions.
  return std::fabs(wrapAngle(theta - g.orientation)) <= maxAngle;
}

}  // namespace

ClusterFitter::ClusterFitter(const std::vector<keypointPair*>& allPairs,
                             const houghKernels& kernels)
    : pairs_(allPairs), kernels_(kernels), n_(allPairs.size()) {
  for (std::vector<double>* v : {&imageX_, &imageY_, &modelX_, &modelY_, &scale_, &orientation_})
    v->resize(n_);
  near_.resize(n_ + 1);
  nearSquared_.resize(n_ + 1);
  for (std::vector<float>* v : {&fmx_, &fmy_, &fix_, &fiy_}) v->resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    keypointPair* p = allPairs[i];
    double bx, by;
    p->getBackwardTransform(&bx, &by, &scale_[i], &orientation_[i]);
    imageX_[i] = p->key1->imageX;
    imageY_[i] = p->key1->imageY;
    modelX_[i] = p->key2->modelX;
    modelY_[i] = p->key2->modelY;
    fmx_[i] = single(modelX_[i]);
    fmy_[i] = single(modelY_[i]);
    fix_[i] = single(imageX_[i]);
    fiy_[i] = single(imageY_[i]);
  }
  indexOrientations();
}

const ClusterFitter::Fit& ClusterFitter::fitOf(int entry) {
  if (rebuilds_[entry].sameAs >= 0) entry = rebuilds_[entry].sameAs;
  Rebuild& r = rebuilds_[entry];
  if (!r.fitted) {
    input_.clear();
    for (int i : r.members) input_.add(fmx_[i], fmy_[i], fix_[i], fiy_[i]);
    r.fit.ok = input_.fit(kernels_, r.fit.x, &r.fit.error);
    r.fitted = true;
  }
  return r.fit;
}

void ClusterFitter::indexOrientations() {
  std::vector<std::pair<double, int>> sorted;
  sorted.reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    const double o = orientation_[i];
    const Geometry g{modelX_[i], modelY_[i], imageX_[i], imageY_[i], scale_[i], o,
                     static_cast<int>(i)};
    if (std::fabs(o) <= kIndexedOrientation)
      sorted.emplace_back(o, static_cast<int>(i));
    else
      unsorted_.push_back(g);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const auto& e : sorted) {
    const int i = e.second;
    sortedOrientation_.push_back(e.first);
    sortedModelX_.push_back(modelX_[i]);
    sortedModelY_.push_back(modelY_[i]);
    sortedImageX_.push_back(imageX_[i]);
    sortedImageY_.push_back(imageY_[i]);
    sortedScale_.push_back(scale_[i]);
    sortedIndex_.push_back(i);
  }
  marks_.assign((n_ + 63) / 64, 0);
}

// A rebuild's transform and tolerances.
struct ClusterFitter::Tolerance {
  double a, b, tx, ty, sigma, theta;
  double maxDistance, maxScale, maxAngle;
  double farSquared;  // beyond it, the rounded square root exceeds maxDistance
  double withinSquared;  // largestSquareWithin(maxDistance)
};

// Marks the pairs that agree with the transform, for a finite theta in
// [-pi, pi]. For an indexed orientation o the difference theta - o lies
// within 2 pi + 1e-6 of zero, so the angle test only passes o within
// maxAngle (plus rounding) of theta, theta - 2 pi or theta + 2 pi: only the
// pairs whose orientation is in one of those windows, widened by
// kAngleSlack, and the pairs not indexed are tested (all three tests must
// pass and none has side effects).
void ClusterFitter::markWindowMembers(const Tolerance& t) {
  const double reach = t.maxAngle + kAngleSlack;
  const double* begin = sortedOrientation_.data();
  const double* end = begin + sortedOrientation_.size();
  for (int turn = -1; turn <= 1; ++turn) {
    const double lo = t.theta + turn * kTwoPi - reach, hi = t.theta + turn * kTwoPi + reach;
    if (hi < -kIndexedOrientation || lo > kIndexedOrientation) continue;
    const size_t first = std::lower_bound(begin, end, lo) - begin;
    const size_t last = std::upper_bound(begin + first, end, hi) - begin;
    // The squared offsets of the window, two at a time; the square root test
    // as the comparison with withinSquared (NaN fails both).
    const size_t near = kernels_.nearPairs(
        sortedModelX_.data() + first, sortedModelY_.data() + first, sortedImageX_.data() + first,
        sortedImageY_.data() + first, last - first, t.a, t.b, t.tx, t.ty, t.withinSquared,
        near_.data(), nearSquared_.data());
    for (size_t c = 0; c < near; ++c) {
      if (!(nearSquared_[c] <= t.withinSquared)) continue;
      const size_t j = first + near_[c];
      // As in agrees: scale, then angle (theta and o both within pi + 1e-6
      // of zero, so the difference is within 4 pi).
      const double v = t.sigma / sortedScale_[j];
      const double rho = v > 0 ? (v >= 1 ? v : 1 / v) : kNaN;
      if (!(rho <= t.maxScale)) continue;
      if (!(std::fabs(wrapNear(t.theta - sortedOrientation_[j])) <= t.maxAngle)) continue;
      const int i = sortedIndex_[j];
      marks_[i >> 6] |= uint64_t(1) << (i & 63);
    }
  }
  for (const Geometry& g : unsorted_) {
    const double sq =
        squaredOffset(g.modelX, g.modelY, g.imageX, g.imageY, t.a, t.b, t.tx, t.ty);
    if (sq > t.farSquared) continue;
    if (agrees(g, sq, t.sigma, t.theta, t.maxDistance, t.maxScale, t.maxAngle))
      marks_[g.index >> 6] |= uint64_t(1) << (g.index & 63);
  }
}

// The set of pairs that agree with x at the stage's tolerances: distance
// 80, 40, 80/3 pixels; scale factor 4, 2, 4/3; rotation 30, 15, 10 degrees.
int ClusterFitter::rebuild(int stage, const double x[4]) {
  RebuildKey key{stage, {bitsOf(x[0]), bitsOf(x[1]), bitsOf(x[2]), bitsOf(x[3])}};
  const uint64_t keyHashed = keyHash(key);
  for (int e = rebuildIndex_.head(keyHashed); e >= 0; e = rebuilds_[e].sameKeyHash)
    if (rebuildKeys_[e] == key) return e;

  // (x / 1 is x: the first stage's tolerances are the settings themselves.)
  const double maxDistance = kFitDistance / stage;
  const double maxScale = kFitScale / stage;
  const double maxAngle = kFitAngle / stage;
  const double a = x[0], b = x[1], tx = x[2], ty = x[3];
  double sigma, theta;  // theta NaN when undefined: then no pair agrees
  similarityScaleAndAngle(a, b, &sigma, &theta);

  Rebuild r;
  // Beyond this, the rounded square root exceeds maxDistance: most pairs lie
  // far off, and their square root, scale ratio and angle are not needed.
  const double far = maxDistance * (1 + 1e-9);
  if (std::fabs(theta) <= kPi) {
    static const std::array<double, kFitStages> within = [] {
      std::array<double, kFitStages> w;
      for (int s = 1; s <= kFitStages; ++s) w[s - 1] = largestSquareWithin(kFitDistance / s);
      return w;
    }();
    const Tolerance t{a,        b,        tx,         ty,           sigma,
                      theta,    maxDistance, maxScale, maxAngle,    far * far,
                      within[stage - 1]};
    markWindowMembers(t);
    // The members in pair order.
    size_t count = 0;
    for (uint64_t m : marks_) count += __builtin_popcountll(m);
    r.members.reserve(count);
    for (size_t w = 0; w < marks_.size(); ++w) {
      uint64_t m = marks_[w];
      marks_[w] = 0;
      while (m) {
        r.members.push_back(static_cast<int>(w * 64 + __builtin_ctzll(m)));
        m &= m - 1;
      }
    }
  } else {
    // No orientation passes a not-a-number theta; kept exhaustive all the same.
    const size_t near = kernels_.nearPairs(modelX_.data(), modelY_.data(), imageX_.data(),
                                  imageY_.data(), n_, a, b, tx, ty, far * far, near_.data(),
                                  nearSquared_.data());
    struct {
      double scale, orientation;
    } g;
    for (size_t c = 0; c < near; ++c) {
      const int i = near_[c];
      g.scale = scale_[i];
      g.orientation = orientation_[i];
      if (agrees(g, nearSquared_[c], sigma, theta, maxDistance, maxScale, maxAngle))
        r.members.push_back(i);
    }
  }
  // Different transforms often keep the same pairs: their fit is shared.
  r.hash = ascendingHash(r.members.data(), r.members.size());
  for (int e = rebuildsByMembers_.head(r.hash); e >= 0; e = rebuilds_[e].sameHash)
    if (rebuilds_[e].members == r.members) {
      r.sameAs = e;
      break;
    }
  remembered_ += r.members.size() + 16;
  const int entry = static_cast<int>(rebuilds_.size());
  if (r.sameAs < 0) r.sameHash = rebuildsByMembers_.push(r.hash, entry);
  r.sameKeyHash = rebuildIndex_.push(keyHashed, entry);
  rebuilds_.push_back(std::move(r));
  rebuildKeys_.push_back(key);
  return entry;
}

void ClusterFitter::run(const std::vector<keypointPair*>& initial, ClusterOutcome& out,
                        const int* indices) {
  if (remembered_ > KnowledgeSettings::kFitMemory) {
    rebuilds_.clear();
    rebuildKeys_.clear();
    rebuildIndex_.clear();
    rebuildsByMembers_.clear();
    remembered_ = 0;
  }
  Fit initialFit;
  {
    input_.clear();
    if (indices) {
      // The entries gathered already (the same single-precision values).
      for (size_t k = 0; k < initial.size(); ++k) {
        const int i = indices[k];
        input_.add(fmx_[i], fmy_[i], fix_[i], fiy_[i]);
      }
    } else {
      for (keypointPair* p : initial) input_.add(p);
    }
    initialFit.ok = input_.fit(kernels_, initialFit.x, &initialFit.error);
  }

  int current = -1;  // the rebuild holding S; -1 while S is the initial set
  auto sizeOfS = [&]() -> size_t {
    return current < 0 ? initial.size() : rebuilds_[current].members.size();
  };
  const Fit* fit = nullptr;  // the fit of the current S, once made
  bool failed = false;       // a fit on the way was undefined
  bool rebuilt = false;
  bool stop = false;
  for (int stage = 1; stage <= kFitStages && !stop; ++stage) {
    double prev[4] = {0, 0, 0, 0};
    for (int round = 0; round < KnowledgeSettings::kFitRounds; ++round) {
      if (!fit) {
        fit = current < 0 ? &initialFit : &fitOf(current);
        if (!fit->ok) {
          failed = stop = true;
          break;
        }
      }
      if (fit->x[0] == prev[0] && fit->x[1] == prev[1] && fit->x[2] == prev[2] &&
          fit->x[3] == prev[3])
        break;  // converged
      for (int i = 0; i < 4; ++i) prev[i] = fit->x[i];
      current = rebuild(stage, prev);
      fit = nullptr;
      rebuilt = true;
      if (sizeOfS() < kMinInliers) break;
    }
    if (sizeOfS() < kMinInliers) stop = true;
  }

  out.rebuilt = rebuilt;
  out.lastMembers.clear();
  if (rebuilt) out.lastMembers = rebuilds_[current].members;
  for (double& v : out.x) v = 0;
  out.error = -1;
  if (!failed && sizeOfS() >= kMinInliers) {
    if (!fit) fit = current < 0 ? &initialFit : &fitOf(current);
    if (!fit->ok) {
      failed = true;
    } else {
      for (int i = 0; i < 4; ++i) out.x[i] = fit->x[i];
      out.error = fit->error;
    }
  }
  out.inliers.clear();
  if (!failed) {  // an undefined fit supports nothing
    if (current < 0) {
      out.inliers = initial;
    } else {
      out.inliers.reserve(out.lastMembers.size());
      for (int i : out.lastMembers) out.inliers.push_back(pairs_[i]);
    }
  }
}

void writeInlierFlags(const ClusterOutcome& done, const std::vector<keypointPair*>& allPairs) {
  std::vector<char> flags(allPairs.size(), 0);
  for (int i : done.lastMembers) flags[i] = 1;
  for (size_t i = 0; i < allPairs.size(); ++i) allPairs[i]->key1->inlier = flags[i] != 0;
}

}  // namespace houghDetail

// The rounded square root never decreases as its argument grows, so for any
// sq >= 0 or NaN: sqrt(sq) <= d exactly when sq <= largestSquareWithin(d).
double largestSquareWithin(double d) {
  const double inf = std::numeric_limits<double>::infinity();
  double t = d * d;
  while (std::sqrt(t) > d) t = std::nextafter(t, -inf);
  while (std::sqrt(std::nextafter(t, inf)) <= d) t = std::nextafter(t, inf);
  return t;
}

using houghDetail::ClusterFitter;
using houghDetail::ClusterOutcome;

namespace {

// The pairings a cluster leaves on its test keypoints.
void recordPairings(const ClusterOutcome& done) {
  for (keypointPair* p : done.inliers) {
    p->key1->transformMatches.push_back(p->key2);
    p->key1->transformErrors.push_back(done.error);
  }
}

}  // namespace

NEWMAT::Matrix bestTransformWith(const houghKernels& kernels, std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers) {
  using houghDetail::usablePairs;
  try {
    const std::vector<keypointPair*> all = usablePairs(allPairs);
    ClusterFitter fitter(all, kernels);
    ClusterOutcome done;
    fitter.run(usablePairs(initialPairs), done);
    if (done.rebuilt) houghDetail::writeInlierFlags(done, all);
    recordPairings(done);
    if (error) *error = done.error;
    if (inliers) *inliers = new std::vector<keypointPair*>(done.inliers);
    return houghDetail::transformMatrix(done.x);
  } catch (...) {
    // Only running out of memory can get here.
    if (error) *error = -1;
    if (inliers) *inliers = new (std::nothrow) std::vector<keypointPair*>();
    return houghDetail::zeroTransform();
  }
}
