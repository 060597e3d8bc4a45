// The optimised fit, clustering and scoring against their straightforward
// forms (newmat for every fit, the slot table as accumulator, every cluster
// fitted from scratch, every binomial term tried): every output and every
// effect on the test keypoints must be the same to the bit, on ordinary and
// on degenerate inputs. The clustering cases run every version of the library
// (knowledge/hough.h) against the straightforward one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/hough.h"
#include "knowledge/houghkernels.h"
#include "knowledge/matching.h"
#include "knowledge/clusterfit.h"
#include "knowledge/similarityfit.h"
#include "records/keygroup.h"
#include "records/keypointpair.h"
#include "records/model.h"
#include "util/testutil.h"

namespace {

const double kPi = 3.141592653589793;
const float kFloatInf = std::numeric_limits<float>::infinity();
const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ------------------------------------------------------------ the fit

struct System {
  std::vector<float> mx, my, ix, iy;
  void add(float a, float b, float c, float d) {
    mx.push_back(a);
    my.push_back(b);
    ix.push_back(c);
    iy.push_back(d);
  }
  int size() const { return static_cast<int>(mx.size()); }
};

// Kinds of systems: a generator fills one from the shared generator.
struct SystemKind {
  const char* name;
  std::function<void(System&, std::mt19937&)> make;
};

float uniform(std::mt19937& g, double lo, double hi) {
  return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(g));
}
int count(std::mt19937& g, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }

// Image positions of the model positions under a random similarity, with noise.
void mapped(System& s, std::mt19937& g, double noise) {
  const double scale = uniform(g, 0.2, 4), angle = uniform(g, -kPi, kPi);
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  const double tx = uniform(g, -300, 300), ty = uniform(g, -300, 300);
  std::normal_distribution<double> e(0, noise);
  for (int k = 0; k < s.size(); ++k) {
    s.ix[k] = static_cast<float>(a * s.mx[k] - b * s.my[k] + tx + (noise > 0 ? e(g) : 0));
    s.iy[k] = static_cast<float>(b * s.mx[k] + a * s.my[k] + ty + (noise > 0 ? e(g) : 0));
  }
}

