#ifndef TAVORIN_RECORDS_KEYPOINTPAIR_H
#define TAVORIN_RECORDS_KEYPOINTPAIR_H

// The keypoint pair: a tentative correspondence between a test keypoint and a
// stored keypoint.

#include "records/keypoint.h"

// A tentative correspondence: key1 is a test-image keypoint, key2 a stored
// keypoint. The offsets are fixed at construction; neither key is owned.
class keypointPair {
public:
  double deltaX;            // key2.modelX - key1.imageX
  double deltaY;            // key2.modelY - key1.imageY
  double scaleRatio;        // key2.modelScale / key1.imageScale
  double deltaOrientation;  // key2.modelOrientation - key1.imageOrientation, in (-pi, pi]
  keypoint* key1;
  keypoint* key2;

  keypointPair(keypoint* key1, keypoint* key2);
  explicit keypointPair(keypointPair* other);

  keypoint* getKey1();
  keypoint* getKey2();
  void getForwardTransform(double* dx, double* dy, double* scale, double* orientation);
  // Test image relative to model: negated offsets, reciprocal scale.
  void getBackwardTransform(double* dx, double* dy, double* scale, double* orientation);
};

#endif
