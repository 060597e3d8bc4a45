#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>
#include <cmath>
#include <limits>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/matching.h"
#include "records/keygroup.h"
#include "records/model.h"
#include "records/object.h"
#include "util/testutil.h"

namespace {

const double kPi = 3.141592653589793;
const double kInf = std::numeric_limits<double>::infinity();

typedef KnowledgeBase::modelMatchingInfo Candidate;

// A knowledge base filled record by record, as learning would leave it.
class Store {
public:
  KnowledgeBase kb;

  object* addObject(int id = -1) {
    object* o = new object(id < 0 ? kb.nextObjectID() : id);
    kb.objects.push_back(o);
    return o;
  }
  model* addModel(object* o, int id = -1) {
    model* m = new model(id < 0 ? kb.nextModelID(o) : id);
    m->parentObject = o;
    o->models.push_back(m);
    kb.models.push_back(m);
    kb.maxModelCount = std::max(kb.maxModelCount, static_cast<int>(o->models.size()));
    return m;
  }
  keygroup* addGroup(model* m) {
    keygroup* g = new keygroup();
    g->parentModel = m;
    m->keygroups.push_back(g);
    kb.keygroups.push_back(g);
    return g;
  }
  keypoint* addKeypoint(keygroup* g, const std::vector<double>& desc, double x = 0,
                        double y = 0, double scale = 1, double orientation = 0) {
    keypoint* k = testutil::randomKeypoint(x, y, scale, orientation);
    k->desc = desc;
    k->group = g;
    g->keypoints.push_back(k);
    kb.keypoints.push_back(k);
    return k;
  }
  // A keypoint founding its own keygroup in m.
  keypoint* addFeature(model* m, const std::vector<double>& desc, double x = 0, double y = 0,
                       double scale = 1, double orientation = 0) {
    return addKeypoint(addGroup(m), desc, x, y, scale, orientation);
  }
  static void link(keygroup* a, keygroup* b) {
    a->neighbors.push_back(b);
    b->neighbors.push_back(a);
  }
};

// A descriptor that is zero except for the given leading values.
std::vector<double> desc(std::initializer_list<double> head) {
  std::vector<double> d(128, 0.0);
  size_t i = 0;
  for (double v : head) d[i++] = v;
  return d;
}

keypoint* probe(const std::vector<double>& d) {
  keypoint* k = new keypoint();
  k->desc = d;
  k->imageScale = 1;
  return k;
}

struct Tables {
  MatchTable stored, test;
  explicit Tables(KnowledgeBase& kb) : stored(kb.makeMatchTable()), test(kb.makeMatchTable()) {}
  size_t count() const {
    size_t n = 0;
    for (const auto& row : test)
      for (const auto& list : row) n += list.size();
    return n;
  }
};

void deleteAll(std::vector<Candidate*>& results) {
  for (Candidate* c : results) delete c;
  results.clear();
}

// ------------------------------------------------------ keypoint matching

TEST(KeypointMatching, NothingStoredGivesNoMatches) {
  Store s;
  Tables t(s.kb);
  std::vector<keypoint*> test = {probe(desc({1, 2})), probe(desc({3}))};
  EXPECT_EQ(2, s.kb.keypointMatching(&test, t.stored, t.test, false, -1));
  EXPECT_EQ(0u, t.count());
  for (keypoint* k : test) {
    ASSERT_EQ(10u, k->bestMatches.size());
    EXPECT_EQ(nullptr, k->bestMatches[0]);
  }
  testutil::deleteAll(test);
}

TEST(KeypointMatching, ShortDescriptorsAndNullEntriesFindNothing) {
  Store s;
  s.addFeature(s.addModel(s.addObject()), desc({1}));
  s.kb.rebuildKDTree();
  Tables t(s.kb);
  keypoint* shortDesc = probe(std::vector<double>(5, 0.0));
  std::vector<keypoint*> test = {shortDesc, nullptr, probe(desc({}))};
  EXPECT_EQ(3, s.kb.keypointMatching(&test, t.stored, t.test, false, -1));
  EXPECT_EQ(std::vector<keypoint*>(10, nullptr), shortDesc->bestMatches);
  EXPECT_EQ(std::vector<keypoint*>{test[2]}, t.test[0][0]);
  EXPECT_EQ(0, s.kb.keypointMatching(nullptr, t.stored, t.test, false, -1));
  delete test[0];
  delete test[2];
}

TEST(KeypointMatching, SingleStoredKeypointMatchesAnything) {
  Store s;
  object* o = s.addObject();
  model* m = s.addModel(o);
  keypoint* only = s.addFeature(m, desc({0}));
  s.kb.rebuildKDTree();
  Tables t(s.kb);
  std::vector<keypoint*> test = {probe(desc({50, 50, 50})), probe(desc({0.1}))};
  s.kb.keypointMatching(&test, t.stored, t.test, false, -1);
  EXPECT_EQ((std::vector<keypoint*>{only, only}), t.stored[0][0]);
  EXPECT_EQ(test, t.test[0][0]);
  testutil::deleteAll(test);
}

TEST(KeypointMatching, RatioTestBoundary) {
  // A match is kept when 0.85 x (second distance) >= (nearest distance),
  // equality included: nearest at squared distance 100 with the second at
  // 138 (rejected) or 139 (accepted); nearest 17 and second 20, where
  // 0.85 x 20 is exactly 17; and both 0 (a second stored copy of the probe's
  // descriptor in another object). A test of > instead of >= rejects the
  // last two, which a real recognition meets.
  ASSERT_EQ(20 * 0.85, 17.0);
  const struct {
    std::vector<double> nearest, second;
    double nearestSq;
    bool accepted;
  } cases[] = {{desc({10}), desc({0, 11, 4, 1}), 100, false},
               {desc({10}), desc({0, 11, 3, 3}), 100, true},
               {desc({10}), desc({0, 10}), 100, false},
               {desc({10}), desc({0, 20}), 100, true},
               {desc({17}), desc({0, 20}), 289, true},
               {desc({17}), desc({0, 20.000000000000004}), 289, true},
               {desc({17.000000000000004}), desc({0, 20}), 289.00000000000011, false},
               {desc({}), desc({}), 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nearestSq << " against " << c.second[1]);
    Store s;
    object* o0 = s.addObject();
    object* o1 = s.addObject();
    keypoint* nearest = s.addFeature(s.addModel(o0), c.nearest);
    keypoint* second = s.addFeature(s.addModel(o1), c.second);
    s.kb.rebuildKDTree();
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    s.kb.keypointMatching(&test, t.stored, t.test, false, -1);
    EXPECT_EQ(c.nearestSq, test[0]->bestSqDists[0]);
    if (c.accepted) {
      EXPECT_EQ(1u, t.count());
      // With both at distance 0 either may come first.
      const bool first = t.stored[0][0] == std::vector<keypoint*>{nearest};
      EXPECT_TRUE(first || (c.nearestSq == 0 && t.stored[1][0] == std::vector<keypoint*>{second}));
    } else {
      EXPECT_EQ(0u, t.count());
    }
    testutil::deleteAll(test);
  }
}

TEST(KeypointMatching, LinkedAndOwnKeygroupsAreNoCompetitorsUnlinkedOnesAre) {
  // b's keygroup has a near twin in a linked keygroup of another model; a
  // rival in an unlinked keygroup lies at the given distance.
  for (int variant = 0; variant < 3; ++variant) {
    Store s;
    object* o = s.addObject();
    model* m0 = s.addModel(o);
    model* m1 = s.addModel(o);
    keygroup* g = s.addGroup(m0);
    keypoint* b = s.addKeypoint(g, desc({1}));
    keygroup* twin = s.addGroup(m1);
    s.addKeypoint(twin, desc({1.1}));
    Store::link(g, twin);
    if (variant == 1) s.addKeypoint(g, desc({1.05}));  // an earlier view of b's own feature
    if (variant == 2) s.addFeature(m1, desc({1.15}));  // an unlinked rival
    s.kb.rebuildKDTree();
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    s.kb.keypointMatching(&test, t.stored, t.test, false, -1);
    if (variant != 2) {
      // Every other entry lies in b's keygroup or a linked one: accepted, and propagated.
      EXPECT_EQ(std::vector<keypoint*>{b}, t.stored[0][0]);
      EXPECT_EQ(1u, t.stored[0][1].size());
    } else {
      EXPECT_EQ(0u, t.count()) << "variant " << variant;
    }
    testutil::deleteAll(test);
  }
}

TEST(KeypointMatching, PropagatesIntoEveryLinkedKeygroup) {
  Store s;
  object* o = s.addObject();
  model* m0 = s.addModel(o);
  model* m1 = s.addModel(o);
  model* m2 = s.addModel(o);
  keygroup* g = s.addGroup(m0);
  keypoint* b = s.addKeypoint(g, desc({1}));
  // Two neighbours in m1 (so m1 gets the test keypoint twice), one in m2 holding
  // two keypoints (the nearer one is taken, however far), one empty in m2.
  keygroup* n1 = s.addGroup(m1);
  keypoint* q1 = s.addKeypoint(n1, desc({40}));
  keygroup* n2 = s.addGroup(m1);
  keypoint* q2 = s.addKeypoint(n2, desc({-30}));
  keygroup* n3 = s.addGroup(m2);
  s.addKeypoint(n3, desc({90}));
  keypoint* q3 = s.addKeypoint(n3, desc({60}));
  keygroup* empty = s.addGroup(m2);
  for (keygroup* n : {n1, n2, empty, n3}) Store::link(g, n);
  s.kb.rebuildKDTree();
  Tables t(s.kb);
  std::vector<keypoint*> test = {probe(desc({}))};
  s.kb.keypointMatching(&test, t.stored, t.test, false, -1);
  EXPECT_EQ(std::vector<keypoint*>{b}, t.stored[0][0]);
  EXPECT_EQ((std::vector<keypoint*>{q1, q2}), t.stored[0][1]);
  EXPECT_EQ(std::vector<keypoint*>{q3}, t.stored[0][2]);
  EXPECT_EQ((std::vector<keypoint*>{test[0], test[0]}), t.test[0][1]);
  EXPECT_EQ(4u, t.count());
  testutil::deleteAll(test);
}

TEST(KeypointMatching, RestrictionToOneObject) {
  Store s;
  object* o0 = s.addObject();
  s.addObject();
  object* o2 = s.addObject();
  keygroup* g0 = s.addGroup(s.addModel(o0));
  s.addKeypoint(g0, desc({1}));
  keygroup* g2 = s.addGroup(s.addModel(o2));
  keypoint* in2 = s.addKeypoint(g2, desc({50}));
  Store::link(g0, g2);  // a link across objects
  s.kb.rebuildKDTree();

  // Best match in object 0 while restricted to object 2: nothing, not even the link.
  {
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    s.kb.keypointMatching(&test, t.stored, t.test, true, 2);
    EXPECT_EQ(0u, t.count());
    testutil::deleteAll(test);
  }
  // Restricted to object 0: the match is kept, the link into object 2 is not.
  {
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    s.kb.keypointMatching(&test, t.stored, t.test, true, 0);
    EXPECT_EQ(1u, t.stored[0][0].size());
    EXPECT_EQ(1u, t.count());
    testutil::deleteAll(test);
  }
  // Unrestricted: the propagated match is filed under the object it belongs to.
  {
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    s.kb.keypointMatching(&test, t.stored, t.test, false, -1);
    EXPECT_EQ(1u, t.stored[0][0].size());
    EXPECT_EQ(std::vector<keypoint*>{in2}, t.stored[2][0]);
    EXPECT_EQ(2u, t.count());
    testutil::deleteAll(test);
  }
}

TEST(KeypointMatching, MatchesOutsideTheTablesAreNotFiled) {
  Store s;
  object* o = s.addObject();
  model* m0 = s.addModel(o);
  keygroup* g = s.addGroup(m0);
  s.addKeypoint(g, desc({1}));
  object* late = s.addObject(7);
  model* m5 = s.addModel(late, 5);
  keygroup* h = s.addGroup(m5);
  s.addKeypoint(h, desc({1.5}));
  Store::link(g, h);
  object* negative = s.addObject(-3);
  negative->id = -3;
  s.addFeature(s.addModel(negative), desc({300}));
  s.kb.rebuildKDTree();

  // Tables of one object and one model: the match at (0, 0) fits, (7, 5) does not.
  MatchTable stored(1, std::vector<std::vector<keypoint*>>(1));
  MatchTable testTable = stored;
  MatchTable none;
  std::vector<keypoint*> test = {probe(desc({})), probe(desc({300}))};
  s.kb.keypointMatching(&test, stored, testTable, false, -1);
  EXPECT_EQ(1u, stored[0][0].size());
  EXPECT_EQ(1u, testTable[0][0].size());
  // Tables of different shapes, or none at all.
  MatchTable wide(8, std::vector<std::vector<keypoint*>>(6));
  s.kb.keypointMatching(&test, wide, none, false, -1);
  s.kb.keypointMatching(&test, none, wide, false, -1);
  for (const auto& row : wide)
    for (const auto& list : row) EXPECT_TRUE(list.empty());
  testutil::deleteAll(test);
}

TEST(KeypointMatching, TheNearestElsewhereTakesTheMatchOrCompetesInTheRatioTest) {
  // Here: b at squared distance 100 with a linked twin at 101 (no
  // competitor) and an unlinked rival at 400, which alone passes b (0.85 x 20
  // >= 10). Elsewhere (another shard) a keypoint lies at the given squared
  // distance: nearer than b it takes the match away; between b and the rival
  // it is the competitor of the ratio test (139 passes, 138 and a tie do
  // not); farther, or +inf, it changes nothing.
  const struct {
    double elsewhere;
    bool filed;
  } cases[] = {{kInf, true}, {401, true}, {139, true}, {138, false}, {100, false},
               {99, false},  {0, false},  {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "elsewhere " << c.elsewhere);
    Store s;
    object* o = s.addObject();
    model* m0 = s.addModel(o);
    model* m1 = s.addModel(o);
    keygroup* g = s.addGroup(m0);
    keypoint* b = s.addKeypoint(g, desc({10}));
    keygroup* twin = s.addGroup(m1);
    s.addKeypoint(twin, desc({0, 0, 0, 0, 0, 0, 0, 0, 10, 1}));
    Store::link(g, twin);
    s.addFeature(s.addModel(s.addObject()), desc({0, 20}));
    s.kb.rebuildKDTree();
    Tables t(s.kb);
    std::vector<keypoint*> test = {probe(desc({}))};
    searchKeypointsIn(s.kb.kdTree, &test);
    const std::vector<double> elsewhere = {c.elsewhere};
    EXPECT_EQ(1, fileKeypointMatchesIn(&test, &elsewhere, t.stored, t.test, false, -1));
    EXPECT_EQ(100, test[0]->bestSqDists[0]);
    if (c.filed) {
      EXPECT_EQ(std::vector<keypoint*>{b}, t.stored[0][0]);
      EXPECT_EQ(2u, t.count()) << "the match and its propagation into the twin";
    } else {
      EXPECT_EQ(0u, t.count());
    }
    // With +inf elsewhere, or no distances at all, the two steps are keypoint matching.
    if (c.elsewhere == kInf) {
      Tables one(s.kb), two(s.kb);
      s.kb.keypointMatching(&test, one.stored, one.test, false, -1);
      fileKeypointMatchesIn(&test, nullptr, two.stored, two.test, false, -1);
      EXPECT_EQ(one.stored, t.stored);
      EXPECT_EQ(one.test, t.test);
      EXPECT_EQ(one.stored, two.stored);
    }
    testutil::deleteAll(test);
  }
}

// ------------------------------------------------------------ scoring

TEST(Choose, BinomialCoefficients) {
  EXPECT_EQ(210, choose(10, 4));
  EXPECT_EQ(210, choose(10, 6));
  EXPECT_EQ(1, choose(5, 0));
  EXPECT_EQ(1, choose(5, 5));
  EXPECT_EQ(0, choose(3, 5));
  EXPECT_NEAR(118264581564861424.0, choose(60, 30), 1e3);
  for (auto nk : {std::make_pair(0, 0), std::make_pair(-4, 2), std::make_pair(5, -1)}) {
    const double c = choose(nk.first, nk.second);
    EXPECT_EQ(0, c);
    EXPECT_TRUE(std::signbit(c)) << nk.first << " " << nk.second;
  }
  // The product 501 .. 1000 is beyond the range of a double.
  EXPECT_EQ(kInf, choose(1000, 500));
  EXPECT_NEAR(166167000, choose(1000, 3), 1e-3);
}

// The same probability from log-gamma binomials over the whole tail.
double referenceProbability(double p, int m, int n) {
  if (n >= m) return 1;
  long double h = 0;
  for (int kk = n; kk <= m; ++kk) {
    const long double logBinom = lgammal(m + 1.0L) - lgammal(kk + 1.0L) - lgammal(m - kk + 1.0L);
    h += expl(logBinom + kk * logl(p) + (m - kk) * log1pl(-p));
  }
  return static_cast<double>(0.01L / (h + 0.01L));
}

TEST(Probability, WorkedExamples) {
  const struct {
    double p;
    int m, n;
    double expected, tolerance;
  } cases[] = {{0.0015625, 10, 4, 0.99999988, 1e-8},
               {0.015625, 50, 4, 0.563, 1e-3},
               {0.015625, 200, 4, 0.026, 1e-3},
               {0.015625, 5, 5, 1, 0},
               {0.015625, 5, 9, 1, 0},
               {0.00625, 500, 12, referenceProbability(0.00625, 500, 12), 1e-9}};
  for (const auto& c : cases) {
    EXPECT_NEAR(c.expected, probabilityOfMatch(c.p, c.m, c.n), c.tolerance)
        << "m " << c.m << " n " << c.n;
    EXPECT_NEAR(referenceProbability(c.p, c.m, c.n), probabilityOfMatch(c.p, c.m, c.n), 1e-9);
  }
  // h itself in the first example.
  const double P = probabilityOfMatch(0.0015625, 10, 4);
  EXPECT_NEAR(1.24e-9, 0.01 / P - 0.01, 0.01e-9);
}

// -------------------------------------------------------- model matching

// A store whose models hold `size` keypoints each at random positions, and
// the test keypoints of correspondences filed straight into match tables.
class Scene {
public:
  Store s;
  std::vector<keypoint*> test;
  ~Scene() { testutil::deleteAll(test); }

