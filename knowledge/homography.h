#ifndef TAVORIN_KNOWLEDGE_HOMOGRAPHY_H
#define TAVORIN_KNOWLEDGE_HOMOGRAPHY_H

// Plane homographies from a model frame to a test image: the least-squares
// fit to point correspondences (normalised direct linear transform, then
// Gauss-Newton on the transfer error) and the mapping of points. A
// homography is 9 doubles, row-major: model (x, y) maps to
// ((h0 x + h1 y + h2) / w, (h3 x + h4 y + h5) / w), w = h6 x + h7 y + h8.

#include <vector>

// One correspondence: a model-frame position and the test-image position it
// was matched to (pixels both).
struct pointPair {
  double modelX;
  double modelY;
  double imageX;
  double imageY;
};

// The algebraic least-squares homography of at least four correspondences,
// computed on coordinates moved to their centroid and scaled to a mean
// distance of sqrt(2) on either side, so that pixel units do not spoil the
// conditioning. Scaled so that the entries' squares sum to 1, with the sign
// that puts the model points' centroid in front (w > 0 there).
// False, with modelToImage untouched, for fewer than four pairs, a
// non-finite coordinate, model or image points on one line (or one point),
// or a solution that the data leaves undetermined.
bool fitHomography(const std::vector<pointPair>& pairs, double modelToImage[9]);

// Gauss-Newton (with Levenberg damping) on the sum of squared transfer
// errors in the image, from the given homography, for at most `iterations`
// steps. Each accepted step lowers the sum; the result is never worse than
// the start. False, with modelToImage untouched, for fewer than four pairs, a
// non-finite coordinate, points on one line (either side), or a start that
// maps a pair's model point to or beyond the horizon.
bool refineHomography(const std::vector<pointPair>& pairs, double modelToImage[9],
                      int iterations);

// Maps a model point into the image. False (outputs untouched) when the
// point lies on or beyond the horizon (w <= 0: the homography's sign says
// which side is in front) or the result is not finite.
bool mapThroughHomography(const double modelToImage[9], double x, double y, double* imageX,
                          double* imageY);

// Squared distance in the image between the mapped model point and the
// pair's image point; +infinity when the model point does not map.
double transferErrorSquared(const double modelToImage[9], const pointPair& pair);

// The homography of the similarity (a, b, tx, ty): x' = a x - b y + tx,
// y' = b x + a y + ty.
void similarityHomography(double a, double b, double tx, double ty, double modelToImage[9]);

#endif