const SystemKind kKinds[] = {
    {"uniform", [](System& s, std::mt19937& g) {
       for (int k = count(g, 1, 60); k > 0; --k)
         s.add(uniform(g, 0, 640), uniform(g, 0, 480), uniform(g, 0, 640), uniform(g, 0, 480));
     }},
    {"similarity with noise", [](System& s, std::mt19937& g) {
       for (int k = count(g, 3, 80); k > 0; --k) s.add(uniform(g, 0, 640), uniform(g, 0, 480), 0, 0);
       mapped(s, g, count(g, 0, 1) ? 0.0 : 1.5);
     }},
    {"integer grid with repeats", [](System& s, std::mt19937& g) {
       for (int k = count(g, 2, 30); k > 0; --k)
         s.add(static_cast<float>(count(g, -3, 3)), static_cast<float>(count(g, -3, 3)),
               static_cast<float>(count(g, -5, 5)), static_cast<float>(count(g, -5, 5)));
     }},
    {"two positions", [](System& s, std::mt19937& g) {
       const float p[2][2] = {{uniform(g, -10, 10), uniform(g, -10, 10)},
                              {uniform(g, -10, 10), uniform(g, -10, 10)}};
       for (int k = count(g, 2, 12); k > 0; --k) {
         const int w = count(g, 0, 1);
         s.add(p[w][0], p[w][1], uniform(g, -20, 20), uniform(g, -20, 20));
       }
     }},
    {"far off, tiny spread", [](System& s, std::mt19937& g) {
       const double cx = uniform(g, 1e5, 1e7), cy = uniform(g, -1e7, -1e5);
       for (int k = count(g, 2, 20); k > 0; --k)
         s.add(count(g, 0, 1) ? std::nextafter(static_cast<float>(cx), kFloatInf)
                              : static_cast<float>(cx),
               static_cast<float>(cy + count(g, 0, 2)), uniform(g, -1, 1), uniform(g, -1, 1));
     }},
    {"collinear", [](System& s, std::mt19937& g) {
       const float dx = uniform(g, -3, 3), dy = uniform(g, -3, 3);
       for (int k = count(g, 2, 25); k > 0; --k) {
         const float t = static_cast<float>(count(g, -20, 20));
         s.add(t * dx, t * dy, uniform(g, 0, 100), uniform(g, 0, 100));
       }
     }},
    {"zeros of both signs", [](System& s, std::mt19937& g) {
       const float v[] = {0.0f, -0.0f, 1.0f, -1.0f};
       for (int k = count(g, 2, 10); k > 0; --k)
         s.add(v[count(g, 0, 3)], v[count(g, 0, 3)], v[count(g, 0, 3)], v[count(g, 0, 3)]);
     }},
    {"huge and tiny magnitudes", [](System& s, std::mt19937& g) {
       const float scale[] = {1e-38f, 1e-30f, 1e-10f, 1.0f, 1e10f, 1e19f, 1e30f, 3e38f,
                              std::numeric_limits<float>::denorm_min()};
       for (int k = count(g, 2, 10); k > 0; --k)
         s.add(uniform(g, -1, 1) * scale[count(g, 0, 8)], uniform(g, -1, 1) * scale[count(g, 0, 8)],
               uniform(g, -1, 1) * scale[count(g, 0, 8)], uniform(g, -1, 1) * scale[count(g, 0, 8)]);
     }},
    {"not finite", [](System& s, std::mt19937& g) {
       const float odd[] = {kFloatInf, -kFloatInf, kFloatNaN};
       for (int k = count(g, 2, 8); k > 0; --k)
         s.add(uniform(g, 0, 9), uniform(g, 0, 9), uniform(g, 0, 9), uniform(g, 0, 9));
       float* field[] = {s.mx.data(), s.my.data(), s.ix.data(), s.iy.data()};
       field[count(g, 0, 3)][count(g, 0, s.size() - 1)] = odd[count(g, 0, 2)];
     }},
};

// Both forms of the inner loops, the vector one and the portable one, on the
// same systems.
TEST(SimilarityFit, FixedSizeCodeEqualsNewmatBitForBit) {
  for (const houghKernels* kernels : {&vectorHoughKernels(), &portableHoughKernels()}) {
    SCOPED_TRACE(kernels->name);
    std::mt19937 g(41);
    for (const SystemKind& kind : kKinds) {
      int defined = 0;
      for (int trial = 0; trial < 3000; ++trial) {
        System s;
        kind.make(s, g);
        double want[4] = {7, 7, 7, 7}, got[4] = {7, 7, 7, 7};
        double wantError = 7, gotError = 7;
        const bool wantOk = fitSimilarityNewmat(s.mx.data(), s.my.data(), s.ix.data(),
                                                s.iy.data(), s.size(), want, &wantError);
        const bool gotOk = fitSimilarityPoints(s.mx.data(), s.my.data(), s.ix.data(), s.iy.data(),
                                               s.size(), got, &gotError, *kernels);
        ASSERT_EQ(wantOk, gotOk) << kind.name << " trial " << trial;
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(bits(want[i]), bits(got[i])) << kind.name << " trial " << trial;
        ASSERT_EQ(bits(wantError), bits(gotError)) << kind.name << " trial " << trial;
        defined += wantOk;
      }
      // Every kind of finite system must reach the arithmetic.
      if (std::string(kind.name) != "not finite") {
        EXPECT_GT(defined, 0) << kind.name;
      }
    }
  }
}

// The same bits, or both not a number: which NaN an operation with NaN
// operands gives depends on the order the compiler chose for them, and every
// NaN the kernels give is only compared or rejected.
uint64_t bitsOrNaN(double v) { return std::isnan(v) ? 1 : bits(v); }

