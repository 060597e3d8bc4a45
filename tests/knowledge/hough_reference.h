/*
 * Declares counterparts of the fitting and clustering functions in knowledge/hough.h; the separate
 * namespace lets one test call both versions on the same correspondences and compare the results.
 */
#ifndef TAVORIN_TESTS_KNOWLEDGE_HOUGH_REFERENCE_H
#define TAVORIN_TESTS_KNOWLEDGE_HOUGH_REFERENCE_H

#include <vector>

#include <newmat/newmat.h>

#include "records/keypoint.h"
#include "records/keypointpair.h"

// The straightforward clustering and fitting, for comparison.
namespace reference {

NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error);
NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers);
// The keypoint lists are passed by value, but their pointers still lead to the caller's keypoints.
void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists);

}  // namespace reference

#endif
