// The plane homography fit: known homographies recovered from exact and
// noisy correspondences, the refinement's transfer error, degenerate inputs
// refused, and points beyond the horizon.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "knowledge/homography.h"
#include "util/testutil.h"

namespace {

struct Known {
  const char* what;
  double h[9];
};

// Perspective ones tilt a 400 x 300 model by up to about 60 degrees.
const Known kKnown[] = {
    {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"similarity", {0.8, -0.3, 120, 0.3, 0.8, 40, 0, 0, 1}},
    {"affine", {1.2, 0.4, -30, -0.1, 0.6, 200, 0, 0, 1}},
    {"graffiti-like", {0.763, -0.299, 225.7, 0.334, 1.014, -77.0, 3.47e-4, -1.44e-5, 1}},
    {"strong tilt", {0.5, 0.1, 300, -0.05, 0.9, 100, -1.2e-3, 4e-4, 1}},
};

void map(const double h[9], double x, double y, double* u, double* v) {
  const double w = h[6] * x + h[7] * y + h[8];
  *u = (h[0] * x + h[1] * y + h[2]) / w;
  *v = (h[3] * x + h[4] * y + h[5]) / w;
}

std::vector<pointPair> correspondences(const double h[9], int n, double noise) {
  std::uniform_real_distribution<double> x(0, 400), y(0, 300);
  std::normal_distribution<double> e(0, noise > 0 ? noise : 1);
  std::vector<pointPair> pairs;
  for (int i = 0; i < n; ++i) {
    pointPair p;
    p.modelX = x(testutil::rng());
    p.modelY = y(testutil::rng());
    map(h, p.modelX, p.modelY, &p.imageX, &p.imageY);
    if (noise > 0) {
      p.imageX += e(testutil::rng());
      p.imageY += e(testutil::rng());
    }
    pairs.push_back(p);
  }
  return pairs;
}

// Largest distance between where the two homographies put the model's corners.
double cornerDistance(const double a[9], const double b[9]) {
  const double xs[4] = {0, 400, 400, 0}, ys[4] = {0, 0, 300, 300};
  double worst = 0;
  for (int c = 0; c < 4; ++c) {
    double ua, va, ub, vb;
    map(a, xs[c], ys[c], &ua, &va);
    map(b, xs[c], ys[c], &ub, &vb);
    worst = std::max(worst, std::hypot(ua - ub, va - vb));
  }
  return worst;
}

double rmsTransfer(const double h[9], const std::vector<pointPair>& pairs) {
  double sum = 0;
  for (const pointPair& p : pairs) sum += transferErrorSquared(h, p);
  return std::sqrt(sum / static_cast<double>(pairs.size()));
}

TEST(HomographyFit, RecoversKnownHomographiesFromExactAndNoisyPairs) {
  testutil::seed(7);
  for (const Known& k : kKnown) {
    double h[9];
    ASSERT_TRUE(fitHomography(correspondences(k.h, 4, 0), h)) << k.what;
    EXPECT_LT(cornerDistance(h, k.h), 1e-6) << k.what << ": four exact pairs";
    ASSERT_TRUE(fitHomography(correspondences(k.h, 200, 0), h)) << k.what;
    EXPECT_LT(cornerDistance(h, k.h), 1e-6) << k.what << ": 200 exact pairs";

    // Half a pixel of noise on 200 pairs: the corners within a pixel, and
    // the refinement's transfer error no worse than the algebraic fit's.
    const std::vector<pointPair> noisy = correspondences(k.h, 200, 0.5);
    ASSERT_TRUE(fitHomography(noisy, h)) << k.what;
    EXPECT_LT(cornerDistance(h, k.h), 1.0) << k.what << ": noisy pairs";
    const double before = rmsTransfer(h, noisy);
    ASSERT_TRUE(refineHomography(noisy, h, 10)) << k.what;
    EXPECT_LE(rmsTransfer(h, noisy), before) << k.what;
    EXPECT_LT(cornerDistance(h, k.h), 1.0) << k.what << ": refined";
    // The true homography's error on the noise is about 0.7; the fit's at most that.
    EXPECT_LE(rmsTransfer(h, noisy), rmsTransfer(k.h, noisy)) << k.what;
  }
}

TEST(HomographyFit, RefinementReducesTheTransferErrorOfAPoorStart) {
  testutil::seed(8);
  const Known& k = kKnown[4];
  const std::vector<pointPair> pairs = correspondences(k.h, 100, 0.2);
  double h[9];
  ASSERT_TRUE(fitHomography(pairs, h));
  h[2] += 6;  // six pixels off
  h[7] *= 0.8;
  const double before = rmsTransfer(h, pairs);
  ASSERT_TRUE(refineHomography(pairs, h, 20));
  EXPECT_LT(rmsTransfer(h, pairs), 0.3);
  EXPECT_LT(rmsTransfer(h, pairs), before);
  EXPECT_LT(cornerDistance(h, k.h), 0.5);
}

TEST(HomographyFit, DegenerateInputsAreRefused) {
  testutil::seed(9);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<pointPair> line;
  for (int i = 0; i < 20; ++i) line.push_back(pointPair{10.0 * i, 5.0 * i, 3.0 * i + 7, 2.0 * i});
  std::vector<pointPair> imageLine = correspondences(identity, 20, 0);
  for (size_t i = 0; i < imageLine.size(); ++i) imageLine[i].imageY = 2 * imageLine[i].imageX;
  std::vector<pointPair> onePoint(10, pointPair{5, 5, 50, 60});
  std::vector<pointPair> notFinite = correspondences(identity, 10, 0);
  notFinite[3].imageX = std::numeric_limits<double>::quiet_NaN();
  // Three distinct points with one of them four times over.
  std::vector<pointPair> threePoints = correspondences(identity, 3, 0);
  for (int i = 0; i < 3; ++i) threePoints.push_back(threePoints[0]);

  // Refinement only minimises, so it takes points that leave the fit
  // undetermined; the others it refuses too.
  const struct {
    const char* what;
    std::vector<pointPair> pairs;
    bool refinementRefuses;
  } cases[] = {
      {"no pairs", {}, true},
      {"three pairs", correspondences(identity, 3, 0), true},
      {"model points on a line", line, true},
      {"image points on a line", imageLine, true},
      {"one point", onePoint, true},
      {"a non-finite coordinate", notFinite, true},
      {"three distinct points", threePoints, false},
  };
  for (const auto& c : cases) {
    double h[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(fitHomography(c.pairs, h)) << c.what;
    EXPECT_EQ(9.0, h[0]) << c.what << ": output untouched";
    if (!c.refinementRefuses) continue;
    EXPECT_FALSE(refineHomography(c.pairs, h, 5)) << c.what;
    EXPECT_EQ(9.0, h[4]) << c.what << ": output untouched";
  }
}

TEST(HomographyFit, PointsBeyondTheHorizonDoNotMap) {
  // w = 1 - x / 100: the line x = 100 is the horizon.
  const double h[9] = {1, 0, 0, 0, 1, 0, -0.01, 0, 1};
  double u = -1, v = -1;
  EXPECT_TRUE(mapThroughHomography(h, 50, 10, &u, &v));
  EXPECT_DOUBLE_EQ(100, u);
  EXPECT_DOUBLE_EQ(20, v);
  u = v = -1;
  EXPECT_FALSE(mapThroughHomography(h, 100, 10, &u, &v));
  EXPECT_FALSE(mapThroughHomography(h, 150, 10, &u, &v));
  EXPECT_EQ(-1, u);
  EXPECT_TRUE(std::isinf(transferErrorSquared(h, pointPair{150, 10, 0, 0})));
  EXPECT_DOUBLE_EQ(25, transferErrorSquared(h, pointPair{50, 10, 103, 24}));

  // The fit chooses the sign that puts its data in front, whatever the
  // eigen solver returns.
  const double flippedSign[9] = {-1, 0, -3, 0, -1, -4, 0, 0, -1};
  double fitted[9];
  ASSERT_TRUE(fitHomography(correspondences(flippedSign, 10, 0), fitted));
  EXPECT_TRUE(mapThroughHomography(fitted, 200, 150, &u, &v));
  EXPECT_NEAR(203, u, 1e-9);
  EXPECT_NEAR(154, v, 1e-9);
}

}  // namespace
