#ifndef TAVORIN_KNOWLEDGE_PROJECTION_H
#define TAVORIN_KNOWLEDGE_PROJECTION_H

#include <newmat/newmat.h>

#include "records/keypoint.h"

// Internal to the knowledge base (not installed): the similarity transform of
// a fitted column (a, b, tx, ty), which maps a model's frame to an image, and
// the projection of an image keypoint back into the model's frame.
struct modelToImageTransform {
  double a;            // single-precision entries, widened
  double b;
  double scale;        // sqrt(a^2 + b^2)
  double orientation;  // radians, the angle of (a, b)
  double translationX;
  double translationY;
};

modelToImageTransform transformParameters(NEWMAT::Matrix* transform);

// Overwrites k's model-frame fields with its image-frame fields mapped through
// the inverse of t; the orientation is wrapped into (-pi, pi].
void projectIntoModel(keypoint* k, const modelToImageTransform& t);

#endif
