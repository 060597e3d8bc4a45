// The similarity transform of a fitted column: its scale and rotation, and
// the projection of an image keypoint back into the model's frame.

#include "knowledge/projection.h"

#include <cmath>

#include "knowledge/houghcommon.h"
#include "records/angle.h"

using houghDetail::single;

void similarityScaleAndAngle(double a, double b, double* scale, double* angle) {
  const double s = std::sqrt(single(a * a) + b * b);
  double c = a / s;
  if (c > 1) c = 1;
  if (c < -1) c = -1;
  double theta = std::acos(c);  // NaN stays NaN
  if (b / s < 0) theta = -theta;
  *scale = s;
  *angle = theta;
}

modelToImageTransform transformParameters(NEWMAT::Matrix* transform) {
  modelToImageTransform t;
  t.a = single((*transform)(1, 1));
  t.b = single((*transform)(2, 1));
  t.translationX = single((*transform)(3, 1));
  t.translationY = single((*transform)(4, 1));
  similarityScaleAndAngle(t.a, t.b, &t.scale, &t.orientation);
  if (std::isnan(t.orientation)) t.orientation = 0.0;
  return t;
}

void projectIntoModel(keypoint* k, const modelToImageTransform& t) {
  const double d = t.a * t.a + t.b * t.b;
  const double dx = k->imageX - t.translationX;
  const double dy = k->imageY - t.translationY;
  k->modelX = (t.a * dx + t.b * dy) / d;
  k->modelY = (t.a * dy - t.b * dx) / d;
  k->modelScale = k->imageScale / t.scale;
  k->modelOrientation = wrapAngle(k->imageOrientation - t.orientation);
}
