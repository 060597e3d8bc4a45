// Guided matching of a model's tentative correspondences under a homography
// grown from an accepted similarity, and the plausibility of its outline.

#include "service/refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "service/outline.h"

namespace {

// Indices of the tentative pairs within `tolerance` pixels of the
// homography's prediction, the nearest one per test keypoint, in input order.
std::vector<int> agreeing(const std::vector<tentativePair>& tentative, const double h[9],
                          double tolerance) {
  const double limit = tolerance * tolerance;
  std::unordered_map<int, size_t> slotOfTest;  // test keypoint -> index into chosen
  std::vector<int> chosen;
  std::vector<double> chosenError;
  for (size_t i = 0; i < tentative.size(); ++i) {
    const double e = transferErrorSquared(h, tentative[i].points);
    if (!(e <= limit)) continue;
    auto found = slotOfTest.find(tentative[i].test);
    if (found == slotOfTest.end()) {
      slotOfTest.emplace(tentative[i].test, chosen.size());
      chosen.push_back(static_cast<int>(i));
      chosenError.push_back(e);
    } else if (e < chosenError[found->second]) {
      chosen[found->second] = static_cast<int>(i);
      chosenError[found->second] = e;
    }
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<pointPair> pointsOf(const std::vector<tentativePair>& tentative,
                                const std::vector<int>& indices) {
  std::vector<pointPair> points;
  points.reserve(indices.size());
  for (int i : indices) points.push_back(tentative[static_cast<size_t>(i)].points);
  return points;
}

bool mapBox(const double h[9], const double box[4], double corners[8]) {
  const double x[4] = {box[0], box[2], box[2], box[0]};
  const double y[4] = {box[1], box[1], box[3], box[3]};
  for (int c = 0; c < 4; ++c)
    if (!mapThroughHomography(h, x[c], y[c], &corners[2 * c], &corners[2 * c + 1])) return false;
  return true;
}

// A homography outline that a planar object seen by a camera can have:
// every corner in front, convex and turning the way the model rectangle
// does (no mirror image), with an area near the similarity's.
bool plausible(const double h[9], const double box[4], double scaleSquared,
               const AnswerOptions& options, double corners[8]) {
  const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                     h[2] * (h[3] * h[7] - h[4] * h[6]);
  if (!(det > 0)) return false;
  if (!mapBox(h, box, corners) || !convexClockwise(corners)) return false;
  const double boxArea = (box[2] - box[0]) * (box[3] - box[1]);
  const double ratio = outlineArea(corners, 4) / (scaleSquared * boxArea);
  return ratio >= 1 / options.areaRatioLimit && ratio <= options.areaRatioLimit;
}

}  // namespace

refinement refineOutline(const std::vector<pointPair>& inliers,
                         const std::vector<tentativePair>& tentative, const double similarity[4],
                         const double box[4], const AnswerOptions& options) {
  refinement result;
  similarityHomography(similarity[0], similarity[1], similarity[2], similarity[3],
                       result.modelToImage);
  mapBox(result.modelToImage, box, result.corners);
  const double scaleSquared = similarity[0] * similarity[0] + similarity[1] * similarity[1];
  if (!(box[2] > box[0]) || !(box[3] > box[1]) || !(scaleSquared > 0)) return result;

  // The start: the homography of the similarity's inliers, or the similarity
  // itself when they determine none (too few, or on one line).
  double h[9];
  if (!fitHomography(inliers, h))
    similarityHomography(similarity[0], similarity[1], similarity[2], similarity[3], h);

  // Wide tolerances first, so that a start fitted to part of the object
  // reaches the rest, then the final one until the support settles.
  std::vector<int> support;
  const double tolerance = options.supportTolerance;
  for (int round = 0; round < options.rounds; ++round) {
    const double t = tolerance * std::max(1.0, 4.0 / (1 << std::min(round, 2)));
    std::vector<int> next = agreeing(tentative, h, t);
    if (next.size() < 4) break;
    double fitted[9];
    if (!fitHomography(pointsOf(tentative, next), fitted)) break;
    const bool settled = t == tolerance && next == support;
    for (int i = 0; i < 9; ++i) h[i] = fitted[i];
    support.swap(next);
    if (settled) break;
  }
  if (options.gaussNewton && support.size() >= 4)
    refineHomography(pointsOf(tentative, support), h, options.gaussNewtonIterations);
  support = agreeing(tentative, h, tolerance);

  double corners[8];
  if (static_cast<int>(support.size()) < options.minimumSupport ||
      !plausible(h, box, scaleSquared, options, corners))
    return result;
  result.homographyStands = true;
  for (int i = 0; i < 9; ++i) result.modelToImage[i] = h[i];
  for (int i = 0; i < 8; ++i) result.corners[i] = corners[i];
  result.support.swap(support);
  return result;
}
