// The entry points of Hough clustering and fitting (the fast forms on the
// vector kernels), the fast forms on the portable kernels, and the list of
// every implementation for the code that compares them.

#include <utility>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/houghkernels.h"

// Each function here forwards to one of three shared templates of work, houghTransformsWith,
// bestTransformWith or leastSquaresWith, and differs from its siblings only in the kernels it
// hands over. The public names pass the vector kernels and the file-local ones the portable
// kernels, so both run the same algorithm. The table at the end sets these two families beside the
// straightforward one, behind identical signatures.
void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists) {
  // The lists arrive by value, so moving them on spares a second copy; the keypoints they point to
  // are still the caller's own.
  houghTransformsWith(vectorHoughKernels(), transforms, std::move(testKeypoints),
                      std::move(storedKeypoints), errors, pairLists);
}

NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers) {
  return bestTransformWith(vectorHoughKernels(), std::move(allPairs), std::move(initialPairs),
                           error, inliers);
}

NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error) {
  return leastSquaresWith(vectorHoughKernels(), std::move(pairs), error);
}

namespace {

// The signature must match the houghVersion pointer exactly, since the table stores this
// function's address.
void getBestHoughTransformsPortable(std::vector<NEWMAT::Matrix>* transforms,
                                    std::vector<keypoint*> testKeypoints,
                                    std::vector<keypoint*> storedKeypoints,
                                    std::vector<double>* errors,
                                    std::vector<std::vector<keypointPair*>*>* pairLists) {
  houghTransformsWith(portableHoughKernels(), transforms, std::move(testKeypoints),
                      std::move(storedKeypoints), errors, pairLists);
}

NEWMAT::Matrix getBestTransform2Portable(std::vector<keypointPair*> allPairs,
                                         std::vector<keypointPair*> initialPairs, double* error,
                                         std::vector<keypointPair*>** inliers) {
  return bestTransformWith(portableHoughKernels(), std::move(allPairs), std::move(initialPairs),
                           error, inliers);
}

NEWMAT::Matrix leastSquareSolutionPortable(std::vector<keypointPair*> pairs, double* error) {
  return leastSquaresWith(portableHoughKernels(), std::move(pairs), error);
}

}  // namespace

// Unqualified names pick the global functions above, so the first row needs its houghReference
// prefix. That row's fits append to the test keypoints' transformMatches and transformErrors, so
// running several rows over the same keypoints piles up entries unless they are reset between
// runs.
const houghVersion houghVersions[] = {
    {"straightforward", houghReference::getBestHoughTransforms, houghReference::getBestTransform2,
     houghReference::leastSquareSolution},
    {"fast", getBestHoughTransforms, getBestTransform2, leastSquareSolution},
    {"fast portable", getBestHoughTransformsPortable, getBestTransform2Portable,
     leastSquareSolutionPortable},
};
// Follows the table by itself: three rows give 3. Users of the header need it because the array is
// declared there without a size.
const int houghVersionCount = sizeof houghVersions / sizeof houghVersions[0];