// The kernels on their own, on inputs that no fit would hand them: zeros of
// both signs (where skipping a term and subtracting a zero differ), values
// that are not finite, and every number of pairs up to a few AVX steps.
TEST(HoughKernels, PortableFormsEqualTheVectorForms) {
  const houghKernels& vector = vectorHoughKernels();
  const houghKernels& portable = portableHoughKernels();
  std::mt19937 g(8);
  const double special[] = {0.0, -0.0, 1.0, -1.0, 0.5, kFloatInf, kFloatNaN};
  auto value = [&](bool finite) {
    const int pick = count(g, 0, 9);
    if (pick < 7 && (!finite || pick < 5)) return special[pick];
    return static_cast<double>(uniform(g, -4, 4));
  };
  for (int trial = 0; trial < 20000; ++trial) {
    const bool finite = trial % 4 != 0;
    double lu[16];
    for (double& v : lu) v = value(finite);
    int pivots[4];
    for (int i = 0; i < 4; ++i) pivots[i] = count(g, i, 3);
    const int n = count(g, 1, 7);
    float mx[7], my[7], ix[7], iy[7];
    for (float* v : {mx, my, ix, iy})
      for (int k = 0; k < n; ++k) v[k] = static_cast<float>(value(finite));
    double want[4], got[4];
    vector.solveNormalProduct(lu, pivots, mx, my, ix, iy, n, want);
    portable.solveNormalProduct(lu, pivots, mx, my, ix, iy, n, got);
    for (int r = 0; r < 4; ++r) ASSERT_EQ(bitsOrNaN(want[r]), bitsOrNaN(got[r])) << "trial " << trial;

    double pos[4][7];
    for (auto& row : pos)
      for (int k = 0; k < n; ++k) row[k] = value(finite);
    const double t[4] = {value(finite), value(finite), value(finite), value(finite)};
    const double limit = trial % 2 ? value(true) : 2.0;
    int wantOut[8], gotOut[8];
    double wantSq[8], gotSq[8];
    const size_t wantCount = vector.nearPairs(pos[0], pos[1], pos[2], pos[3], n, t[0], t[1], t[2],
                                              t[3], limit, wantOut, wantSq);
    const size_t gotCount = portable.nearPairs(pos[0], pos[1], pos[2], pos[3], n, t[0], t[1], t[2],
                                               t[3], limit, gotOut, gotSq);
    ASSERT_EQ(wantCount, gotCount) << "trial " << trial;
    for (size_t c = 0; c < wantCount; ++c) {
      ASSERT_EQ(wantOut[c], gotOut[c]) << "trial " << trial;
      ASSERT_EQ(bitsOrNaN(wantSq[c]), bitsOrNaN(gotSq[c])) << "trial " << trial;
    }
  }
}

TEST(SimilarityFit, UndefinedFitsLeaveTheOutputsAlone) {
  const float x[] = {1, 1, 1}, y[] = {2, 2, 2}, u[] = {3, 4, 5}, v[] = {6, 7, 8};
  double t[4] = {9, 9, 9, 9}, e = 9;
  EXPECT_FALSE(fitSimilarityPoints(x, y, u, v, 3, t, &e));  // one position
  EXPECT_FALSE(fitSimilarityPoints(x, y, u, v, 0, t, &e));  // nothing
  for (double c : t) EXPECT_EQ(9, c);
  EXPECT_EQ(9, e);
}

// ------------------------------------------------------- the clustering

// Test keypoints (two identical copies: one for each implementation) against
// stored keypoints in a few models.
class Scene {
public:
  std::vector<keypoint*> test, copies;  // parallel, entries may repeat
  std::vector<keypoint*> storedList;    // parallel to test
  std::vector<model*> models;

