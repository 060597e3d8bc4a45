// One recognition result: which model of which object, how probable and how
// well fitted, and the pose of the model in the test image.
#ifndef TAVORIN_SERVICE_SIFTMATCH_H
#define TAVORIN_SERVICE_SIFTMATCH_H

// The pose is the similarity from the model's frame (the frame of the image
// that founded the model) to the test image:
//   test x = scale*cos(orientation)*x - scale*sin(orientation)*y + columnTranslation
//   test y = scale*sin(orientation)*x + scale*cos(orientation)*y + rowTranslation
// Recognition hands out records allocated with new, which the caller deletes.
class SiftMatch {
public:
  int objectID;
  int modelID;
  // The probability that the inliers are not an accident, 0..1; passed
  // "probOfMatch". 1 for a model training has just made.
  double probOfMatch;
  // The least-squares fit error of the pose over its n inlier pairs, in
  // test-image pixels: sqrt(2 S / (2n - 4) / 2n), S the sum of the squared x
  // and y residuals. Passed "errorThreshold"; 0 for a model training has just
  // made. Training merges into a model only up to
  // ServiceSettings::kMergeErrorLimit.
  double error;
  double scale;              // test-image pixels per model-frame pixel
  double orientation;        // radians, in [-pi, pi]
  double columnTranslation;  // test-image pixels
  double rowTranslation;     // test-image pixels

  // Starts defined: no object or model (-1), probability and error 0, the
  // identity pose.
  SiftMatch();
  // Eight labelled lines on standard output, each after prefix (null: none).
  void print(const char* prefix);
};

#endif