  model* addModel(object* o, int size, int id = -1) {
    model* m = s.addModel(o, id);
    std::uniform_real_distribution<double> pos(0, 300);
    for (int i = 0; i < size; ++i)
      s.addFeature(m, testutil::randomDescriptor(), pos(testutil::rng()), pos(testutil::rng()),
                   2.0, 0.3);
    return m;
  }
  // Files `exact` correspondences of a translation by (dx, dy) from m's first
  // keypoints, with optional noise on the test positions, then `wrong` ones
  // that agree with nothing.
  void fill(Tables& t, model* m, int exact, int wrong, double dx, double dy, double noise = 0) {
    std::normal_distribution<double> jitter(0, noise > 0 ? noise : 1);
    const int o = m->parentObject->getID(), id = m->getID();
    int used = 0;
    for (keygroup* g : m->keygroups) {
      if (used == exact + wrong) break;
      keypoint* st = g->keypoints[0];
      keypoint* k = testutil::randomKeypoint(st->modelX + dx, st->modelY + dy, 2.0, 0.3);
      if (noise > 0) {
        k->imageX += jitter(testutil::rng());
        k->imageY += jitter(testutil::rng());
      }
      if (used >= exact) {
        k->imageX += 500 + 37 * used;
        k->imageScale = 9.0;
        k->imageOrientation = -2.0;
      }
      test.push_back(k);
      t.stored[o][id].push_back(st);
      t.test[o][id].push_back(k);
      ++used;
    }
  }
};

TEST(Scoring, WorkedExamplesThroughModelMatching) {
  // Four exact correspondences and one outlier give n = 4 inliers.
  const struct {
    int modelSize, otherSize, m;
    double P;
    bool accepted;
  } cases[] = {{100, 900, 10, 0.99999988, true},
               {1000, 0, 50, 0.563, false},
               {1000, 0, 200, 0.026, false}};
  for (const auto& c : cases) {
    testutil::seed(40);
    Scene sc;
    model* m = sc.addModel(sc.s.addObject(), c.modelSize);
    if (c.otherSize > 0) sc.addModel(sc.s.addObject(), c.otherSize);
    Tables t(sc.s.kb);
    sc.fill(t, m, 4, 1, 12, -7);
    std::vector<Candidate*> results;
    sc.s.kb.modelMatching(c.m, t.stored, t.test, results);
    if (c.accepted) {
      ASSERT_EQ(1u, results.size()) << "m " << c.m;
      EXPECT_EQ(m, results[0]->model);
      EXPECT_EQ(4u, results[0]->pairs->size());
      EXPECT_NEAR(c.P, results[0]->probability, 1e-8);
      EXPECT_NEAR(12, results[0]->transform->element(2, 0), 1e-3);
    } else {
      EXPECT_TRUE(results.empty()) << "m " << c.m;
      // Accepted once the probability threshold is lowered below it.
      sc.s.kb.setParameter("probOfMatch", c.P - 0.001);
      sc.s.kb.modelMatching(c.m, t.stored, t.test, results);
      ASSERT_EQ(1u, results.size()) << "m " << c.m;
      EXPECT_NEAR(c.P, results[0]->probability, 1e-3);
    }
    deleteAll(results);
  }
}

TEST(Scoring, FourMatchesAreSkippedFiveAreTried) {
  testutil::seed(41);
  Scene sc;
  model* m = sc.addModel(sc.s.addObject(), 20);
  for (int matches : {4, 5}) {
    Tables t(sc.s.kb);
    sc.fill(t, m, matches, 0, 3, 4);
    std::vector<Candidate*> results;
    sc.s.kb.modelMatching(matches, t.stored, t.test, results);
    EXPECT_EQ(matches == 5 ? 1u : 0u, results.size());
    if (!results.empty()) {
      EXPECT_EQ(1.0, results[0]->probability);  // n >= m
    }
    deleteAll(results);
  }
}

TEST(Scoring, ThresholdsAreInclusive) {
  testutil::seed(42);
  Scene sc;
  model* m = sc.addModel(sc.s.addObject(), 30);
  Tables t(sc.s.kb);
  sc.fill(t, m, 12, 0, 20, 20, 1.5);  // noisy: a real, non-zero fit error
  const int numTest = 40;
  std::vector<Candidate*> results;
  sc.s.kb.modelMatching(numTest, t.stored, t.test, results);
  ASSERT_EQ(1u, results.size());
  const double e = results[0]->error, P = results[0]->probability;
  ASSERT_GT(e, 0.1);
  ASSERT_LT(P, 1.0);
  deleteAll(results);

  const struct {
    double prob, threshold;
    bool accepted;
  } cases[] = {{P, e, true},
               {P, std::nextafter(e, 0.0), false},
               {std::nextafter(P, 2.0), e, false},
               {0.0, 1e300, true}};
  for (const auto& c : cases) {
    sc.s.kb.setParameter("probOfMatch", c.prob);
    sc.s.kb.setParameter("errorThreshold", c.threshold);
    sc.s.kb.modelMatching(numTest, t.stored, t.test, results);
    EXPECT_EQ(c.accepted ? 1u : 0u, results.size());
    deleteAll(results);
  }
}

TEST(Scoring, ResultsSortedByErrorKeepingDiscoveryOrder) {
  // Two objects listed against their ID order, each with two models listed
  // against theirs; all four models hold the same geometry, so their fits have
  // equal errors and must come back in list order.
  testutil::seed(44);
  Scene sc;
  object* second = sc.s.addObject(1);
  object* first = sc.s.addObject(0);
  model* m11 = sc.addModel(second, 0, 1);
  model* m10 = sc.addModel(second, 0, 0);
  model* m01 = sc.addModel(first, 0, 1);
  model* m00 = sc.addModel(first, 0, 0);
  std::vector<std::vector<double>> descs;
  for (int i = 0; i < 10; ++i) descs.push_back(testutil::randomDescriptor());
  for (model* m : {m11, m10, m01, m00})
    for (int i = 0; i < 10; ++i) sc.s.addFeature(m, descs[i], 10 + 25 * i, 30 + (i * i) % 17, 2, 0.3);
  Tables t(sc.s.kb);
  for (model* m : {m00, m01, m10, m11}) sc.fill(t, m, 8, 0, 5, 5, 0.7);
  // Same noise for every model, so equal errors.
  for (model* m : {m01, m10, m11})
    for (size_t i = 0; i < 8; ++i) {
      t.test[m->parentObject->getID()][m->getID()][i]->imageX = t.test[0][0][i]->imageX;
      t.test[m->parentObject->getID()][m->getID()][i]->imageY = t.test[0][0][i]->imageY;
    }

  std::vector<Candidate*> results;
  Candidate* early = new Candidate();
  early->error = 3.0;
  Candidate* good = new Candidate();
  good->error = 0.0;
  Candidate* late = new Candidate();
  late->error = 3.0;
  results = {early, good, late};
  sc.s.kb.modelMatching(40, t.stored, t.test, results);
  ASSERT_EQ(7u, results.size());
  EXPECT_EQ(good, results[0]);
  const model* expectedOrder[] = {m11, m10, m01, m00};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expectedOrder[i], results[1 + i]->model) << i;
    EXPECT_EQ(results[1]->error, results[1 + i]->error);
  }
  EXPECT_GT(results[1]->error, 0.0);
  EXPECT_LT(results[1]->error, 3.0);
  EXPECT_EQ(early, results[5]);
  EXPECT_EQ(late, results[6]);
  deleteAll(results);
}