  explicit Scene(int modelCount) {
    for (int i = 0; i < modelCount; ++i) models.push_back(new model(i));
  }
  ~Scene() {
    testutil::deleteAll(stored_);
    testutil::deleteAll(ownedTest_);
    testutil::deleteAll(ownedCopies_);
    for (keygroup* g : groups_) delete g;
    for (model* m : models) delete m;
  }
  keypoint* storedIn(int m, double x, double y, double scale, double angle) {
    keypoint* s = new keypoint();
    s->modelX = x;
    s->modelY = y;
    s->modelScale = scale;
    s->modelOrientation = angle;
    keygroup* g = new keygroup();
    g->parentModel = models[m];
    s->group = g;
    groups_.push_back(g);
    stored_.push_back(s);
    return s;
  }
  void pair(keypoint* s, double x, double y, double scale, double angle) {
    keypoint* t = new keypoint();
    t->imageX = x;
    t->imageY = y;
    t->imageScale = scale;
    t->imageOrientation = angle;
    ownedTest_.push_back(t);
    ownedCopies_.push_back(new keypoint(*t));
    test.push_back(t);
    copies.push_back(ownedCopies_.back());
    storedList.push_back(s);
  }
  // Correspondence i once more, as propagation can file a test keypoint twice.
  void pairAgain(size_t i) {
    test.push_back(test[i]);
    copies.push_back(copies[i]);
    storedList.push_back(storedList[i]);
  }

private:
  std::vector<keypoint*> stored_, ownedTest_, ownedCopies_;
  std::vector<keygroup*> groups_;
};

// Objects under random similarities among clutter, in one or more models.
void fill(Scene& scene, std::mt19937& g, int objects, int perObject, int clutter, double noise) {
  std::normal_distribution<double> e(0, noise);
  for (int o = 0; o < objects; ++o) {
    const double scale = uniform(g, 0.3, 3), angle = uniform(g, -kPi, kPi);
    const double a = scale * std::cos(angle), b = scale * std::sin(angle);
    const double tx = uniform(g, 0, 640), ty = uniform(g, 0, 480);
    const int m = o % static_cast<int>(scene.models.size());
    for (int k = 0; k < perObject; ++k) {
      const double x = uniform(g, 0, 400), y = uniform(g, 0, 300), s = uniform(g, 1.5, 8);
      const double r = uniform(g, -kPi, kPi);
      keypoint* st = scene.storedIn(m, x, y, s, r);
      double ra = r + angle + e(g) * 0.02;
      while (ra > kPi) ra -= 2 * kPi;
      while (ra <= -kPi) ra += 2 * kPi;
      scene.pair(st, a * x - b * y + tx + e(g), b * x + a * y + ty + e(g), s * scale, ra);
    }
  }
  for (int k = 0; k < clutter; ++k) {
    keypoint* st = scene.storedIn(count(g, 0, static_cast<int>(scene.models.size()) - 1),
                                  uniform(g, 0, 400), uniform(g, 0, 300), uniform(g, 1.5, 8),
                                  uniform(g, -kPi, kPi));
    scene.pair(st, uniform(g, -50, 700), uniform(g, -50, 530), uniform(g, 1, 10),
               uniform(g, -kPi, kPi));
  }
}

void expectSameKeypoint(const keypoint* want, const keypoint* got, const std::string& where) {
  EXPECT_EQ(want->inlier, got->inlier) << where;
  ASSERT_EQ(want->transformMatches, got->transformMatches) << where;
  ASSERT_EQ(want->transformErrors.size(), got->transformErrors.size()) << where;
  for (size_t j = 0; j < want->transformErrors.size(); ++j)
    EXPECT_EQ(bits(want->transformErrors[j]), bits(got->transformErrors[j])) << where;
}

const houghVersion& straightforward = houghVersions[0];

