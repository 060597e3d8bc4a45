#ifndef TAVORIN_SERVICE_REFINEMENT_H
#define TAVORIN_SERVICE_REFINEMENT_H

// The refinement of an accepted similarity into a plane homography: fitted
// to the similarity's inliers, its support grown over every tentative
// correspondence of the model that agrees with it (guided matching), refitted
// for a few rounds, and kept only when its outline is plausible.

#include <vector>

#include "knowledge/homography.h"
#include "service/Answer.h"

// A tentative correspondence of one model (a pair of its match-table lists);
// `test` tells test keypoints apart (equal for the same test keypoint).
struct tentativePair {
  pointPair points;
  int test;
};

// What refinement found. When the homography stands, modelToImage holds it
// and `support` the tentative pairs (indices) that agree with it, at most
// one per test keypoint; otherwise modelToImage is the similarity and
// support is empty. `corners` is the outline either way.
struct refinement {
  bool homographyStands = false;
  double modelToImage[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double corners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int> support;
};

// similarity is (a, b, tx, ty) from the model frame to the image; box the
// model-frame rectangle (left, top, right, bottom) whose corners make the
// outline. inliers are the similarity's own pairs (its start), tentative
// every correspondence that may join.
refinement refineOutline(const std::vector<pointPair>& inliers,
                         const std::vector<tentativePair>& tentative, const double similarity[4],
                         const double box[4], const AnswerOptions& options);

#endif