TEST(Scoring, EntriesOutsideTheTablesAreSkipped) {
  testutil::seed(45);
  Scene sc;
  model* m = sc.addModel(sc.s.addObject(), 20);
  object* far = sc.s.addObject(9);
  sc.addModel(far, 20, 4);
  MatchTable small(1, std::vector<std::vector<keypoint*>>(1));
  MatchTable smallTest = small;
  Tables t(sc.s.kb);
  sc.fill(t, m, 8, 0, 1, 1);
  small[0][0] = t.stored[0][0];
  smallTest[0][0] = t.test[0][0];
  std::vector<Candidate*> results;
  sc.s.kb.modelMatching(8, small, smallTest, results);
  EXPECT_EQ(1u, results.size());
  deleteAll(results);
  MatchTable none;
  sc.s.kb.modelMatching(8, none, t.test, results);
  sc.s.kb.modelMatching(8, t.stored, none, results);
  EXPECT_TRUE(results.empty());
}

// ---------------------------------------------------------- end to end

TEST(EndToEnd, ModelMatchingRecoversTheSimilarityOfASyntheticObject) {
  testutil::seed(2024);
  Store s;
  // The object to find, and a distractor object.
  model* target = s.addModel(s.addObject());
  std::uniform_real_distribution<double> pos(0, 400), scale(1.5, 6), angle(-kPi, kPi);
  auto& g = testutil::rng();
  for (int i = 0; i < 150; ++i)
    s.addFeature(target, testutil::randomDescriptor(), pos(g), pos(g), scale(g), angle(g));
  model* distractor = s.addModel(s.addObject());
  for (int i = 0; i < 300; ++i)
    s.addFeature(distractor, testutil::randomDescriptor(), pos(g), pos(g), scale(g), angle(g));
  s.kb.rebuildKDTree();

  // The test image: the target's keypoints through a known similarity, with
  // slightly disturbed descriptors, among clutter.
  const double sc = 1.4, rot = 0.6, tx = 70, ty = -35;
  const double a = sc * std::cos(rot), b = sc * std::sin(rot);
  std::normal_distribution<double> descNoise(0, 0.01), posNoise(0, 0.3);
  std::vector<keypoint*> test;
  for (keygroup* grp : target->keygroups) {
    keypoint* st = grp->keypoints[0];
    double o = st->modelOrientation + rot;
    if (o > kPi) o -= 2 * kPi;
    keypoint* k = testutil::randomKeypoint(a * st->modelX - b * st->modelY + tx + posNoise(g),
                                           b * st->modelX + a * st->modelY + ty + posNoise(g),
                                           st->modelScale * sc, o);
    for (size_t d = 0; d < 128; ++d) k->desc[d] = st->desc[d] + descNoise(g);
    test.push_back(k);
  }
  for (int i = 0; i < 250; ++i) test.push_back(testutil::randomKeypoint(pos(g) * 1.5, pos(g) * 1.5,
                                                                        scale(g), angle(g)));
  std::shuffle(test.begin(), test.end(), g);

  MatchTable stored = s.kb.makeMatchTable(), testTable = s.kb.makeMatchTable();
  s.kb.keypointMatching(&test, stored, testTable, false, -1);
  EXPECT_GE(testTable[0][0].size(), 100u);
  std::vector<Candidate*> results;
  s.kb.modelMatching(static_cast<int>(test.size()), stored, testTable, results);
  ASSERT_FALSE(results.empty());
  Candidate* best = results[0];
  EXPECT_EQ(target, best->model);
  const NEWMAT::Matrix& x = *best->transform;
  EXPECT_NEAR(a, x.element(0, 0), 0.01 * sc);
  EXPECT_NEAR(b, x.element(1, 0), 0.01 * sc);
  EXPECT_NEAR(tx, x.element(2, 0), 0.01 * std::fabs(tx));
  EXPECT_NEAR(ty, x.element(3, 0), 0.01 * std::fabs(ty));
  EXPECT_GE(best->pairs->size(), 100u);
  EXPECT_GT(best->probability, 0.999);
  EXPECT_LT(best->error, 1.0);
  for (Candidate* c : results) EXPECT_EQ(target, c->model);
  for (keypointPair* p : *best->pairs) {
    EXPECT_EQ(target, p->key2->group->parentModel);
    EXPECT_NE(test.end(), std::find(test.begin(), test.end(), p->key1));
  }
  deleteAll(results);
  testutil::deleteAll(test);
}

}  // namespace