// Runs the straightforward implementation on the copies and the given one on
// the test keypoints, and compares outputs, printed text and the test
// keypoints' state; gives the text printed.
std::string expectSameClustering(const houghVersion& version, Scene& scene,
                                 const std::string& name) {
  std::vector<NEWMAT::Matrix> wantT, gotT;
  std::vector<double> wantE, gotE;
  std::vector<std::vector<keypointPair*>*> wantL, gotL;
  std::ostringstream wantText, gotText;
  std::streambuf* out = std::cout.rdbuf(wantText.rdbuf());
  straightforward.getBestHoughTransforms(&wantT, scene.copies, scene.storedList, &wantE, &wantL);
  std::cout.rdbuf(gotText.rdbuf());
  version.getBestHoughTransforms(&gotT, scene.test, scene.storedList, &gotE, &gotL);
  std::cout.rdbuf(out);

  EXPECT_EQ(wantText.str(), gotText.str()) << name;
  EXPECT_EQ(wantT.size(), gotT.size()) << name;
  EXPECT_EQ(wantL.size(), gotL.size()) << name;
  if (wantT.size() != gotT.size() || wantL.size() != gotL.size()) return gotText.str();
  for (size_t j = 0; j < wantT.size(); ++j) {
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(bits(wantT[j].element(i, 0)), bits(gotT[j].element(i, 0))) << name << " result " << j;
    EXPECT_EQ(bits(wantE[j]), bits(gotE[j])) << name << " result " << j;
    EXPECT_EQ(wantL[j]->size(), gotL[j]->size()) << name << " result " << j;
    for (size_t k = 0; k < std::min(wantL[j]->size(), gotL[j]->size()); ++k) {
      const keypointPair* w = (*wantL[j])[k];
      const keypointPair* h = (*gotL[j])[k];
      EXPECT_EQ(w->key2, h->key2);
      // Same position in the parallel lists of copies and originals.
      size_t wi = 0, hi = 0;
      while (wi < scene.copies.size() && scene.copies[wi] != w->key1) ++wi;
      while (hi < scene.test.size() && scene.test[hi] != h->key1) ++hi;
      EXPECT_EQ(wi, hi) << name << " result " << j << " pair " << k;
    }
  }
  for (size_t i = 0; i < scene.test.size(); ++i)
    expectSameKeypoint(scene.copies[i], scene.test[i], name + " keypoint " + std::to_string(i));
  for (auto* lists : {&wantL, &gotL})
    for (auto* list : *lists) {
      for (keypointPair* p : *list) delete p;
      delete list;
    }
  return gotText.str();
}

class HoughEquivalence : public ::testing::TestWithParam<int> {
protected:
  const houghVersion& version() const { return houghVersions[GetParam()]; }
};

TEST_P(HoughEquivalence, ClusteringEqualsTheStraightforwardForm) {
  const struct {
    const char* name;
    int models, objects, perObject, clutter;
    double noise;
    unsigned seed;
    bool grows;  // the accumulator outgrows its first size
  } cases[] = {
      {"one exact object", 1, 1, 12, 0, 0.0, 1, false},
      {"three objects in clutter", 1, 3, 40, 120, 1.0, 2, true},
      {"two models sharing bins", 2, 4, 30, 60, 0.5, 3, false},
      {"large store", 1, 6, 80, 700, 2.0, 4, true},
      {"clutter only", 1, 0, 0, 300, 0.0, 5, true},
  };
  for (const auto& c : cases) {
    std::mt19937 g(c.seed);
    Scene scene(c.models);
    fill(scene, g, c.objects, c.perObject, c.clutter, c.noise);
    const std::string text = expectSameClustering(version(), scene, c.name);
    EXPECT_EQ(c.grows, text.find("RESIZING!") != std::string::npos) << c.name;
  }
}

TEST_P(HoughEquivalence, DegenerateCorrespondencesEqualTheStraightforwardForm) {
  std::mt19937 g(9);
  Scene scene(1);
  fill(scene, g, 2, 20, 40, 0.5);
  // Repeated correspondences, a test keypoint matched twice, one stored
  // keypoint for many test keypoints, and scales and positions that are
  // zero, negative or not finite.
  for (int i = 0; i < 5; ++i) scene.pairAgain(static_cast<size_t>(i));
  keypoint* one = scene.storedIn(0, 40, 40, 2, 0.3);
  for (int i = 0; i < 6; ++i) scene.pair(one, 100 + i, 90, 2, 0.3);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : {0.0, -1.0, inf, nan}) {
    scene.pair(scene.storedIn(0, 5, 5, v, 0), 5, 5, 1, 0);
    scene.pair(scene.storedIn(0, 5, 5, 1, 0), 5, 5, v, 0);
    scene.pair(scene.storedIn(0, v, 5, 1, 0), 5, 5, 1, 0);
    scene.pair(scene.storedIn(0, 7, 5, 1, v), 5, v, 1, 0);
  }
  expectSameClustering(version(), scene, "degenerate");
}

