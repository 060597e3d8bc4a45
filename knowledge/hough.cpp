// The implementations of Hough clustering and fitting, listed for the code
// that compares them.

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"

const houghVersion houghVersions[] = {
    {"straightforward", houghReference::getBestHoughTransforms, houghReference::getBestTransform2,
     houghReference::leastSquareSolution},
    {"fast", getBestHoughTransforms, getBestTransform2, leastSquareSolution},
};
const int houghVersionCount = sizeof houghVersions / sizeof houghVersions[0];
