// The keypoint pair: a correspondence and its offsets, fixed at construction.

#include "records/keypointpair.h"

#include "records/angle.h"

// Works out how key1's image position, scale and orientation map onto key2's model frame, and
// keeps the result, so later changes to either keypoint do not reach the pair.
keypointPair::keypointPair(keypoint* key1, keypoint* key2) : key1(key1), key2(key2) {
  deltaX = key2->modelX - key1->imageX;
  deltaY = key2->modelY - key1->imageY;
  // key1's imageScale must not be zero. Scales 4 and 2 give 2 here and 0.5 backward.
  scaleRatio = key2->modelScale / key1->imageScale;
  deltaOrientation = key2->modelOrientation - key1->imageOrientation;
  // Orientations 3.0 and -3.0 differ by 6.0, which wraps to about -0.283.
  deltaOrientation = wrapAngle(deltaOrientation);
}

keypointPair::keypointPair(keypointPair* other)
    : deltaX(other->deltaX), deltaY(other->deltaY), scaleRatio(other->scaleRatio),
      deltaOrientation(other->deltaOrientation), key1(other->key1), key2(other->key2) {}

keypoint* keypointPair::getKey1() { return key1; }
keypoint* keypointPair::getKey2() { return key2; }

void keypointPair::getForwardTransform(double* dx, double* dy, double* scale,
                                       double* orientation) {
  *dx = deltaX;
  *dy = deltaY;
  *scale = scaleRatio;
  *orientation = deltaOrientation;
}

void keypointPair::getBackwardTransform(double* dx, double* dy, double* scale,
                                        double* orientation) {
  *dx = -deltaX;
  *dy = -deltaY;
  *scale = 1.0 / scaleRatio;
  *orientation = -deltaOrientation;
}
