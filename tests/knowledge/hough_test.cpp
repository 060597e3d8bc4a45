/*
 * Tests the search for similarity transforms between model and image on synthetic keypoint pairs.
 * Each pair votes for 16 coarse bins of position, scale and orientation; a bin with at least three
 * votes seeds a fit, the fit gathers its inliers from all pairs, and the results come back by
 * falling inlier count. Scene builds and owns the pairs, and the tests check each stage alone
 * before they run the whole search. Fits also write to the test keypoints, so a scene used twice
 * carries earlier marks. A failed fit gives four zeros and an error of -1, not an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "records/keygroup.h"
#include "records/keypointpair.h"
#include "records/model.h"
#include "util/testutil.h"

namespace {

const double kPi = 3.141592653589793;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A similarity from the model frame to the image.
struct Similarity {
  double scale;
  double rotation;
  double tx;
  double ty;
  // The transform maps (x, y) to (a x - b y + tx, b x + a y + ty). With scale 2 and a quarter
  // turn, a is 0 and b is 2, so (1, 0) lands at (tx, ty + 2).
  double a() const { return scale * std::cos(rotation); }
  double b() const { return scale * std::sin(rotation); }
};

// Brings an angle into (-pi, pi] by whole turns, so 3.5 becomes about -2.783. The input must be
// finite, as infinity would never leave the loop.
double wrap(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a <= -kPi) a += 2 * kPi;
  return a;
}

// Owns the keypoints and pairs a case builds.
class Scene {
public:
  std::vector<keypoint*> test;
  std::vector<keypoint*> stored;
  std::vector<keypointPair*> pairs;
  ~Scene() {
    for (keypointPair* p : pairs) delete p;
    testutil::deleteAll(test);
    testutil::deleteAll(stored);
  }

  keypoint* storedAt(double x, double y, double scale, double orientation) {
    keypoint* s = testutil::randomKeypoint(x, y, scale, orientation);
    stored.push_back(s);
    return s;
  }
  keypoint* testAt(double x, double y, double scale, double orientation) {
    keypoint* t = testutil::randomKeypoint(x, y, scale, orientation);
    test.push_back(t);
    return t;
  }
  // The image of s under T, as a test keypoint.
  keypoint* imageOf(keypoint* s, const Similarity& T) {
    return testAt(T.a() * s->modelX - T.b() * s->modelY + T.tx,
                  T.b() * s->modelX + T.a() * s->modelY + T.ty, s->modelScale * T.scale,
                  wrap(s->modelOrientation + T.rotation));
  }
  void pair(keypoint* t, keypoint* s) {
    pairs.push_back(new keypointPair(t, s));
  }
  // n exact correspondences of T at random model positions in [0, extent)^2.
  void addExact(int n, const Similarity& T, double extent = 200) {
    std::uniform_real_distribution<double> pos(0, extent), scale(1, 5), angle(-kPi, kPi);
    for (int i = 0; i < n; ++i) {
      // C++ leaves the order of these argument calls open, so one seed may draw different scenes
      // under different compilers; expectations must not rely on exact coordinates.
      keypoint* s = storedAt(pos(testutil::rng()), pos(testutil::rng()), scale(testutil::rng()),
                             angle(testutil::rng()));
      pair(imageOf(s, T), s);
    }
  }
  // n correspondences whose test keypoint lies anywhere.
  void addOutliers(int n, double extent = 600) {
    std::uniform_real_distribution<double> pos(0, extent), scale(1, 8), angle(-kPi, kPi);
    auto& g = testutil::rng();
    for (int i = 0; i < n; ++i) {
      // Dividing by 3 keeps the stored positions in [0, 200) by default, the same range as the
      // exact pairs, while the test positions spread over the full extent.
      keypoint* s = storedAt(pos(g) / 3, pos(g) / 3, scale(g), angle(g));
      pair(testAt(pos(g), pos(g), scale(g), angle(g)), s);
    }
  }
};

void expectTransform(const NEWMAT::Matrix& x, const Similarity& T, double tolerance) {
  ASSERT_EQ(4, x.Nrows());
  ASSERT_EQ(1, x.Ncols());
  // An error in a or b is multiplied by model coordinates of about 100 before it reaches the
  // translation, so tx and ty get 100 times the tolerance. For scale 1, tx 35, ty -20 and a
  // tolerance of 1e-5, size is 1.55: a and b may be off by 1.55e-5, tx and ty by 1.55e-3.
  const double size = T.scale + std::fabs(T.tx) / 100 + std::fabs(T.ty) / 100;
  EXPECT_NEAR(T.a(), x.element(0, 0), tolerance * size);
  EXPECT_NEAR(T.b(), x.element(1, 0), tolerance * size);
  EXPECT_NEAR(T.tx, x.element(2, 0), tolerance * 100 * size);
  EXPECT_NEAR(T.ty, x.element(3, 0), tolerance * 100 * size);
}

// A failed fit is four exact zeros, which no similarity of positive scale can produce.
void expectZero(const NEWMAT::Matrix& x) {
  ASSERT_EQ(4, x.Nrows());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0.0, x.element(i, 0));
}

// Independent least squares for the similarity, from centred sums in long
// double; gives the transform and the summed squared residual.
void referenceFit(const std::vector<keypointPair*>& pairs, long double out[4],
                  long double* residual) {
  long double mx = 0, my = 0, mu = 0, mv = 0;
  const long double n = pairs.size();
  for (keypointPair* p : pairs) {
    mx += p->key2->modelX;
    my += p->key2->modelY;
    mu += p->key1->imageX;
    mv += p->key1->imageY;
  }
  mx /= n;
  my /= n;
  mu /= n;
  mv /= n;
  // About the centroids the translation drops out, and a and b are plain ratios of sums. For (-1,
  // 0) and (1, 0) mapped to (0, -2) and (0, 2), sa is 0, sb is 4 and ss is 2, giving a = 0 and b =
  // 2. The model points must not all coincide, or ss is zero.
  long double sa = 0, sb = 0, ss = 0;
  for (keypointPair* p : pairs) {
    const long double x = p->key2->modelX - mx, y = p->key2->modelY - my;
    const long double u = p->key1->imageX - mu, v = p->key1->imageY - mv;
    sa += x * u + y * v;
    sb += x * v - y * u;
    ss += x * x + y * y;
  }
  const long double a = sa / ss, b = sb / ss;
  out[0] = a;
  out[1] = b;
  out[2] = mu - a * mx + b * my;
  out[3] = mv - b * mx - a * my;
  long double sum = 0;
  for (keypointPair* p : pairs) {
    const long double ex = a * p->key2->modelX - b * p->key2->modelY + out[2] - p->key1->imageX;
    const long double ey = b * p->key2->modelX + a * p->key2->modelY + out[3] - p->key1->imageY;
    sum += ex * ex + ey * ey;
  }
  *residual = sum;
}

// ---------------------------------------------------------------- bins

std::set<double> field(const HoughKey* keys, double HoughKey::*f, int from = 0, int to = 16) {
  // The set merges repeated values, so a field that takes two bins across the votes gives two
  // elements. It also treats -0.0 and 0.0 as one.
  std::set<double> values;
  for (int i = from; i < to; ++i) values.insert(keys[i].*f);
  return values;
}

// The two bins are neighbouring powers of two that enclose the ratio. In these cases an exact
// power at or above 1 is the upper bin, 4 giving {2, 4}, and one below 1 is the lower, 0.5 giving
// {0.5, 1}.
TEST(HoughBins, ScaleBinsArePowersOfTwoAroundTheRatio) {
  const struct {
    double bs, lo, hi;
  } cases[] = {{1, 0.5, 1}, {1.5, 1, 2}, {0.3, 0.25, 0.5}, {4, 2, 4}, {0.5, 0.5, 1}, {0.26, 0.25, 0.5}, {5, 4, 8}};
  for (const auto& c : cases) {
    HoughKey keys[kHoughVotes];
    houghVoteBins(0, 0, c.bs, 0, nullptr, keys);
    EXPECT_EQ((std::set<double>{c.lo, c.hi}), field(keys, &HoughKey::scaleBin)) << "bs " << c.bs;
    EXPECT_EQ(c.lo, keys[0].scaleBin);
    EXPECT_EQ(c.hi, keys[15].scaleBin);
  }
}

// The first bin is bo / w cut toward zero, and the second lies one step above it. For -0.6 the
// quotient is about -1.146, so the bins are -w and 0; rounding down would give -2w and -w.
TEST(HoughBins, OrientationBinsTruncateTowardZero) {
  const double w = kPi / 6;
  const struct {
    double bo, lo, hi;
  } cases[] = {{0.6, w, 2 * w}, {-0.1, 0, w}, {-0.6, -w, 0}, {0, 0, w}, {-3.0, -5 * w, -4 * w}};
  for (const auto& c : cases) {
    HoughKey keys[kHoughVotes];
    houghVoteBins(0, 0, 1, c.bo, nullptr, keys);
    std::set<double> got = field(keys, &HoughKey::orientationBin);
    ASSERT_EQ(2u, got.size()) << "bo " << c.bo;
    EXPECT_NEAR(c.lo, *got.begin(), 1e-12) << "bo " << c.bo;
    EXPECT_NEAR(c.hi, *got.rbegin(), 1e-12) << "bo " << c.bo;
  }
}

// Bins are 80 times the scale bin wide. At width 40, -130 / 40 = -3.25 is cut to -3, giving -120
// and -80; at width 80, -1.625 is cut to -1, giving -80 and 0.
TEST(HoughBins, LocationBinsScaleWithTheScaleBin) {
  // bs = 1 gives scale bins 0.5 (votes 0-7, width 40) and 1 (votes 8-15, width 80).
  const struct {
    double v, lo40, hi40, lo80, hi80;
  } cases[] = {{130, 120, 160, 80, 160},
               {-30, 0, 40, 0, 80},
               {-130, -120, -80, -80, 0},
               {0, 0, 40, 0, 80},
               {80, 80, 120, 80, 160}};
  for (const auto& c : cases) {
    HoughKey keys[kHoughVotes];
    houghVoteBins(c.v, c.v, 1, 0, nullptr, keys);
    EXPECT_EQ((std::set<double>{c.lo40, c.hi40}), field(keys, &HoughKey::xBin, 0, 8)) << c.v;
    EXPECT_EQ((std::set<double>{c.lo80, c.hi80}), field(keys, &HoughKey::xBin, 8, 16)) << c.v;
    EXPECT_EQ((std::set<double>{c.lo80, c.hi80}), field(keys, &HoughKey::yBin, 8, 16)) << c.v;
    for (int i = 0; i < kHoughVotes; ++i) {
      // Cutting -30 / 40 toward zero can leave -0.0, which equals 0.0 and passes the set checks,
      // so the sign is tested separately.
      if (keys[i].xBin == 0) {
        EXPECT_FALSE(std::signbit(keys[i].xBin)) << c.v;
      }
    }
  }
}

// Two choices in each of four dimensions give 16 votes. With the index read as binary digits for
// scale, orientation, x and y, vote 5 (0101) takes the first scale, second orientation, first x
// and second y.
TEST(HoughBins, SixteenDistinctVotesForTheModel) {
  model m(0);
  HoughKey keys[kHoughVotes];
  houghVoteBins(37, -215, 2.7, -2.2, &m, keys);
  std::set<std::tuple<double, double, double, double>> distinct;
  for (const HoughKey& k : keys) {
    EXPECT_EQ(&m, k.model);
    distinct.insert(std::make_tuple(k.xBin, k.yBin, k.scaleBin, k.orientationBin));
  }
  EXPECT_EQ(16u, distinct.size());
  // Nesting: scale outermost, then orientation, x, y.
  EXPECT_EQ(keys[0].scaleBin, keys[7].scaleBin);
  EXPECT_NE(keys[7].scaleBin, keys[8].scaleBin);
  EXPECT_EQ(keys[0].orientationBin, keys[3].orientationBin);
  EXPECT_NE(keys[3].orientationBin, keys[4].orientationBin);
  EXPECT_EQ(keys[0].xBin, keys[1].xBin);
  EXPECT_NE(keys[0].yBin, keys[1].yBin);
}

// No powers of two enclose a ratio that is zero, negative or not finite, yet the call has to
// return. Keys that differ even from themselves cannot pile up in a bin, so such pairs seed no
// fit.
TEST(HoughBins, ZeroNegativeAndNonFiniteScalesGiveBinsEqualToNothing) {
  for (double bs : {0.0, -1.0, -0.25, kInf, -kInf, kNaN, 5e-324}) {
    HoughKey keys[kHoughVotes];
    houghVoteBins(12, 34, bs, 0.3, nullptr, keys);  // must return
    if (bs == 5e-324) continue;  // tiny but positive: ordinary bins
    for (HoughKey& k : keys) EXPECT_FALSE(HoughKeyEquals(&k, &k)) << "bs " << bs;
  }
}

// ------------------------------------------------------- least squares

class FitCases : public ::testing::TestWithParam<Similarity> {};

TEST_P(FitCases, ExactCorrespondencesGiveTheTransformBack) {
  testutil::seed(7);
  Scene scene;
  scene.addExact(12, GetParam());
  // A valid error is not negative, so the -5 exposes a fit that leaves the output unset.
  double error = -5;
  NEWMAT::Matrix x = leastSquareSolution(scene.pairs, &error);
  expectTransform(x, GetParam(), 1e-5);
  EXPECT_GE(error, 0);
  EXPECT_LT(error, 1e-3);
}

TEST_P(FitCases, ClusteringFindsTheTransformAmongThirtyPercentOutliers) {
  testutil::seed(11);
  Scene scene;
  scene.addExact(42, GetParam());
  scene.addOutliers(18);
  std::vector<NEWMAT::Matrix> transforms;
  std::vector<double> errors;
  std::vector<std::vector<keypointPair*>*> lists;
  getBestHoughTransforms(&transforms, scene.test, scene.stored, &errors, &lists);
  ASSERT_FALSE(transforms.empty());
  ASSERT_EQ(transforms.size(), errors.size());
  ASSERT_EQ(transforms.size(), lists.size());
  expectTransform(transforms[0], GetParam(), 1e-4);
  EXPECT_LT(errors[0], 1e-2);
  // Inliers are exactly the true correspondences (the first 42 stored keypoints).
  std::set<keypoint*> truth(scene.stored.begin(), scene.stored.begin() + 42);
  std::set<keypoint*> got;
  for (keypointPair* p : *lists[0]) got.insert(p->key2);
  EXPECT_EQ(truth, got);
  for (size_t j = 1; j < lists.size(); ++j) EXPECT_GE(lists[j - 1]->size(), lists[j]->size());
  // The search allocates both the lists and the pairs in them, so these deletes do not clash with
  // those of the scene.
  for (auto* list : lists) {
    for (keypointPair* p : *list) delete p;
    delete list;
  }
}

// The cases shrink and enlarge, turn close to half a circle, and include a zero translation, which
// gets no extra slack from tx and ty in expectTransform.
INSTANTIATE_TEST_SUITE_P(Similarities, FitCases,
                         ::testing::Values(Similarity{1, 0, 35, -20}, Similarity{2.5, 0.5, 10, 300},
                                           Similarity{0.6, -2.0, 400, 150},
                                           Similarity{1.7, 3.0, -50, 500},
                                           Similarity{3.2, -0.3, 0, 0},
                                           Similarity{0.35, 1.4, 120, 80}),
                         [](const ::testing::TestParamInfo<Similarity>& info) {
                           return "case" + std::to_string(info.index);
                         });

// n pairs give 2n equations for four unknowns, leaving 2n - 4 degrees of freedom. Two pairs would
// divide by zero, hence n starts at 3. A residual sum of 12 with n = 3 gives sqrt(2 * 12 / 2 / 6),
// about 1.414.
TEST(LeastSquares, ErrorMatchesAnIndependentFitOfNoisyPairs) {
  // The error is sqrt(2 * sum / (2n - 4) / (2n)) of the residuals; n = 3 divides by 2 and 6.
  for (int n : {3, 4, 9}) {
    testutil::seed(20 + n);
    Scene scene;
    scene.addExact(n, Similarity{1.3, 0.7, 40, -10});
    std::normal_distribution<double> noise(0, 2.0);
    for (keypoint* t : scene.test) {
      t->imageX += noise(testutil::rng());
      t->imageY += noise(testutil::rng());
    }
    // Keep the inputs exactly representable in single precision.
    for (keypoint* k : scene.test) {
      k->imageX = static_cast<float>(k->imageX);
      k->imageY = static_cast<float>(k->imageY);
    }
    for (keypoint* k : scene.stored) {
      k->modelX = static_cast<float>(k->modelX);
      k->modelY = static_cast<float>(k->modelY);
    }
    long double ref[4], sum;
    referenceFit(scene.pairs, ref, &sum);
    double error;
    NEWMAT::Matrix x = leastSquareSolution(scene.pairs, &error);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(static_cast<double>(ref[i]), x.element(i, 0), 1e-6 * (1 + std::fabs(x.element(i, 0))));
    const double expected = std::sqrt(2.0 * static_cast<double>(sum) / (2 * n - 4) / (2 * n));
    EXPECT_NEAR(expected, error, 1e-5 * expected) << "n " << n;
  }
}

TEST(LeastSquares, DegenerateSetsAreFailedFits) {
  Scene scene;
  // All pairs share one stored position (here one stored keypoint).
  keypoint* s = scene.storedAt(50, 60, 2, 0.1);
  for (int i = 0; i < 5; ++i) scene.pair(scene.testAt(10 * i, 3 * i, 2, 0.1), s);
  // The repeated pair has three entries but one position, so counting pairs is not enough to
  // accept a set. The first set copies the pair list here, before further pairs are added.
  std::vector<std::vector<keypointPair*>> sets = {
      scene.pairs, {}, {scene.pairs[0]}, {scene.pairs[0], scene.pairs[0], scene.pairs[0]}};
  // A position that is not finite.
  keypoint* far = scene.storedAt(kInf, 3, 1, 0);
  keypoint* nan = scene.storedAt(kNaN, 3, 1, 0);
  scene.pair(scene.testAt(1, 2, 1, 0), far);
  scene.pair(scene.testAt(4, 2, 1, 0), nan);
  scene.addExact(3, Similarity{1, 0, 0, 0});
  // Indexes 5 and 6 are the infinite and the NaN position; 7 to 9 are exact pairs, which must not
  // rescue the fit.
  sets.push_back({scene.pairs[5], scene.pairs[7], scene.pairs[8], scene.pairs[9]});
  sets.push_back({scene.pairs[6], scene.pairs[7], scene.pairs[8], scene.pairs[9]});
  for (size_t i = 0; i < sets.size(); ++i) {
    double error = 0;
    NEWMAT::Matrix x;
    EXPECT_NO_THROW(x = leastSquareSolution(sets[i], &error)) << "set " << i;
    expectZero(x);
    EXPECT_EQ(-1, error) << "set " << i;
  }
}

// ----------------------------------------------------------- fitting

TEST(BestTransform, KeepsEveryExactPairAndRecordsThePairings) {
  testutil::seed(3);
  Scene scene;
  const Similarity T{1.8, -0.9, 25, 75};
  scene.addExact(10, T);
  // Only three pairs seed the fit; the other seven have to be picked up from the full list.
  std::vector<keypointPair*> initial(scene.pairs.begin(), scene.pairs.begin() + 3);
  double error = -5;
  std::vector<keypointPair*>* inliers = nullptr;
  NEWMAT::Matrix x = getBestTransform2(scene.pairs, initial, &error, &inliers);
  expectTransform(x, T, 1e-5);
  ASSERT_NE(nullptr, inliers);
  // The list holds the caller's own pairs in their original order, so only the list itself is
  // deleted below.
  EXPECT_EQ(scene.pairs, *inliers);
  // The fit also writes to each inlier's test keypoint: a flag, and two parallel lists with the
  // stored keypoint and the error.
  for (keypointPair* p : scene.pairs) {
    EXPECT_TRUE(p->key1->inlier);
    ASSERT_EQ(1u, p->key1->transformMatches.size());
    EXPECT_EQ(p->key2, p->key1->transformMatches[0]);
    EXPECT_EQ(error, p->key1->transformErrors[0]);
  }
  delete inliers;
}

TEST(BestTransform, RotationResidualCountsInBothDirections) {
  testutil::seed(4);
  Scene scene;
  const Similarity T{1.0, 0.2, 5, 5};
  scene.addExact(8, T);
  // Right position and scale, orientation off by 1.5 rad either way.
  for (double off : {1.5, -1.5, 1.5, -1.5}) {
    // These pairs match T in position and scale, so only orientation can reject them. A residual
    // compared without its absolute value would accept one of the two signs.
    keypoint* s = scene.storedAt(30 + 20 * off, 40, 2, 0.4);
    keypoint* t = scene.imageOf(s, T);
    t->imageOrientation = wrap(t->imageOrientation + off);
    scene.pair(t, s);
  }
  double error;
  std::vector<keypointPair*>* inliers = nullptr;
  getBestTransform2(scene.pairs, scene.pairs, &error, &inliers);
  EXPECT_EQ(std::vector<keypointPair*>(scene.pairs.begin(), scene.pairs.begin() + 8), *inliers);
  delete inliers;
}

TEST(BestTransform, TooFewInliersGiveZeroAndMinusOne) {
  testutil::seed(5);
  Scene scene;
  // Three pairs are enough to solve for the transform, but a result needs four inliers.
  scene.addExact(3, Similarity{1, 0, 10, 10});
  double error = 0;
  std::vector<keypointPair*>* inliers = nullptr;
  NEWMAT::Matrix x = getBestTransform2(scene.pairs, scene.pairs, &error, &inliers);
  expectZero(x);
  EXPECT_EQ(-1, error);
  // The list is allocated even when the fit fails, so the caller must delete it either way.
  ASSERT_NE(nullptr, inliers);
  EXPECT_LT(inliers->size(), 4u);
  // The pairings of the small set are still recorded, with error -1.
  for (keypointPair* p : *inliers) EXPECT_EQ(-1, p->key1->transformErrors.back());
  delete inliers;
}

TEST(BestTransform, DegenerateClusterGivesNoResultAndNoException) {
  Scene scene;
  keypoint* s = scene.storedAt(50, 60, 2, 0.1);
  // One model position cannot fix scale or rotation, however many image points it is paired with.
  for (int i = 0; i < 6; ++i) scene.pair(scene.testAt(50 + i, 60, 2, 0.1), s);
  double error = 0;
  std::vector<keypointPair*>* inliers = nullptr;
  NEWMAT::Matrix x;
  EXPECT_NO_THROW(x = getBestTransform2(scene.pairs, scene.pairs, &error, &inliers));
  expectZero(x);
  EXPECT_EQ(-1, error);
  ASSERT_NE(nullptr, inliers);
  EXPECT_TRUE(inliers->empty());
  delete inliers;
}

// ---------------------------------------------------------- clustering

TEST(HoughTransforms, FewerThanFourCorrespondencesNeverGiveOutput) {
  for (int n = 0; n <= 3; ++n) {
    testutil::seed(30 + n);
    Scene scene;
    scene.addExact(n, Similarity{1, 0, 10, 10});
    // Old contents in the outputs show that the call clears them even when it finds nothing.
    std::vector<NEWMAT::Matrix> transforms(2);
    std::vector<double> errors(2);
    std::vector<std::vector<keypointPair*>*> lists(2, nullptr);
    getBestHoughTransforms(&transforms, scene.test, scene.stored, &errors, &lists);
    EXPECT_TRUE(transforms.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(lists.empty());
  }
}

TEST(HoughTransforms, PureTranslationGivesOneEntryWithAllPairs) {
  Scene scene;
  const double xs[] = {10, 50, 20, 60}, ys[] = {10, 15, 55, 45};
  for (int i = 0; i < 4; ++i) {
    keypoint* s = scene.storedAt(xs[i], ys[i], 2, 0.3);
    scene.pair(scene.testAt(xs[i] + 7, ys[i] - 3, 2, 0.3), s);
  }
  std::vector<NEWMAT::Matrix> transforms;
  std::vector<double> errors;
  std::vector<std::vector<keypointPair*>*> lists;
  getBestHoughTransforms(&transforms, scene.test, scene.stored, &errors, &lists);
  // Each pair votes 16 times, so several bins can hold the same four pairs, but the transform must
  // be reported once.
  ASSERT_EQ(1u, transforms.size());
  expectTransform(transforms[0], Similarity{1, 0, 7, -3}, 1e-6);
  EXPECT_NEAR(0, errors[0], 1e-4);
  ASSERT_EQ(4u, lists[0]->size());
  for (keypointPair* p : *lists[0]) {
    // Fresh pairs, owned by the receiver.
    EXPECT_EQ(scene.pairs.end(), std::find(scene.pairs.begin(), scene.pairs.end(), p));
    delete p;
  }
  delete lists[0];
}

TEST(HoughTransforms, LargerClusterComesFirst) {
  testutil::seed(9);
  Scene scene;
  model m1(0), m2(1);
  keygroup g1, g2;
  g1.parentModel = &m1;
  g2.parentModel = &m2;
  scene.addExact(5, Similarity{1, 0.1, 300, 300}, 100);
  // The model comes from the stored keypoint's group. This smaller cluster is added first, so the
  // larger one cannot lead the output just because of input order.
  for (keypoint* s : scene.stored) s->group = &g2;
  scene.addExact(9, Similarity{1.5, -1.0, 10, 20}, 100);
  for (size_t i = 5; i < scene.stored.size(); ++i) scene.stored[i]->group = &g1;
  std::vector<NEWMAT::Matrix> transforms;
  std::vector<double> errors;
  std::vector<std::vector<keypointPair*>*> lists;
  getBestHoughTransforms(&transforms, scene.test, scene.stored, &errors, &lists);
  ASSERT_EQ(2u, transforms.size());
  EXPECT_EQ(9u, lists[0]->size());
  EXPECT_EQ(5u, lists[1]->size());
  expectTransform(transforms[0], Similarity{1.5, -1.0, 10, 20}, 1e-4);
  expectTransform(transforms[1], Similarity{1, 0.1, 300, 300}, 1e-4);
  for (auto* list : lists) {
    for (keypointPair* p : *list) delete p;
    delete list;
  }
}

TEST(HoughTransforms, EveryTriedBinLeavesItsPairingsOnTheTestKeypoints) {
  // Oracle: fit every bin with at least three votes on its own, on copies of
  // the test keypoints, and compare the pairings each test keypoint collects.
  testutil::seed(17);
  Scene scene;
  scene.addExact(40, Similarity{1.3, 0.4, 30, 60});
  scene.addOutliers(25);
  std::vector<keypoint*> copies;
  std::vector<keypointPair*> copyPairs;
  for (size_t i = 0; i < scene.test.size(); ++i) {
    copies.push_back(new keypoint(*scene.test[i]));
    // The copies collect their own pairings but are paired with the same stored keypoints, so the
    // lists can be compared by pointer later.
    copyPairs.push_back(new keypointPair(copies[i], scene.stored[i]));
  }
  // The scales in this scene are positive and finite. A NaN bin would break the ordering that the
  // map depends on.
  std::map<std::tuple<double, double, double, double>, std::vector<keypointPair*>> bins;
  for (keypointPair* p : copyPairs) {
    double bx, by, bs, bo;
    p->getBackwardTransform(&bx, &by, &bs, &bo);
    HoughKey keys[kHoughVotes];
    houghVoteBins(bx, by, bs, bo, nullptr, keys);
    for (const HoughKey& k : keys)
      bins[std::make_tuple(k.xBin, k.yBin, k.scaleBin, k.orientationBin)].push_back(p);
  }
  size_t tried = 0;
  for (auto& bin : bins) {
    if (bin.second.size() < 3) continue;
    ++tried;
    double error;
    std::vector<keypointPair*>* inliers = nullptr;
    getBestTransform2(copyPairs, bin.second, &error, &inliers);
    delete inliers;
  }
  // Guards against an empty comparison, in which both sides would agree without testing anything.
  ASSERT_GT(tried, 20u);

  std::vector<NEWMAT::Matrix> transforms;
  std::vector<double> errors;
  std::vector<std::vector<keypointPair*>*> lists;
  getBestHoughTransforms(&transforms, scene.test, scene.stored, &errors, &lists);
  ASSERT_FALSE(lists.empty());
  size_t pairings = 0;
  for (size_t i = 0; i < scene.test.size(); ++i) {
    std::vector<std::pair<keypoint*, double>> got, want;
    for (size_t j = 0; j < scene.test[i]->transformMatches.size(); ++j)
      got.emplace_back(scene.test[i]->transformMatches[j], scene.test[i]->transformErrors[j]);
    for (size_t j = 0; j < copies[i]->transformMatches.size(); ++j)
      want.emplace_back(copies[i]->transformMatches[j], copies[i]->transformErrors[j]);
    // The two runs may try the bins in different orders, so the pairings are sorted before they
    // are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got) << "test keypoint " << i;
    pairings += got.size();
  }
  EXPECT_GT(pairings, tried);
  for (keypointPair* p : copyPairs) delete p;
  testutil::deleteAll(copies);
  for (auto* list : lists) {
    for (keypointPair* p : *list) delete p;
    delete list;
  }
}

TEST(HoughTransforms, DegenerateAndNonFiniteInputsNeitherThrowNorCount) {
  testutil::seed(13);
  Scene scene;
  // Six copies of one correspondence, and six test keypoints on one stored keypoint.
  keypoint* s = scene.storedAt(80, 90, 3, 1.0);
  keypoint* t = scene.testAt(500, 600, 3, 1.0);
  // Six votes from one position reach the three-vote limit, so it is the fit that must turn them
  // down.
  for (int i = 0; i < 6; ++i) scene.pair(t, s);
  keypoint* s2 = scene.storedAt(300, 300, 1, 0);
  for (int i = 0; i < 6; ++i) scene.pair(scene.testAt(300 + i, 300, 1, 0), s2);
  // Zero, infinite and undefined scales on either side, and the default -1 stored scale.
  for (double scale : {0.0, kInf, kNaN, -1.0}) {
    scene.pair(scene.testAt(5, 5, scale, 0), scene.storedAt(5, 5, 1, 0));
    scene.pair(scene.testAt(5, 5, 1, 0), scene.storedAt(5, 5, scale, 0));
  }
  std::vector<keypoint*> tests, storeds;
  // The search matches tests[i] with storeds[i]. Taking both from the pairs keeps repeats such as
  // t and s, which the scene stores once.
  for (keypointPair* p : scene.pairs) {
    tests.push_back(p->key1);
    storeds.push_back(p->key2);
  }
  std::vector<NEWMAT::Matrix> transforms;
  std::vector<double> errors;
  std::vector<std::vector<keypointPair*>*> lists;
  EXPECT_NO_THROW(getBestHoughTransforms(&transforms, tests, storeds, &errors, &lists));
  EXPECT_TRUE(transforms.empty());

  // The same junk beside a real cluster leaves the cluster intact.
  const size_t junk = tests.size();
  scene.addExact(8, Similarity{2, 0.5, 40, 40});
  for (size_t i = scene.pairs.size() - 8; i < scene.pairs.size(); ++i) {
    tests.push_back(scene.pairs[i]->key1);
    storeds.push_back(scene.pairs[i]->key2);
  }
  EXPECT_NO_THROW(getBestHoughTransforms(&transforms, tests, storeds, &errors, &lists));
  ASSERT_EQ(1u, transforms.size());
  expectTransform(transforms[0], Similarity{2, 0.5, 40, 40}, 1e-4);
  EXPECT_EQ(8u, lists[0]->size());
  for (keypointPair* p : *lists[0]) {
    // The first 20 entries are the junk pairs, 6 + 6 + 8, so a first position of 20 or more means
    // that the stored keypoint belongs to the real cluster.
    EXPECT_GE(std::find(storeds.begin(), storeds.end(), p->key2) - storeds.begin(),
              static_cast<long>(junk));
    delete p;
  }
  delete lists[0];
}

}  // namespace