// Rebuilds look up only the pairs whose orientation can pass the angle test:
// objects turned about the wrap at +-pi, with extra pairs that agree in
// position and scale and whose orientation lies just inside and just outside
// each stage's angle tolerance, on both sides.
TEST_P(HoughEquivalence, AngleToleranceEdgesEqualTheStraightforwardForm) {
  std::mt19937 g(21);
  for (double turn : {kPi - 0.01, -kPi + 0.003, kPi, 3.0, 0.5, -0.2}) {
    Scene scene(1);
    const double scale = 1.7, a = scale * std::cos(turn), b = scale * std::sin(turn);
    const double tx = 300, ty = 200;
    auto add = [&](double rotation) {
      const double x = uniform(g, 0, 400), y = uniform(g, 0, 300), r = uniform(g, -kPi, kPi);
      double ra = r + rotation;
      while (ra > kPi) ra -= 2 * kPi;
      while (ra <= -kPi) ra += 2 * kPi;
      scene.pair(scene.storedIn(0, x, y, 3, r), a * x - b * y + tx, b * x + a * y + ty, 3 * scale,
                 ra);
    };
    for (int k = 0; k < 30; ++k) add(turn);
    for (double tolerance : {kPi / 6, kPi / 12, kPi / 18})
      for (double side : {-1.0, 1.0})
        for (double off : {-1e-6, -1e-7, -1e-8, 0.0, 1e-8, 1e-7, 1e-6})
          add(turn + side * (tolerance + off));
    fill(scene, g, 0, 0, 40, 0.0);
    expectSameClustering(version(), scene, "turn " + std::to_string(turn));
  }
}

TEST_P(HoughEquivalence, SingleClusterFitsEqualTheStraightforwardForm) {
  std::mt19937 g(12);
  for (int trial = 0; trial < 40; ++trial) {
    Scene scene(1);
    fill(scene, g, 1 + trial % 3, 10 + trial, 20 + 3 * trial, trial % 2 ? 1.0 : 0.0);
    std::vector<keypointPair*> want, got;
    for (size_t i = 0; i < scene.test.size(); ++i) {
      want.push_back(new keypointPair(scene.copies[i], scene.storedList[i]));
      got.push_back(new keypointPair(scene.test[i], scene.storedList[i]));
    }
    // Starting sets: a random handful (with repeats, and at times a pair that
    // is not among all the pairs), or everything.
    std::vector<keypointPair*> wantStart, gotStart;
    const int n = trial % 5 == 0 ? static_cast<int>(want.size()) : count(g, 0, 8);
    for (int k = 0; k < n; ++k) {
      const size_t i = trial % 5 == 0 ? static_cast<size_t>(k) : static_cast<size_t>(count(g, 0, static_cast<int>(want.size()) - 1));
      wantStart.push_back(want[i]);
      gotStart.push_back(got[i]);
    }
    const size_t outside = want.size() - 1;
    std::vector<keypointPair*> wantAll(want.begin(), want.end() - (trial % 4 == 1 ? 1 : 0));
    std::vector<keypointPair*> gotAll(got.begin(), got.end() - (trial % 4 == 1 ? 1 : 0));
    if (trial % 4 == 1) {
      wantStart.push_back(want[outside]);
      gotStart.push_back(got[outside]);
    }
    double wantError = 5, gotError = 5;
    std::vector<keypointPair*>*wantIn = nullptr, *gotIn = nullptr;
    const NEWMAT::Matrix w =
        straightforward.getBestTransform2(wantAll, wantStart, &wantError, &wantIn);
    const NEWMAT::Matrix h = version().getBestTransform2(gotAll, gotStart, &gotError, &gotIn);
    const std::string name = "trial " + std::to_string(trial);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(w.element(i, 0)), bits(h.element(i, 0))) << name;
    EXPECT_EQ(bits(wantError), bits(gotError)) << name;
    ASSERT_EQ(wantIn->size(), gotIn->size()) << name;
    for (size_t k = 0; k < wantIn->size(); ++k)
      EXPECT_EQ(std::find(want.begin(), want.end(), (*wantIn)[k]) - want.begin(),
                std::find(got.begin(), got.end(), (*gotIn)[k]) - got.begin())
          << name;
    for (size_t i = 0; i < scene.test.size(); ++i)
      expectSameKeypoint(scene.copies[i], scene.test[i], name + " keypoint " + std::to_string(i));

    double lsWant = 0, lsGot = 0;
    const NEWMAT::Matrix lw = straightforward.leastSquareSolution(wantStart, &lsWant);
    const NEWMAT::Matrix lh = version().leastSquareSolution(gotStart, &lsGot);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(lw.element(i, 0)), bits(lh.element(i, 0))) << name;
    EXPECT_EQ(bits(lsWant), bits(lsGot)) << name;
    delete wantIn;
    delete gotIn;
    for (keypointPair* p : want) delete p;
    for (keypointPair* p : got) delete p;
  }
}

