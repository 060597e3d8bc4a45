// Answers on synthetic data: refinement of a similarity into a homography
// among outliers, the degenerate cases that keep the similarity, the score
// against model matching's probability, ranking and merging.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "knowledge/matching.h"
#include "service/Answer.h"
#include "service/outline.h"
#include "service/refinement.h"
#include "util/testutil.h"

namespace {

const double kBox[4] = {0, 0, 400, 300};

void map(const double h[9], double x, double y, double* u, double* v) {
  const double w = h[6] * x + h[7] * y + h[8];
  *u = (h[0] * x + h[1] * y + h[2]) / w;
  *v = (h[3] * x + h[4] * y + h[5]) / w;
}

void boxCorners(const double h[9], double corners[8]) {
  const double xs[4] = {kBox[0], kBox[2], kBox[2], kBox[0]};
  const double ys[4] = {kBox[1], kBox[1], kBox[3], kBox[3]};
  for (int c = 0; c < 4; ++c) map(h, xs[c], ys[c], &corners[2 * c], &corners[2 * c + 1]);
}

double worstCorner(const double a[8], const double b[8]) {
  double worst = 0;
  for (int c = 0; c < 4; ++c)
    worst = std::max(worst, std::hypot(a[2 * c] - b[2 * c], a[2 * c + 1] - b[2 * c + 1]));
  return worst;
}

// The least-squares similarity (a, b, tx, ty) of the pairs, in closed form.
void fitSimilarity(const std::vector<pointPair>& pairs, double s[4]) {
  double mx = 0, my = 0, ix = 0, iy = 0;
  for (const pointPair& p : pairs) {
    mx += p.modelX;
    my += p.modelY;
    ix += p.imageX;
    iy += p.imageY;
  }
  const double n = static_cast<double>(pairs.size());
  mx /= n, my /= n, ix /= n, iy /= n;
  double sa = 0, sb = 0, sn = 0;
  for (const pointPair& p : pairs) {
    const double x = p.modelX - mx, y = p.modelY - my, u = p.imageX - ix, v = p.imageY - iy;
    sa += x * u + y * v;
    sb += x * v - y * u;
    sn += x * x + y * y;
  }
  s[0] = sa / sn;
  s[1] = sb / sn;
  s[2] = ix - (s[0] * mx - s[1] * my);
  s[3] = iy - (s[1] * mx + s[0] * my);
}

// A planar view: `good` correspondences over the model with noise, then
// `bad` ones at random image positions. The similarity's inliers are the
// good pairs within 60 pixels of the model's centre, as a similarity fitted
// to a part of a tilted object would find.
struct View {
  std::vector<tentativePair> tentative;
  std::vector<pointPair> inliers;
  double similarity[4];
};

View makeView(const double h[9], int good, int bad, double noise) {
  std::uniform_real_distribution<double> mx(kBox[0], kBox[2]), my(kBox[1], kBox[3]);
  std::uniform_real_distribution<double> ix(0, 640), iy(0, 480);
  std::normal_distribution<double> e(0, noise);
  View view;
  for (int i = 0; i < good + bad; ++i) {
    pointPair p{mx(testutil::rng()), my(testutil::rng()), 0, 0};
    if (i < good) {
      map(h, p.modelX, p.modelY, &p.imageX, &p.imageY);
      p.imageX += e(testutil::rng());
      p.imageY += e(testutil::rng());
      if (std::hypot(p.modelX - 200, p.modelY - 150) < 60) view.inliers.push_back(p);
    } else {
      p.imageX = ix(testutil::rng());
      p.imageY = iy(testutil::rng());
    }
    view.tentative.push_back(tentativePair{p, i});
  }
  fitSimilarity(view.inliers, view.similarity);
  return view;
}

// About 55 degrees of tilt with strong perspective: the far side is half as
// wide as the near one.
const double kTilted[9] = {0.9, 0.25, 150, 0.05, 0.55, 120, 4e-4, 1.3e-3, 1};

TEST(Refinement, RecoversAPerspectiveOutlineAmongOutliers) {
  testutil::seed(21);
  View view = makeView(kTilted, 200, 300, 0.4);
  // Near misses: true positions moved by 10 pixels must not join.
  for (int i = 0; i < 40; ++i) {
    tentativePair p = view.tentative[static_cast<size_t>(i)];
    p.points.imageX += 10;
    p.test = 1000 + i;
    view.tentative.push_back(p);
  }
  ASSERT_GE(view.inliers.size(), 8u);
  const refinement r = refineOutline(view.inliers, view.tentative, view.similarity, kBox,
                                     AnswerOptions());
  ASSERT_TRUE(r.homographyStands);
  double truth[8], similarityCorners[8];
  boxCorners(kTilted, truth);
  EXPECT_LT(worstCorner(r.corners, truth), 1.0);
  const double sim[9] = {view.similarity[0], -view.similarity[1], view.similarity[2],
                         view.similarity[1], view.similarity[0], view.similarity[3], 0, 0, 1};
  boxCorners(sim, similarityCorners);
  EXPECT_GT(worstCorner(similarityCorners, truth), 40.0) << "the case needs a homography";
  int good = 0;
  for (int i : r.support) {
    EXPECT_LT(i, 200) << "an outlier or a near miss supports the homography";
    good += i < 200;
  }
  EXPECT_GE(good, 190);
}

TEST(Refinement, DegenerateCasesKeepTheSimilarity) {
  testutil::seed(22);
  const double mirrored[9] = {-0.8, 0.1, 500, 0.1, 0.8, 80, 0, 0, 1};
  const double tooLarge[9] = {3, 0, 20, 0, 3, 10, 0, 0, 1};  // area 9 x the start's

  View collinear = makeView(kTilted, 200, 0, 0.3);
  for (tentativePair& p : collinear.tentative) {
    p.points.modelY = 0.5 * p.points.modelX;
    map(kTilted, p.points.modelX, p.points.modelY, &p.points.imageX, &p.points.imageY);
  }
  collinear.inliers.clear();
  for (int i = 0; i < 20; ++i) collinear.inliers.push_back(collinear.tentative[i].points);

  View few = makeView(kTilted, 6, 100, 0.3);
  few.inliers.assign(1, few.tentative[0].points);  // not even a fit to start from
  for (int i = 1; i < 6; ++i) few.inliers.push_back(few.tentative[i].points);

  View flip = makeView(mirrored, 200, 0, 0.3);
  View large = makeView(tooLarge, 200, 0, 0.3);
  const double unit[4] = {1, 0, 20, 10};
  std::copy(unit, unit + 4, large.similarity);

  const struct {
    const char* what;
    View* view;
  } cases[] = {{"points on a line", &collinear},
               {"fewer supporting pairs than the minimum", &few},
               {"a mirror image", &flip},
               {"an area nine times the similarity's", &large}};
  for (const auto& c : cases) {
    const refinement r = refineOutline(c.view->inliers, c.view->tentative, c.view->similarity,
                                       kBox, AnswerOptions());
    EXPECT_FALSE(r.homographyStands) << c.what;
    EXPECT_TRUE(r.support.empty()) << c.what;
    const double* s = c.view->similarity;
    const double sim[9] = {s[0], -s[1], s[2], s[1], s[0], s[3], 0, 0, 1};
    double expected[8];
    boxCorners(sim, expected);
    EXPECT_LT(worstCorner(r.corners, expected), 1e-9) << c.what << ": the similarity's outline";
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(sim[i], r.modelToImage[i]) << c.what;
  }
}

TEST(Refinement, OneTestKeypointSupportsOnceThroughItsNearestPair) {
  testutil::seed(23);
  View view = makeView(kTilted, 100, 0, 0.2);
  // Test keypoint 5 matched a second time to a model point 2 pixels away.
  tentativePair twin = view.tentative[5];
  twin.points.modelX += 2;
  view.tentative.push_back(twin);
  const refinement r = refineOutline(view.inliers, view.tentative, view.similarity, kBox,
                                     AnswerOptions());
  ASSERT_TRUE(r.homographyStands);
  int fives = 0;
  for (int i : r.support) fives += view.tentative[static_cast<size_t>(i)].test == 5;
  EXPECT_EQ(1, fives);
  EXPECT_NE(std::find(r.support.begin(), r.support.end(), 5), r.support.end());
}

TEST(AnswerScore, IsModelMatchingsOddsWithoutThePriorOrSaturation) {
  // Where model matching's probability is not saturated, it is
  // 0.01 / (h + 0.01) with h = 10^-score.
  const struct {
    double p;
    int m, n;
  } cases[] = {{0.0015625, 10, 4}, {0.015625, 50, 4}, {0.015625, 200, 4}, {0.002, 3000, 15},
               {0.004, 6000, 40}, {0.01, 500, 12}};
  for (const auto& c : cases) {
    const double h = std::pow(10.0, -supportScore(c.n, c.m, c.p));
    EXPECT_NEAR(0.01 / (h + 0.01), probabilityOfMatch(c.p, c.m, c.n), 1e-9)
        << c.p << " " << c.m << " " << c.n;
  }
  // Beyond saturation the score keeps growing with the support.
  EXPECT_EQ(1.0, probabilityOfMatch(0.004, 6000, 200));
  EXPECT_EQ(1.0, probabilityOfMatch(0.004, 6000, 400));
  EXPECT_GT(supportScore(200, 6000, 0.004), 100);
  EXPECT_GT(supportScore(400, 6000, 0.004), supportScore(200, 6000, 0.004) + 100);
  EXPECT_EQ(0, supportScore(0, 6000, 0.004));
  EXPECT_LT(supportScore(10, 6000, 0.004), 0.001) << "fewer than chance gives (24 expected)";
  EXPECT_NEAR(std::log10(64.0), supportScore(6, 6, 0.5), 1e-9) << "all six: 1 / 2^6";
}

Answer answerAt(int objectID, double probability, int support, double error, double x, double y,
                double side) {
  Answer a;
  a.objectID = objectID;
  a.probability = probability;
  a.support = support;
  a.error = error;
  const double corners[8] = {x, y, x + side, y, x + side, y + side, x, y + side};
  std::copy(corners, corners + 8, a.corners);
  return a;
}

TEST(AnswerOrder, ProbabilityThenSupportThenFitError) {
  std::vector<Answer> answers = {
      answerAt(0, 0.995, 30, 0.1, 0, 0, 10),   // a tight wrong pose
      answerAt(1, 1.0, 80, 2.0, 0, 0, 10),
      answerAt(2, 1.0, 120, 3.0, 0, 0, 10),
      answerAt(3, 1.0, 80, 1.0, 0, 0, 10),
      answerAt(4, 1.0, 80, 1.0, 0, 0, 10),     // tie with 3: stays after it
  };
  rankAnswers(answers);
  const int expected[] = {2, 3, 4, 1, 0};
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(expected[i], answers[i].objectID) << i;
}

TEST(AnswerOrder, OverlappingMatchesOfOneObjectMergeIntoTheBest) {
  std::vector<Answer> answers = {
      answerAt(0, 1.0, 100, 1, 0, 0, 100),     // the instance
      answerAt(0, 1.0, 60, 1, 30, 20, 100),    // overlaps it by 56 %: merged
      answerAt(1, 1.0, 50, 1, 10, 10, 100),    // another object on top: kept
      answerAt(0, 1.0, 40, 1, 300, 0, 100),    // a second instance beside: kept
      answerAt(0, 1.0, 30, 1, 60, 60, 100),    // overlaps the first by 16 %: kept
      answerAt(0, 1.0, 20, 1, 320, 10, 50),    // inside the second instance: merged
  };
  mergeAnswers(answers);
  ASSERT_EQ(4u, answers.size());
  EXPECT_EQ(100, answers[0].support);
  EXPECT_EQ(1, answers[0].merged);
  EXPECT_EQ(1, answers[1].objectID);
  EXPECT_EQ(40, answers[2].support);
  EXPECT_EQ(1, answers[2].merged);
  EXPECT_EQ(30, answers[3].support);
  EXPECT_EQ(0, answers[3].merged);
}

TEST(Outline, AreaConvexityAndOverlap) {
  const double square[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  const double anticlockwise[8] = {0, 0, 0, 10, 10, 10, 10, 0};
  const double crossed[8] = {0, 0, 10, 10, 10, 0, 0, 10};
  const double dart[8] = {0, 0, 10, 0, 3, 3, 0, 10};
  const double flat[8] = {0, 0, 5, 0, 10, 0, 0, 10};
  const double shifted[8] = {5, 5, 15, 5, 15, 15, 5, 15};
  const double turned[8] = {5, -2.07, 12.07, 5, 5, 12.07, -2.07, 5};  // square at 45 degrees
  EXPECT_DOUBLE_EQ(100, outlineArea(square, 4));
  EXPECT_DOUBLE_EQ(-100, outlineArea(anticlockwise, 4));
  EXPECT_TRUE(convexClockwise(square));
  EXPECT_FALSE(convexClockwise(anticlockwise));
  EXPECT_FALSE(convexClockwise(crossed));
  EXPECT_FALSE(convexClockwise(dart));
  EXPECT_FALSE(convexClockwise(flat));
  EXPECT_NEAR(25, overlapArea(square, shifted), 1e-9);
  EXPECT_NEAR(25, overlapArea(shifted, square), 1e-9);
  EXPECT_NEAR(100, overlapArea(square, square), 1e-9);
  // The turned square (|x - 5| + |y - 5| <= 7.07) cuts a right triangle of
  // legs 10 - 7.07 off each corner of the square.
  const double leg = 10 - 7.07;
  EXPECT_NEAR(100 - 4 * leg * leg / 2, overlapArea(square, turned), 1e-9);
  EXPECT_NEAR(100 - 4 * leg * leg / 2, overlapArea(turned, square), 1e-9);
}

}  // namespace
