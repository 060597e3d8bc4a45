#ifndef TAVORIN_KNOWLEDGE_PROJECTION_H
#define TAVORIN_KNOWLEDGE_PROJECTION_H

// Internal to the knowledge base (not installed): the similarity transform of
// a fitted column (a, b, tx, ty), which maps a model's frame to an image, and
// the projection of an image keypoint back into the model's frame (and the
// keygroup links that learning and unlearning make alike).

#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "records/keypoint.h"

// The scale and rotation of the similarity (a, b): scale = sqrt(a^2 + b^2)
// with a^2 rounded to single precision before b^2 is added, angle = the
// arccos of a / scale clamped into [-1, 1], negated when b / scale < 0
// (radians, in [-pi, pi]). The angle is not a number when a / scale is not
// (a zero, infinite or not-a-number column). Every conversion of a column
// goes through this; they differ only there: the rebuilds of transform
// fitting keep the NaN (no pair agrees with it), while the reported pose of
// learning, unlearning and the service's matches (transformParameters,
// SiftTavorin::convertSiftMatchFromModelMatchingInfo) take 0.
void similarityScaleAndAngle(double a, double b, double* scale, double* angle);

struct modelToImageTransform {
  double a;            // single-precision entries, widened
  double b;
  double scale;        // sqrt(a^2 + b^2)
  double orientation;  // radians, the angle of (a, b)
  double translationX;
  double translationY;
};

// a and b rounded to single precision, the translation too; an undefined
// angle is 0.
modelToImageTransform transformParameters(NEWMAT::Matrix* transform);

// Overwrites k's model-frame fields with its image-frame fields mapped through
// the inverse of t; the orientation is wrapped into (-pi, pi].
void projectIntoModel(keypoint* k, const modelToImageTransform& t);

// Links g to the keygroups of k's transform matches that lie in the models of
// the first three candidates, at most three links. Both directions when
// bothWays, else only g lists them (its model is not stored).
void linkToCandidateKeygroups(keypoint* k, keygroup* g,
                              const std::vector<KnowledgeBase::modelMatchingInfo*>& candidates,
                              bool bothWays);

#endif
