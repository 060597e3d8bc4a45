#ifndef TAVORIN_KNOWLEDGE_HOUGH_H
#define TAVORIN_KNOWLEDGE_HOUGH_H

// Internal to the knowledge base (not installed): the versions of Hough
// clustering and fitting, and the pose bins, exposed so that the binning can
// be checked on its own.

#include <vector>

#include <newmat/newmat.h>

#include "knowledge/HoughHash.h"
#include "records/keypoint.h"
#include "records/keypointpair.h"

class model;
struct houghKernels;

// The fast forms of getBestHoughTransforms, getBestTransform2 and
// leastSquareSolution (declared in KnowledgeBase.h, where they run on
// vectorHoughKernels()), on the given inner loops (houghkernels.h).
void houghTransformsWith(const houghKernels& kernels, std::vector<NEWMAT::Matrix>* transforms,
                         std::vector<keypoint*> testKeypoints,
                         std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                         std::vector<std::vector<keypointPair*>*>* pairLists);
NEWMAT::Matrix bestTransformWith(const houghKernels& kernels, std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers);
NEWMAT::Matrix leastSquaresWith(const houghKernels& kernels, std::vector<keypointPair*> pairs,
                                double* error);

// The straightforward forms of getBestHoughTransforms, getBestTransform2 and
// leastSquareSolution (declared in KnowledgeBase.h), which the fast ones equal
// bit for bit: results, printed text and every effect on the test keypoints.
namespace houghReference {
NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error);
NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers);
void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists);
}  // namespace houghReference

// One implementation of the three, by function pointer.
struct houghVersion {
  const char* name;
  void (*getBestHoughTransforms)(std::vector<NEWMAT::Matrix>* transforms,
                                 std::vector<keypoint*> testKeypoints,
                                 std::vector<keypoint*> storedKeypoints,
                                 std::vector<double>* errors,
                                 std::vector<std::vector<keypointPair*>*>* pairLists);
  NEWMAT::Matrix (*getBestTransform2)(std::vector<keypointPair*> allPairs,
                                      std::vector<keypointPair*> initialPairs, double* error,
                                      std::vector<keypointPair*>** inliers);
  NEWMAT::Matrix (*leastSquareSolution)(std::vector<keypointPair*> pairs, double* error);
};

// Every implementation, the straightforward one first: the straightforward
// forms, the fast ones on the vector kernels ("fast"; the portable kernels
// where those are not built), and the fast ones on the portable kernels.
extern const houghVersion houghVersions[];
extern const int houghVersionCount;

// Every correspondence votes for this many bins: two per dimension.
const int kHoughVotes = 16;

// The bins a correspondence with backward values (bx, by, bs, bo) votes for,
// keyed by the stored model m, in voting order: scale bin (lower, upper),
// then orientation bin (lower, upper), then x bin, then y bin. A scale that
// is zero, negative or not finite gives not-a-number bins, which never equal
// another bin.
void houghVoteBins(double bx, double by, double bs, double bo, ::model* m,
                   HoughKey out[kHoughVotes]);

#endif
