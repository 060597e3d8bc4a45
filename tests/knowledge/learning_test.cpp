/*
 * Checks how learning stores an image's keypoints as a new object, as a further model of an
 * object, or merged into an existing model, and which of these learn chooses by itself. The early
 * tests set pairings by hand in transformMatches and bestMatches to pin down single calls; the
 * later ones run the whole path from matching through the fitted transform to storing. Ownership
 * follows the outcome: stored keypoints belong to the store, a look without storing deletes them,
 * and a refused call leaves them with the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/kbtest_util.h"
#include "knowledge/projection.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

const double kPi = 3.141592653589793;

TEST(LearnNewObject, MakesObjectModelAndOneKeygroupPerKeypoint) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  object* o = kb.learn_newObject(&keys);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->getID(), 0);
  ASSERT_EQ(o->models.size(), 1u);
  model* m = o->models[0];
  EXPECT_EQ(m->getID(), 0);
  EXPECT_EQ(m->imageCount, 1);
  EXPECT_EQ(m->parentObject, o);
  // This is a count and not an ID: model 0 alone gives 1.
  EXPECT_EQ(kb.maxModelCount, 1);
  ASSERT_EQ(m->keygroups.size(), 3u);
  EXPECT_EQ(kb.keygroups, m->keygroups);
  // Pointer equality: the store takes over the caller's keypoints themselves, in their order, and
  // makes no copies.
  EXPECT_EQ(kb.keypoints, keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    keygroup* g = m->keygroups[i];
    EXPECT_EQ(g->parentModel, m);
    ASSERT_EQ(g->keypoints.size(), 1u);
    EXPECT_EQ(g->keypoints[0], keys[i]);
    EXPECT_EQ(keys[i]->group, g);
    EXPECT_EQ(keys[i]->modelImageIndex, 0);
    EXPECT_TRUE(g->neighbors.empty());
  }
  // The index covers the new keypoints from the next search on.
  EXPECT_FALSE(kb.indexIsCurrent());
  // Being current and being searchable are separate answers: the last build is out of date here,
  // yet still counts as searchable. ensureIndex then brings it up to date.
  EXPECT_TRUE(kb.lastBuildSearchable());
  EXPECT_TRUE(kb.ensureIndex());
  ASSERT_NE(kb.kdTree, nullptr);
  EXPECT_EQ(kb.kdTree->keypoints, keys);

  std::vector<keypoint*> more = kbtest::makeKeypoints(2);
  EXPECT_EQ(kb.learn_newObject(&more)->getID(), 1);
  EXPECT_EQ(kb.keypoints.size(), 5u);
  // Two objects with one model each still give 1, because the value is the largest count for one
  // object and not the total.
  EXPECT_EQ(kb.maxModelCount, 1);
}

TEST(LearnNewObject, StoredDescriptorsHoldExactly128Values) {
  // A caller's list may hold other lengths; stored, they would be read past
  // their end by the index and make a saved file unreadable.
  KnowledgeBase kb;
  // The first three keypoints get lengths 0, 5 and 300, and the other three stay as made, so one
  // call has to fill up, cut and leave alone.
  std::vector<keypoint*> keys = kbtest::makeKeypoints(6);
  keys[0]->desc.clear();
  keys[1]->desc.resize(5);
  keys[2]->desc.resize(300, 1000.0);  // would split the index on an axis past 127
  // Both expected values are copied before learning, because the stored keypoints are the caller's
  // own and are resized in place.
  const std::vector<double> kept(keys[2]->desc.begin(), keys[2]->desc.begin() + 128);
  const std::vector<double> shortOne = keys[1]->desc;
  kb.learn_newObject(&keys);
  for (keypoint* k : kb.keypoints) EXPECT_EQ(k->desc.size(), 128u);
  EXPECT_EQ(keys[2]->desc, kept);
  // The short descriptor keeps its 5 values at the front, and position 5, the first one added,
  // holds 0.
  EXPECT_TRUE(std::equal(shortOne.begin(), shortOne.end(), keys[1]->desc.begin()));
  EXPECT_EQ(keys[1]->desc[5], 0.0);

  // The copy is made after learning, so it carries the cut descriptor, and its nearest neighbour
  // must be the keypoint it was copied from.
  std::vector<keypoint*> query = kbtest::copiesOf({keys[2]});
  MatchTable stored = kb.makeMatchTable(), test = kb.makeMatchTable();
  kb.keypointMatching(&query, stored, test, false, -1);
  EXPECT_EQ(query[0]->bestMatches[0], keys[2]);
  delete query[0];

  KnowledgeBase copy;
  EXPECT_TRUE(kbtest::readText(copy, kbtest::saveText(kb)));
}

TEST(LearnNewObject, EmptyListStillMakesObjectAndModel) {
  KnowledgeBase kb;
  std::vector<keypoint*> none;
  // An empty list is a valid image without keypoints and is stored. A null list is refused, as the
  // Refusals test shows.
  object* o = kb.learn_newObject(&none);
  ASSERT_EQ(o->models.size(), 1u);
  EXPECT_EQ(o->models[0]->imageCount, 1);
  EXPECT_TRUE(kb.keygroups.empty());
  EXPECT_EQ(kb.objects.size(), 1u);
  EXPECT_EQ(kb.models.size(), 1u);
}

// Stored keypoints of a model that a new keypoint was paired with.
std::vector<keypoint*> storedOf(model* m, size_t n) {
  // Gives the first keypoint of each of the first n keygroups, or of all of them if the model has
  // fewer. Taking element 0 relies on no keygroup being empty, which holds for models fresh from
  // learning.
  std::vector<keypoint*> out;
  for (size_t i = 0; i < n && i < m->keygroups.size(); ++i)
    out.push_back(m->keygroups[i]->keypoints[0]);
  return out;
}

TEST(LearnNewModel, IdFollowsLargestModelAndRaisesMaxModelCount) {
  KnowledgeBase kb;
  std::vector<keypoint*> first = kbtest::makeKeypoints(2);
  object* o = kb.learn_newObject(&first);
  std::vector<keypoint*> second = kbtest::makeKeypoints(2);
  model* m1 = kb.learn_newModel(&second, o, {});
  // The first model of an object has ID 0, so the second gets 1 and the count becomes 2.
  EXPECT_EQ(m1->getID(), 1);
  EXPECT_EQ(kb.maxModelCount, 2);
  std::vector<keypoint*> third = kbtest::makeKeypoints(2);
  model* m2 = kb.learn_newModel(&third, o, {});
  EXPECT_EQ(m2->getID(), 2);
  EXPECT_EQ(m2->imageCount, 1);
  EXPECT_EQ(m2->parentObject, o);
  EXPECT_EQ(kb.maxModelCount, 3);
  EXPECT_EQ(o->models.back(), m2);
  EXPECT_EQ(kb.models.back(), m2);
  EXPECT_EQ(kb.keypoints.size(), 6u);
  // Each new model counts its images from 0 again, whatever the object's other models hold.
  for (keypoint* k : third) EXPECT_EQ(k->modelImageIndex, 0);
  // No candidates: no links at all.
  for (keygroup* g : kb.keygroups) EXPECT_TRUE(g->neighbors.empty());
}

TEST(LearnNewModel, LinksAtMostThreeKeygroupsOfTheCandidatesModels) {
  KnowledgeBase kb;
  std::vector<keypoint*> a = kbtest::makeKeypoints(6);
  object* objA = kb.learn_newObject(&a);
  std::vector<keypoint*> b = kbtest::makeKeypoints(2);
  object* objB = kb.learn_newObject(&b);
  model* modelA = objA->models[0];
  model* modelB = objB->models[0];

  // Only the model is set. Transform and pairs stay null, so the record frees nothing when it
  // leaves scope, and the model remains the store's.
  KnowledgeBase::modelMatchingInfo candidate;
  candidate.model = modelA;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  // Five stored keypoints of the candidate's model, behind a null entry and a
  // keypoint of a model that is no candidate.
  keys[0]->transformMatches = {nullptr, modelB->keygroups[0]->keypoints[0]};
  for (keypoint* s : storedOf(modelA, 5)) keys[0]->transformMatches.push_back(s);
  keys[1]->transformMatches = {modelB->keygroups[1]->keypoints[0]};  // not a candidate's
  // keys[2]: no pairings at all.

  model* added = kb.learn_newModel(&keys, objA, {&candidate});
  ASSERT_EQ(added->keygroups.size(), 3u);
  keygroup* g0 = added->keygroups[0];
  // keys[0] lists a null, a keypoint of modelB and then five of modelA. The first two are passed
  // over without using up the limit, so the links go to modelA's keygroups 0, 1 and 2.
  ASSERT_EQ(g0->neighbors.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    keygroup* h = modelA->keygroups[i];
    EXPECT_EQ(g0->neighbors[i], h);
    EXPECT_TRUE(h->isNeighbor(g0));  // both directions
  }
  // Keygroup 3 belongs to the fourth usable pairing, one past the limit.
  EXPECT_TRUE(modelA->keygroups[3]->neighbors.empty());
  EXPECT_TRUE(modelB->keygroups[0]->neighbors.empty());
  EXPECT_TRUE(added->keygroups[1]->neighbors.empty());
  EXPECT_TRUE(added->keygroups[2]->neighbors.empty());
}

TEST(LearnNewModel, OnlyTheFirstThreeCandidatesCount) {
  KnowledgeBase kb;
  std::vector<object*> objs;
  for (int i = 0; i < 4; ++i) {
    std::vector<keypoint*> k = kbtest::makeKeypoints(1);
    objs.push_back(kb.learn_newObject(&k));
  }
  KnowledgeBase::modelMatchingInfo c[4];
  std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
  for (int i = 0; i < 4; ++i) {
    c[i].model = objs[i]->models[0];
    candidates.push_back(&c[i]);
  }
  std::vector<keypoint*> keys = kbtest::makeKeypoints(1);
  // Pairings are listed against the order of the candidates, as 3, 2, 1, 0. Candidate 3 is the
  // fourth and is passed over, which leaves links to 2, 1 and 0. This shows that neighbours follow
  // the order of the pairings and not of the candidates.
  for (int i = 3; i >= 0; --i) keys[0]->transformMatches.push_back(objs[i]->models[0]->keygroups[0]->keypoints[0]);
  model* added = kb.learn_newModel(&keys, objs[0], candidates);
  keygroup* g = added->keygroups[0];
  ASSERT_EQ(g->neighbors.size(), 3u);
  EXPECT_EQ(g->neighbors[0]->parentModel, objs[2]->models[0]);
  EXPECT_EQ(g->neighbors[1]->parentModel, objs[1]->models[0]);
  EXPECT_EQ(g->neighbors[2]->parentModel, objs[0]->models[0]);
}

// A column (a, b, tx, ty) that maps model to image, with the scale sqrt(a*a + b*b) and the angle
// atan2(b, a) it must yield. For a = 0.75 and b = 0.25 the scale is sqrt(0.5625 + 0.0625) =
// sqrt(0.625).
struct ProjectionCase {
  const char* name;
  double a, b, tx, ty;
  double scale, orientation;
};

class LearnToModelProjection : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(LearnToModelProjection, TransformValuesAndInverseMapping) {
  const ProjectionCase& c = GetParam();
  KnowledgeBase kb;
  std::vector<keypoint*> base = kbtest::makeKeypoints(2);
  model* target = kb.learn_newObject(&base)->models[0];

  // Orientations 3.0 and -3.0 lie close to the ends of the range, so taking off the transform's
  // angle pushes them over: 3.0 + pi/4 is about 3.785 and wraps to -2.498, and -3.0 - pi/2 is
  // about -4.571 and wraps to 1.712.
  std::vector<keypoint*> keys = {testutil::randomKeypoint(10, 4, 3.0, 0.5),
                                 testutil::randomKeypoint(-7, 22, 1.5, 3.0),
                                 testutil::randomKeypoint(0, 0, 2.0, -3.0)};
  // Keeps the pointers apart from the list that is handed over by address, so the checks below do
  // not depend on what the call does to that list.
  std::vector<keypoint*> given = keys;
  NEWMAT::Matrix t = kbtest::column(c.a, c.b, c.tx, c.ty);
  double scale = 0, orientation = 0, tx = 0, ty = 0;
  kb.learn_toModel(&keys, target, &t, scale, orientation, tx, ty);
  EXPECT_NEAR(scale, c.scale, 1e-6);
  EXPECT_NEAR(orientation, c.orientation, 1e-6);
  EXPECT_DOUBLE_EQ(tx, c.tx);
  EXPECT_DOUBLE_EQ(ty, c.ty);
  for (keypoint* k : given) {
    // Mapping the model frame forward must give the image frame back.
    EXPECT_NEAR(c.a * k->modelX - c.b * k->modelY + c.tx, k->imageX, 1e-9);
    EXPECT_NEAR(c.b * k->modelX + c.a * k->modelY + c.ty, k->imageY, 1e-9);
    EXPECT_NEAR(k->modelScale * c.scale, k->imageScale, 1e-9);
    // The range is half open: pi itself is allowed and -pi is not, so each direction has one
    // value.
    EXPECT_GT(k->modelOrientation, -kPi);
    EXPECT_LE(k->modelOrientation, kPi);
    // Model orientation plus the transform's angle may differ from the image orientation by whole
    // turns. The remainder removes them, so 2 * pi counts as 0.
    const double turned = std::remainder(k->modelOrientation + c.orientation - k->imageOrientation,
                                         2 * kPi);
    EXPECT_NEAR(turned, 0.0, 1e-9);
    // The target already held one image with index 0. This one gets index 1, and the count rises
    // to 2.
    EXPECT_EQ(k->modelImageIndex, 1);
  }
  EXPECT_EQ(target->imageCount, 2);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must differ from case to case.
INSTANTIATE_TEST_SUITE_P(
    Columns, LearnToModelProjection,
    ::testing::Values(ProjectionCase{"identity", 1, 0, 0, 0, 1.0, 0.0},
                      ProjectionCase{"scale2quarterTurn", 0, 2, 10, 0, 2.0, kPi / 2},
                      ProjectionCase{"sqrt2minusEighth", 1, -1, 0, 0, std::sqrt(2.0), -kPi / 4},
                      ProjectionCase{"general", 0.75, 0.25, -5, 12.5,
                                     std::sqrt(0.625), std::atan2(0.25, 0.75)}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) { return info.param.name; });

TEST(LearnToModel, KnownProjections) {
  KnowledgeBase kb;
  std::vector<keypoint*> base = kbtest::makeKeypoints(1);
  model* target = kb.learn_newObject(&base)->models[0];

  // Identity: the model frame is the image frame, orientation wrapped.
  std::vector<keypoint*> same = {testutil::randomKeypoint(3, 4, 2, 4.0)};
  keypoint* s = same[0];
  NEWMAT::Matrix identity = kbtest::column(1, 0, 0, 0);
  kb.learn_toModel(&same, target, &identity);
  EXPECT_DOUBLE_EQ(s->modelX, 3);
  EXPECT_DOUBLE_EQ(s->modelY, 4);
  EXPECT_DOUBLE_EQ(s->modelScale, 2);
  EXPECT_DOUBLE_EQ(s->modelOrientation, 4.0 - 2 * kPi);

  // (0, 2, 10, 0): image (10, 4) lands at model (2, 0), at half the scale.
  std::vector<keypoint*> turned = {testutil::randomKeypoint(10, 4, 3, 0.25)};
  keypoint* t = turned[0];
  // By hand, model (2, 0) goes to x = 0*2 - 2*0 + 10 = 10 and y = 2*2 + 0*0 + 0 = 4, the image
  // position. The scale is sqrt(0 + 4) = 2, so the image scale 3 becomes 1.5.
  NEWMAT::Matrix quarter = kbtest::column(0, 2, 10, 0);
  // Left without values on purpose of the check: a successful call has to write all four.
  double scale, orientation, tx, ty;
  kb.learn_toModel(&turned, target, &quarter, scale, orientation, tx, ty);
  EXPECT_DOUBLE_EQ(scale, 2.0);
  EXPECT_DOUBLE_EQ(orientation, kPi / 2);
  EXPECT_DOUBLE_EQ(t->modelX, 2.0);
  EXPECT_DOUBLE_EQ(t->modelY, 0.0);
  EXPECT_DOUBLE_EQ(t->modelScale, 1.5);
  EXPECT_DOUBLE_EQ(t->modelOrientation, 0.25 - kPi / 2);
  // The identity call above already added image 1, so this is the third image, with index 2.
  EXPECT_EQ(t->modelImageIndex, 2);
  EXPECT_EQ(target->imageCount, 3);
}

// The one conversion of a column to scale and rotation, and where its
// undefined angle goes: the rebuilds keep the NaN, learning and the service's
// matches report 0.
TEST(SimilarityScaleAndAngle, KnownColumnsAndTheUndefinedAngle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The second -1 case has b = -0.0, for which atan2 alone gives -pi; the expected angle is +pi,
  // so the result stays within the half-open range. For (0, 0) the scale is a valid 0 and just the
  // angle is undefined, while a NaN in the column makes both NaN.
  const struct {
    double a, b, scale, angle;
  } cases[] = {
      {1, 0, 1, 0},           {0, 2, 2, kPi / 2},       {1, -1, std::sqrt(2.0), -kPi / 4},
      {-1, 0, 1, kPi},        {-1, -0.0, 1, kPi},       {0, -3, 3, -kPi / 2},
      {0.6f, 0.8f, 1, 0.9272952180016122},              {0, 0, 0, nan},
      {nan, 1, nan, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    // 7 is the expected result of no case, so an output that was not written fails the checks.
    double scale = 7, angle = 7;
    similarityScaleAndAngle(c.a, c.b, &scale, &angle);
    // NaN compares unequal even to itself, so the NaN state is compared first and the value just
    // where a number is expected.
    EXPECT_EQ(std::isnan(scale), std::isnan(c.scale));
    EXPECT_EQ(std::isnan(angle), std::isnan(c.angle));
    if (!std::isnan(c.scale)) {
      // The tolerance covers 0.6f and 0.8f, which as floats miss 0.6 and 0.8 by a little over
      // 1e-8.
      EXPECT_NEAR(scale, c.scale, 1e-7);
    }
    if (!std::isnan(c.angle)) {
      EXPECT_NEAR(angle, c.angle, 1e-7);
    }

    NEWMAT::Matrix column = kbtest::column(c.a, c.b, 5, 6);
    const modelToImageTransform t = transformParameters(&column);
    // Compared exactly, not within a tolerance: both paths must give the very angle of the helper,
    // with 0 in place of NaN.
    EXPECT_EQ(t.orientation, std::isnan(c.angle) ? 0.0 : angle);
    KnowledgeBase::modelMatchingInfo candidate;
    // The record deletes its transform, so it gets a heap copy and not the address of the local
    // column.
    candidate.transform = new NEWMAT::Matrix(column);
    SiftMatch match;
    SiftTavorin().convertSiftMatchFromModelMatchingInfo(match, candidate);
    EXPECT_EQ(match.orientation, std::isnan(c.angle) ? 0.0 : angle);
    // Comparing bytes lets a NaN scale count as equal to itself, which == would not.
    EXPECT_EQ(std::memcmp(&match.scale, &scale, sizeof scale), 0);  // the same bits
    EXPECT_EQ(match.columnTranslation, 5);
  }
}

TEST(LearnToModel, JoinsTheTargetsKeygroupOnlyWithANearestNeighbour) {
  KnowledgeBase kb;
  std::vector<keypoint*> base = kbtest::makeKeypoints(3);
  model* target = kb.learn_newObject(&base)->models[0];
  std::vector<keypoint*> other = kbtest::makeKeypoints(1);
  model* otherModel = kb.learn_newObject(&other)->models[0];
  keypoint* stored1 = target->keygroups[1]->keypoints[0];
  keypoint* elsewhere = otherModel->keygroups[0]->keypoints[0];

  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  std::vector<keypoint*> given = keys;
  // Paired first with another model's keypoint and a null entry, then with
  // one of the target's: joins that keygroup.
  keys[0]->bestMatches = {stored1};
  // The usable entry stands last, so the search has to step over another model's keypoint and a
  // null and may not stop at either.
  keys[0]->transformMatches = {elsewhere, nullptr, stored1};
  // Names a target keypoint but has no nearest neighbour: founds a keygroup.
  keys[1]->bestMatches = {nullptr};
  keys[1]->transformMatches = {stored1};
  // Nearest neighbour but no pairing in the target: founds a keygroup.
  keys[2]->bestMatches = {elsewhere};
  keys[2]->transformMatches = {elsewhere};
  const size_t groupsBefore = kb.keygroups.size();
  NEWMAT::Matrix identity = kbtest::column(1, 0, 0, 0);
  kb.learn_toModel(&keys, target, &identity);

  EXPECT_EQ(given[0]->group, target->keygroups[1]);
  EXPECT_EQ(target->keygroups[1]->keypoints.size(), 2u);
  EXPECT_EQ(target->keygroups[1]->keypoints[1], given[0]);
  // One of the three keypoints joined a keygroup and two founded their own, so the store gains
  // two.
  ASSERT_EQ(kb.keygroups.size(), groupsBefore + 2);
  ASSERT_EQ(target->keygroups.size(), 5u);
  // New keygroups are appended in the order of the keypoints: the target had 3, so keys 1 and 2
  // found those at positions 3 and 4.
  EXPECT_EQ(given[1]->group, target->keygroups[3]);
  EXPECT_EQ(given[2]->group, target->keygroups[4]);
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(target->keygroups[i]->parentModel, target);
    EXPECT_TRUE(target->keygroups[i]->neighbors.empty());
  }
  EXPECT_EQ(otherModel->keygroups[0]->keypoints.size(), 1u);
  // 3 of the target, 1 of the other model and 3 new ones make 7; a keypoint is stored whether it
  // joins a keygroup or founds one.
  EXPECT_EQ(kb.keypoints.size(), 7u);
  kb.ensureIndex();
  EXPECT_EQ(kb.kdTree->keypoints, kb.keypoints);
}

TEST(Learn, LookingOnlyAtAnEmptyStoreReportsNoMatchAndDeletesTheKeypoints) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  // The IDs are noted beforehand, because the call deletes the keypoints and the result has to be
  // checked against them.
  std::vector<int> ids;
  for (keypoint* k : keys) ids.push_back(k->getID());
  matchInfo result;
  kb.learn(keys, result, false);
  EXPECT_TRUE(keys.empty());  // deleted, and no dangling pointers left
  EXPECT_EQ(result.resultModel, nullptr);
  EXPECT_EQ(result.matchedModel, nullptr);
  EXPECT_EQ(result.resultObject, nullptr);
  EXPECT_EQ(result.matchedObject, nullptr);
  EXPECT_EQ(result.scale, 0.0);
  EXPECT_EQ(result.orientation, 0.0);
  EXPECT_EQ(result.translationX, 0.0);
  EXPECT_EQ(result.translationY, 0.0);
  // Each keypoint takes five consecutive values, the ID first and x second, so keypoint i starts
  // at 5 * i and three keypoints give 15.
  ASSERT_EQ(result.imageData.size(), 15u);
  ASSERT_EQ(result.modelData.size(), 15u);
  EXPECT_EQ(result.hasMatch, std::vector<bool>(3, false));
  // Without a match all five values are -1, so the ID slot cannot be taken for a stored keypoint.
  EXPECT_EQ(result.matchData, std::vector<double>(15, -1.0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result.imageData[5 * i], ids[i]);
    EXPECT_EQ(result.modelData[5 * i], ids[i]);
  }
  EXPECT_EQ(result.imageData[1], 0.0);  // imageX of the first keypoint
  // Looking without storing must not create the object that the same call would make when told to
  // store.
  EXPECT_TRUE(kb.objects.empty());
  EXPECT_TRUE(kb.keypoints.empty());
}

TEST(Learn, UnknownImageBecomesANewObject) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(4);
  // The pointers are kept in a second list, since learn takes the first by reference and may
  // change it.
  std::vector<keypoint*> given = keys;
  matchInfo result;
  kb.learn(keys, result, true);
  ASSERT_EQ(kb.objects.size(), 1u);
  EXPECT_EQ(result.resultObject, kb.objects[0]);
  EXPECT_EQ(result.resultModel, kb.objects[0]->models[0]);
  // Null matched fields beside filled result fields tell a newly made object from a recognised
  // one.
  EXPECT_EQ(result.matchedModel, nullptr);
  EXPECT_EQ(result.matchedObject, nullptr);
  EXPECT_EQ(result.scale, 0.0);
  EXPECT_EQ(kb.keypoints, given);
  EXPECT_EQ(result.matchData, std::vector<double>(20, -1.0));
  EXPECT_EQ(result.modelData[1], given[0]->modelX);
}

// A second photograph of a stored object under a known similarity.
struct SecondPhotograph {
  // The store holds 60 keypoints of the wanted object and 40 of an unrelated one, so recognition
  // has a wrong answer available. The keypoints in first belong to the store, while those in
  // second belong to nobody until a test passes them to learn. Index i means the same scene point
  // in both lists.
  KnowledgeBase kb;
  model* stored;
  std::vector<keypoint*> first;
  std::vector<keypoint*> second;
  static constexpr double kScale = 1.5, kAngle = 0.3, kTx = 40, kTy = -12;
  SecondPhotograph() {
    // Seeding has to come before the first draw, so that every test using this struct gets the
    // same scene whatever ran earlier.
    testutil::seed(11);
    first = kbtest::scatteredKeypoints(60);
    stored = kb.learn_newObject(&first)->models[0];
    std::vector<keypoint*> others = kbtest::scatteredKeypoints(40);
    kb.learn_newObject(&others);
    second = kbtest::transformedCopies(first, kScale, kAngle, kTx, kTy);
  }
};

TEST(Learn, KnownImageIsMergedIntoItsModelThroughTheFittedTransform) {
  SecondPhotograph s;
  // A copy of the list, so that s.second still names the keypoints in their original order after
  // the call.
  std::vector<keypoint*> keys = s.second;
  matchInfo result;
  s.kb.learn(keys, result, true);

  EXPECT_EQ(result.matchedModel, s.stored);
  // On a merge the result and the matched model are the same record; no model is added.
  EXPECT_EQ(result.resultModel, s.stored);
  EXPECT_EQ(result.resultObject, s.stored->parentObject);
  EXPECT_NEAR(result.scale, SecondPhotograph::kScale, 1e-4);
  EXPECT_NEAR(result.orientation, SecondPhotograph::kAngle, 1e-4);
  EXPECT_NEAR(result.translationX, SecondPhotograph::kTx, 1e-2);
  EXPECT_NEAR(result.translationY, SecondPhotograph::kTy, 1e-2);
  EXPECT_EQ(s.stored->imageCount, 2);
  // 60 and 40 from the setup plus the 60 merged now.
  EXPECT_EQ(s.kb.keypoints.size(), 160u);
  size_t linked = 0;
  for (size_t i = 0; i < s.second.size(); ++i) {
    keypoint* k = s.second[i];
    // Back in the model's frame, each lands on the keypoint it was copied from.
    EXPECT_NEAR(k->modelX, s.first[i]->modelX, 1e-2);
    EXPECT_NEAR(k->modelY, s.first[i]->modelY, 1e-2);
    EXPECT_NEAR(k->modelScale, s.first[i]->modelScale, 1e-4);
    EXPECT_EQ(k->modelImageIndex, 1);
    EXPECT_EQ(k->group->parentModel, s.stored);
    // Not every keypoint has to find its partner, but a link that exists must name the exact
    // original, share its keygroup and be listed once in the partner's matchedBy.
    if (k->matchedKeypoint) {
      ++linked;
      EXPECT_EQ(k->matchedKeypoint, s.first[i]);
      EXPECT_EQ(k->group, s.first[i]->group);
      const std::vector<keypoint*>& by = k->matchedKeypoint->matchedBy;
      EXPECT_EQ(std::count(by.begin(), by.end(), k), 1);
      EXPECT_TRUE(result.hasMatch[i]);
      // The first of a keypoint's five match values is the ID of the stored partner.
      EXPECT_EQ(result.matchData[5 * i], s.first[i]->getID());
    }
  }
  // At least 50 of 60 must be linked, as the loop above would also pass with no links at all.
  EXPECT_GE(linked, 50u);
}

TEST(Learn, LookingOnlyProjectsIntoTheMatchedModelAndStoresNothing) {
  SecondPhotograph s;
  std::vector<keypoint*> keys = s.second;
  // From the call below on, the pointers in s.second dangle, because the keypoints are deleted.
  // The checks therefore read just the result and s.first.
  const size_t storedBefore = s.kb.keypoints.size();
  matchInfo result;
  s.kb.learn(keys, result, false);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(result.matchedModel, s.stored);
  EXPECT_EQ(result.resultModel, s.stored);
  EXPECT_NEAR(result.scale, SecondPhotograph::kScale, 1e-4);
  EXPECT_EQ(s.kb.keypoints.size(), storedBefore);
  EXPECT_EQ(s.stored->imageCount, 1);
  for (keypoint* k : s.kb.keypoints) EXPECT_TRUE(k->matchedBy.empty());
  ASSERT_EQ(result.modelData.size(), 5 * s.first.size());
  // Result order follows the order of the image's keypoints, so entry i can be compared with the
  // original of copy i; slots 1 and 2 hold the model frame's x and y.
  for (size_t i = 0; i < s.first.size(); ++i) {
    EXPECT_NEAR(result.modelData[5 * i + 1], s.first[i]->modelX, 1e-2);
    EXPECT_NEAR(result.modelData[5 * i + 2], s.first[i]->modelY, 1e-2);
  }
}

TEST(Learn, LookingOnlyUnlistsKeypointsThatAnEarlierMatchLinked) {
  // Keypoints that a recognition already linked to stored ones (k in its
  // match's matchedBy) and are then looked at and deleted must leave no
  // pointer behind, or the next save reads freed memory.
  SecondPhotograph s;
  std::vector<keypoint*> keys = s.second;
  // Half of them to the keypoint they will match again, half to another.
  for (size_t i = 0; i < keys.size(); ++i) {
    // Odd positions link to their own original and even ones to the next: 0 and 1 both go to
    // stored keypoint 1, while stored keypoint 0 gets no entry. The lists thus hold none or two,
    // and the stale link often differs from the new match.
    keypoint* earlier = s.first[i % 2 ? i : (i + 1) % s.first.size()];
    // A link has two sides, and both are set here, because the stored side is the one that would
    // outlive the deleted keypoint.
    keys[i]->matchedKeypoint = earlier;
    earlier->matchedBy.push_back(keys[i]);
  }
  matchInfo result;
  s.kb.learn(keys, result, false);
  for (keypoint* k : s.kb.keypoints) EXPECT_TRUE(k->matchedBy.empty());
}

}  // namespace

namespace {

// What a refused call must leave alone: the saved store, the index, and the
// caller's keypoints (not taken over).
struct Untouched {
  // The whole saved text serves as the snapshot, so a change in records, their order or their
  // values shows up as far as the file keeps them.
  std::string text;
  bool indexCurrent;
  explicit Untouched(KnowledgeBase& kb)
      : text(kbtest::saveText(kb)), indexCurrent(kb.indexIsCurrent()) {}
  // A null group shows that the refusal came before the keypoint was attached to anything. The
  // search by pointer shows that the store did not list it either.
  void expect(KnowledgeBase& kb, const std::vector<keypoint*>& keys) const {
    EXPECT_EQ(kbtest::saveText(kb), text);
    EXPECT_EQ(kb.indexIsCurrent(), indexCurrent);
    for (keypoint* k : keys) {
      EXPECT_EQ(k->group, nullptr);
      EXPECT_EQ(std::find(kb.keypoints.begin(), kb.keypoints.end(), k), kb.keypoints.end());
    }
  }
};

}  // namespace

// Refused in every build (they were only asserted, or not checked at all):
// a clear message on standard error and in lastError, false or null, and
// nothing changed.
TEST(Refusals, BadTargetsTransformsAndListsChangeNothing) {
  KnowledgeBase kb;
  std::vector<keypoint*> base = kbtest::makeKeypoints(3);
  object* stored = kb.learn_newObject(&base);
  // Brought up to date first, so that a refused call that marked the index stale would be noticed.
  kb.ensureIndex();
  // It has ID 0 like the stored model, so a check by ID would accept it; membership has to be
  // decided by the record itself.
  model target(0);  // not a record of the store
  object stranger(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero scale has no inverse, so image positions could not be brought back into the model's
  // frame.
  NEWMAT::Matrix good = kbtest::column(1, 0, 0, 0), zero = kbtest::column(0, 0, 5, 5),
                 notFinite = kbtest::column(1, nan, 0, 0), shortColumn(3, 1);
  // Fills all three entries, which leaves the shape as the one thing wrong with this column.
  shortColumn = 1.0;
  const struct {
    const char* name;
    model* target;
    NEWMAT::Matrix* transform;
    const char* says;
  } cases[] = {
      {"null transform", stored->models[0], nullptr, "the transform is null"},
      {"short column", stored->models[0], &shortColumn, "3 x 1, not a 4 x 1 column"},
      {"zero scale", stored->models[0], &zero, "scale is 0"},
      {"not finite", stored->models[0], &notFinite, "not finite"},
      {"null target", nullptr, &good, "the target model is null"},
      {"foreign target", &target, &good, "not in the knowledge base"},
  };
  // The same two keypoints serve every refused call and the successful one at the end, which works
  // because no refusal takes them over or deletes them.
  std::vector<keypoint*> keys = kbtest::makeKeypoints(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Untouched before(kb);
    // Outputs must stay untouched on refusal: four times 7 gives the 28 checked below.
    double scale = 7, orientation = 7, tx = 7, ty = 7;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kb.learn_toModel(&keys, c.target, c.transform, scale, orientation, tx, ty));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(kb.lastError().find(c.says), std::string::npos) << kb.lastError();
    // The message goes to standard error once, followed by a newline, and lastError holds the same
    // text without it.
    EXPECT_EQ(err, kb.lastError() + "\n");
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(kb.lastError().rfind("Cannot learn into the model: ", 0), 0u);
    EXPECT_EQ(scale + orientation + tx + ty, 28);
    before.expect(kb, keys);

    // Unlearning has to refuse the same inputs for the same reasons, and just the start of the
    // message differs.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kb.unlearn_fromModel(&keys, c.target, c.transform, scale, orientation, tx, ty));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(kb.lastError().find(c.says), std::string::npos) << kb.lastError();
    EXPECT_EQ(kb.lastError().rfind("Cannot unlearn from the model: ", 0), 0u);
    EXPECT_EQ(stored->models[0]->imageCount, 1);
    before.expect(kb, keys);
  }

  // One snapshot covers the whole series below, so a change made by any of these calls fails the
  // check at its end.
  const Untouched before(kb);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kb.learn_newModel(&keys, nullptr, {}), nullptr);
  EXPECT_NE(kb.lastError().find("the target object is null"), std::string::npos);
  EXPECT_EQ(kb.learn_newModel(&keys, &stranger, {}), nullptr);
  EXPECT_NE(kb.lastError().find("the target object is not in the knowledge base"),
            std::string::npos);
  EXPECT_EQ(kb.unlearn_Model(&keys, &stranger, {}, 0), nullptr);
  EXPECT_NE(kb.lastError().find("Cannot unlearn the model"), std::string::npos);
  EXPECT_EQ(kb.learn_newObject(nullptr), nullptr);
  EXPECT_NE(kb.lastError().find("no keypoint list"), std::string::npos);
  EXPECT_EQ(kb.unlearn_Object(nullptr, 0), nullptr);
  // Target and transform are valid here, so the missing list is the one reason left to refuse.
  EXPECT_FALSE(kb.learn_toModel(nullptr, stored->models[0], &good));
  EXPECT_NE(kb.lastError().find("no keypoint list"), std::string::npos);
  testing::internal::GetCapturedStderr();
  before.expect(kb, keys);

  // A call that succeeds empties the message.
  EXPECT_TRUE(kb.learn_toModel(&keys, stored->models[0], &good));
  EXPECT_EQ(kb.lastError(), "");
}