// Every version but the straightforward one, named after it.
INSTANTIATE_TEST_SUITE_P(Versions, HoughEquivalence, ::testing::Range(1, houghVersionCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = houghVersions[info.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The rebuilds compare squared offsets with a threshold instead of the
// square root with the distance tolerance.
TEST(SimilarityFit, SquareThresholdDecidesLikeTheSquareRoot) {
  std::mt19937 g(31);
  const double inf = std::numeric_limits<double>::infinity();
  for (double d : {80.0, 40.0, 80.0 / 3, 1.0, 0.1, 1e-3, 7.3, 1e5}) {
    const double t = largestSquareWithin(d);
    EXPECT_LE(std::sqrt(t), d) << d;
    EXPECT_GT(std::sqrt(std::nextafter(t, inf)), d) << d;
    // Squares around the threshold, a few units in the last place apart, and
    // spread further out; zeros, infinity and NaN.
    std::vector<double> squares = {0.0, -0.0, inf, std::numeric_limits<double>::quiet_NaN()};
    double below = t, above = t;
    for (int k = 0; k < 40; ++k) {
      squares.push_back(below = std::nextafter(below, -inf));
      squares.push_back(above = std::nextafter(above, inf));
      squares.push_back(t * uniform(g, 0.999, 1.001));
    }
    squares.push_back(t);
    for (double sq : squares)
      EXPECT_EQ(sq <= t, std::sqrt(sq) <= d) << d << " " << sq;
  }
}

// ---------------------------------------------------------- scoring

// The score with every term of the sum tried, each binomial coefficient
// built from scratch.
double straightforwardProbability(double p, int m, int n) {
  double h = n < m ? std::pow(p, m) : 0.0;
  for (int kk = m - 1; kk >= n && kk >= 0; --kk) {
    const int u = kk > m - kk ? kk : m - kk;
    long double b = 1;
    bool fits = true;
    for (int i = u + 1; i <= m && fits; ++i) {
      b *= i;
      if (b > DBL_MAX) fits = false;
    }
    if (!fits) continue;
    long double f = 1;
    for (int i = 2; i <= m - u; ++i) f *= i;
    h = h + static_cast<double>(b / f) * std::pow(p, kk) * std::pow(1 - p, m - kk);
  }
  return 0.01 / (h + 0.01);
}

TEST(Scoring, SkippingCoefficientsOutOfRangeChangesNoScore) {
  std::mt19937 g(5);
  const int ms[] = {0, 1, 2, 3, 5, 10, 50, 170, 171, 1000, 1029, 1030, 1031, 2000, 7295, 12000};
  for (int m : ms) {
    for (int trial = 0; trial < 12; ++trial) {
      const int n = trial < 4 ? trial : count(g, 0, m + 2);
      const double p = trial % 3 == 0 ? 0.015625 : std::ldexp(uniform(g, 0.5, 1), -count(g, 0, 30));
      EXPECT_EQ(bits(straightforwardProbability(p, m, n)), bits(probabilityOfMatch(p, m, n)))
          << "m " << m << " n " << n << " p " << p;
    }
  }
}

}  // namespace
