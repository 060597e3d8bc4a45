/*
 * Checks what the knowledge base still holds after an object, a model or one learned image is
 * unlearned. Removed records leave the lists, the neighbour links and the match links, but wait in
 * retired lists until they are freed. The search index follows only at the next ensureIndex(), so
 * the tests call that before they look into the tree. Small hand-linked stores show which records
 * go and which stay, while larger scattered ones compare recognition before and after, also
 * through a save and a reload. The image passed to an unlearning call normally stays the caller's,
 * so the tests delete it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/kbtest_util.h"
#include "util/testutil.h"

namespace {

// Compares addresses, not contents, so an equal copy of a record does not count as contained.
template <typename T>
bool contains(const std::vector<T*>& list, const T* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Every record of the model, and checks that none of them is reachable
// through the store any more: not listed, not indexed, not a neighbour.
void expectGoneFromStore(KnowledgeBase& kb, model* m) {
  // The tree drops removed keypoints only when it is rebuilt, so the check on kdTree below would
  // fail without this. The model itself is still readable because its records are retired, not
  // freed; don't call this after cleanUpMemory().
  kb.ensureIndex();
  EXPECT_FALSE(contains(kb.models, m));
  for (keygroup* g : m->keygroups) {
    EXPECT_FALSE(contains(kb.keygroups, g));
    EXPECT_TRUE(contains(kb.retiredKeygroups, g));
    for (keygroup* h : kb.keygroups) EXPECT_FALSE(h->isNeighbor(g));
    for (keypoint* k : g->keypoints) {
      EXPECT_FALSE(contains(kb.keypoints, k));
      EXPECT_FALSE(contains(kb.kdTree->keypoints, k));
      EXPECT_TRUE(contains(kb.retiredKeypoints, k));
    }
  }
}

// Three objects of four keypoints; object 1's model linked to object 0's.
struct ThreeObjects {
  KnowledgeBase kb;
  // Filled in learning order, so the position equals the object ID: 0, 1 and 2.
  std::vector<object*> objs;
  ThreeObjects() {
    for (int i = 0; i < 3; ++i) {
      std::vector<keypoint*> keys = kbtest::makeKeypoints(4, 100.0 * i);
      objs.push_back(kb.learn_newObject(&keys));
    }
    // Each keypoint of a new object founds its own keygroup, so every model here has four
    // keygroups of one keypoint, 12 of each in the store.
    keygroup* a = objs[0]->models[0]->keygroups[0];
    keygroup* b = objs[1]->models[0]->keygroups[0];
    // Neighbour links are set in both directions, so a removal that cleared only the removed side
    // would leave a dangling link in object 0.
    a->neighbors.push_back(b);
    b->neighbors.push_back(a);
    // A keypoint of object 0 matched to one of object 1, with its back-link.
    keypoint* k0 = objs[0]->models[0]->keygroups[1]->keypoints[0];
    keypoint* k1 = objs[1]->models[0]->keygroups[1]->keypoints[0];
    k0->matchedKeypoint = k1;
    k1->matchedBy.push_back(k0);
  }
};

TEST(UnlearnObject, TakesTheObjectsRecordsOutOfTheStore) {
  ThreeObjects s;
  KnowledgeBase& kb = s.kb;
  // Taken before the removal, because afterwards the object can no longer be reached through
  // kb.objects.
  model* removed = s.objs[1]->models[0];
  std::vector<keypoint*> image = kbtest::makeKeypoints(2);
  object* r = kb.unlearn_Object(&image, 1);

  ASSERT_EQ(kb.objects.size(), 2u);
  EXPECT_EQ(kb.objects[0], s.objs[0]);
  EXPECT_EQ(kb.objects[1], s.objs[2]);
  // The returned record gets the next ID after 0, 1 and 2, but it is not part of the store.
  EXPECT_EQ(r->getID(), 3);
  ASSERT_EQ(r->models.size(), 1u);
  EXPECT_EQ(r->models[0]->imageCount, -1);
  EXPECT_EQ(r->models[0]->keygroups.size(), 2u);
  EXPECT_FALSE(contains(kb.objects, r));
  expectGoneFromStore(kb, removed);
  // 12 keypoints less the four of object 1 leave 8, and the same goes for the keygroups.
  EXPECT_EQ(kb.keypoints.size(), 8u);
  EXPECT_EQ(kb.keygroups.size(), 8u);
  EXPECT_EQ(kb.kdTree->keypoints, kb.keypoints);
  EXPECT_TRUE(s.objs[0]->models[0]->keygroups[0]->neighbors.empty());
  // The match from object 0 into the removed object must be cut too, or it would point at a
  // keypoint that is freed later.
  EXPECT_EQ(s.objs[0]->models[0]->keygroups[1]->keypoints[0]->matchedKeypoint, nullptr);
  // The image's keypoints stay the caller's, in keygroups of the returned record.
  for (keypoint* k : image) {
    EXPECT_FALSE(contains(kb.keypoints, k));
    EXPECT_FALSE(contains(kb.retiredKeypoints, k));
    EXPECT_EQ(k->group->parentModel, r->models[0]);
    EXPECT_EQ(k->modelImageIndex, 0);
  }
  EXPECT_EQ(kb.maxModelCount, 1);
  // Neither the store nor its retired lists hold these keypoints, so the test has to free them.
  testutil::deleteAll(image);

  // A new object gets an ID that no stored object carries.
  std::vector<keypoint*> keys = kbtest::makeKeypoints(1);
  object* o = kb.learn_newObject(&keys);
  // The remaining objects carry the IDs 0 and 2. Numbering by count would give 2 a second time,
  // while going past the highest gives 3.
  EXPECT_EQ(o->getID(), 3);
}

TEST(UnlearnObject, UnknownIdRemovesNothing) {
  ThreeObjects s;
  std::vector<keypoint*> none;
  object* r = s.kb.unlearn_Object(&none, 7);
  EXPECT_EQ(r->getID(), 3);
  // Compares the whole list, so the same objects must still be there in the same order.
  EXPECT_EQ(s.kb.objects, s.objs);
  EXPECT_EQ(s.kb.keypoints.size(), 12u);
  EXPECT_EQ(s.kb.keygroups.size(), 12u);
  EXPECT_TRUE(s.kb.retiredKeypoints.empty());
}

TEST(UnlearnObject, StoredKeypointsOfTheRemovedObjectStayAliveUntilCleanUp) {
  // A stored image's keypoint list points at stored keypoints; removing the
  // object with that list must keep them valid and delete them only later.
  ThreeObjects s;
  std::vector<keypoint*> image;
  // These are the store's own keypoints and not copies, so the list must not be deleted by the
  // test.
  for (keygroup* g : s.objs[2]->models[0]->keygroups) image.push_back(g->keypoints[0]);
  s.kb.unlearn_Object(&image, 2);
  for (keypoint* k : image) {
    EXPECT_TRUE(contains(s.kb.retiredKeypoints, k));
    // Reads the descriptor to show that the keypoint still exists after its object was removed.
    EXPECT_EQ(k->desc.size(), 128u);
  }
  // From here on the pointers in image are dangling and must not be used.
  s.kb.cleanUpMemory();
  EXPECT_TRUE(s.kb.retiredKeypoints.empty());
  EXPECT_TRUE(s.kb.retiredObjects.empty());
}

TEST(UnlearnModel, RemovesTheModelFromBothListsWithItsRecords) {
  KnowledgeBase kb;
  std::vector<keypoint*> k0 = kbtest::makeKeypoints(3);
  object* o = kb.learn_newObject(&k0);
  o->models[0]->setName("front");
  std::vector<keypoint*> k1 = kbtest::makeKeypoints(3);
  model* m1 = kb.learn_newModel(&k1, o, {});
  m1->setName("back");
  // Another object's model with the same ID stays.
  std::vector<keypoint*> k2 = kbtest::makeKeypoints(1);
  object* other = kb.learn_newObject(&k2);
  std::vector<keypoint*> k3 = kbtest::makeKeypoints(1);
  // Model IDs are counted per object, so this one also gets ID 1. Removing by ID alone across the
  // whole store would take it out as well.
  model* otherM1 = kb.learn_newModel(&k3, other, {});
  otherM1->setName("same id");
  keygroup* front = o->models[0]->keygroups[0];
  front->neighbors.push_back(m1->keygroups[0]);
  m1->keygroups[0]->neighbors.push_back(front);

  KnowledgeBase::modelMatchingInfo candidate;
  candidate.model = o->models[0];
  std::vector<keypoint*> image = kbtest::makeKeypoints(2);
  // Ties the first image keypoint to a stored one in the third keygroup. The neighbour checks on
  // the returned model below depend on this link.
  image[0]->transformMatches = {o->models[0]->keygroups[2]->keypoints[0]};

  testing::internal::CaptureStdout();
  // Two lists are scanned, the store's four models and then the object's two. The expected text
  // shows that the first scan goes on after its find and leaves "same id" alone, although its ID
  // matches.
  model* r = kb.unlearn_Model(&image, o, {&candidate}, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  candidate.model = nullptr;

  // The index is rebuilt by the next search, not here.
  EXPECT_EQ(out, "checking...front 1checking...back 1Found and removed from models."
                 "checking...model_unnamed 1checking...same id 1"
                 "checking...front 1checking...back 1Found and removed from O's models.");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kb.ensureIndex());
  // Eight keypoints were learned, 3 + 3 + 1 + 1, and the three of "back" are gone, which leaves 5.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebuilding with 5 keys..\nRebuilding complete\n");
  // Object o had the models 0 and 1 when the call was made, so the returned model gets 2.
  EXPECT_EQ(r->getID(), 2);
  EXPECT_EQ(r->imageCount, 1);
  EXPECT_EQ(r->parentObject, o);
  ASSERT_EQ(o->models.size(), 1u);
  ASSERT_EQ(kb.models.size(), 3u);
  EXPECT_TRUE(contains(kb.models, otherM1));
  expectGoneFromStore(kb, m1);
  EXPECT_TRUE(front->neighbors.empty());
  EXPECT_EQ(kb.keypoints.size(), 5u);
  // The returned model's keygroups hold the caller's keypoints; stored
  // keygroups do not lead into them.
  ASSERT_EQ(r->keygroups.size(), 2u);
  // The link comes from the transform match of image[0]. It runs one way only: a link back from
  // the stored keygroup would dangle once the caller deletes the image.
  EXPECT_EQ(r->keygroups[0]->neighbors.size(), 1u);
  EXPECT_TRUE(o->models[0]->keygroups[2]->neighbors.empty());
  for (keygroup* g : r->keygroups) EXPECT_FALSE(contains(kb.keygroups, g));
  testutil::deleteAll(image);
}

// A model with three learned images: the first founds four keygroups, the
// second and third join them.
struct ThreeImageModel {
  KnowledgeBase kb;
  model* target;
  // The store owns these keypoints, so tests may point at them but must not delete them.
  std::vector<keypoint*> third;  // the third image's stored keypoints
  ThreeImageModel() {
    std::vector<keypoint*> first = kbtest::makeKeypoints(4);
    // The store takes these keypoints over, so first[i] below refers to a stored keypoint and can
    // serve as a match target.
    target = kb.learn_newObject(&first)->models[0];
    NEWMAT::Matrix identity = kbtest::column(1, 0, 0, 0);
    for (int image = 0; image < 2; ++image) {
      std::vector<keypoint*> keys = kbtest::copiesOf(first);
      // The transform match decides which keygroup a keypoint joins. After both rounds the first
      // three keygroups hold three keypoints, the fourth holds two and the fifth one, 12 in total.
      for (size_t i = 0; i < keys.size(); ++i) {
        keys[i]->bestMatches = {first[i]};
        // The last keypoint of the third image founds its own keygroup.
        if (!(image == 1 && i == 3)) keys[i]->transformMatches = {first[i]};
      }
      // Overwritten in each round, so the last image learned is the one that remains.
      third = keys;
      kb.learn_toModel(&keys, target, &identity);
    }
  }
};

TEST(UnlearnFromModel, TakesOutTheMatchedKeypointsOfTheTargetModel) {
  ThreeImageModel s;
  KnowledgeBase& kb = s.kb;
  ASSERT_EQ(s.target->imageCount, 3);
  ASSERT_EQ(s.target->keygroups.size(), 5u);
  // Holds nothing but the last keypoint of the third image, so taking that image out empties it.
  keygroup* lonely = s.target->keygroups[4];
  std::vector<keypoint*> otherKeys = kbtest::makeKeypoints(1);
  object* other = kb.learn_newObject(&otherKeys);
  keypoint* foreign = other->models[0]->keygroups[0]->keypoints[0];
  keygroup* linked = other->models[0]->keygroups[0];
  linked->neighbors.push_back(lonely);
  lonely->neighbors.push_back(linked);

  // The image to remove: matched to the third image's keypoints, and one
  // matched to another object's keypoint, which must stay.
  std::vector<keypoint*> image = kbtest::copiesOf(s.third);
  for (size_t i = 0; i < image.size(); ++i) {
    // This link names the stored keypoint to take out. The fifth image keypoint, added below,
    // points into another object to show that only the target model loses keypoints.
    image[i]->matchedKeypoint = s.third[i];
    image[i]->bestMatches = {s.third[i]};
    // The foreign match comes first on purpose: clearing must look for the entry inside the target
    // and not simply take the first one.
    image[i]->transformMatches = {foreign, s.third[i]};
  }
  image.push_back(testutil::randomKeypoint(1, 1));
  image.back()->matchedKeypoint = foreign;

  NEWMAT::Matrix t = kbtest::column(0, 2, 10, 0);
  double scale = 0, orientation = 0, tx = 0, ty = 0;
  testing::internal::CaptureStdout();
  kb.unlearn_fromModel(&image, s.target, &t, scale, orientation, tx, ty);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "Locating data in database... \nDone \n");
  kb.ensureIndex();
  EXPECT_EQ(s.target->imageCount, 2);
  // The scale is the length of the first two entries of t: sqrt(0*0 + 2*2) = 2.
  EXPECT_DOUBLE_EQ(scale, 2.0);
  for (keypoint* k : s.third) {
    EXPECT_FALSE(contains(kb.keypoints, k));
    EXPECT_FALSE(contains(kb.kdTree->keypoints, k));
    EXPECT_TRUE(contains(kb.retiredKeypoints, k));
  }
  // The first three keygroups go from three keypoints to two. The fourth had only two, because the
  // third image never joined it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.target->keygroups[i]->keypoints.size(), 2u);
  // The emptied keygroup left every list.
  EXPECT_FALSE(contains(s.target->keygroups, lonely));
  EXPECT_FALSE(contains(kb.keygroups, lonely));
  EXPECT_TRUE(linked->neighbors.empty());
  EXPECT_TRUE(contains(kb.keypoints, foreign));
  // 12 in the target and one in the other object make 13, less the four of the third image.
  EXPECT_EQ(kb.keypoints.size(), 9u);
  // The first pairing inside the target is cleared, the other stays.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(image[i]->transformMatches[0], foreign);
    EXPECT_EQ(image[i]->transformMatches[1], nullptr);
    // Equals the number of images the target had before the removal, not the 2 it has now.
    EXPECT_EQ(image[i]->modelImageIndex, 3);
  }
  // The transform maps model (x, y) to image (0x - 2y + 10, 2x + 0y + 0), and here it is applied
  // backwards. From 1 = -2y + 10 follows y = 4.5, and from 1 = 2x follows x = 0.5.
  EXPECT_DOUBLE_EQ(image[4]->modelX, 0.5);  // image (1, 1) through (0, 2, 10, 0)
  EXPECT_DOUBLE_EQ(image[4]->modelY, 4.5);
  testutil::deleteAll(image);
}

TEST(UnlearnObject, RemovedObjectIsNoLongerRecognisedOthersAreAsBefore) {
  KnowledgeBase kb;
  testutil::seed(5);
  std::vector<std::vector<keypoint*>> views;
  for (int i = 0; i < 3; ++i) {
    std::vector<keypoint*> keys = kbtest::scatteredKeypoints(40);
    // Copied before learning, because the store takes the originals over, and the views must
    // outlive the removal.
    views.push_back(kbtest::copiesOf(keys));
    kb.learn_newObject(&keys);
  }
  std::vector<std::vector<kbtest::Found>> before;
  for (const auto& v : views) before.push_back(kbtest::recognise(kb, v));
  // One result per view is needed as a baseline; otherwise the empty result expected after the
  // removal would say little.
  for (const auto& f : before) ASSERT_EQ(f.size(), 1u);

  std::vector<keypoint*> image = kbtest::copiesOf(views[1]);
  kb.unlearn_Object(&image, 1);
  // Deleted before the searches below, so any link left from the store into this image would lead
  // to freed memory.
  testutil::deleteAll(image);

  EXPECT_TRUE(kbtest::recognise(kb, views[1]).empty());
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(kb, views[0]), before[0]));
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(kb, views[2]), before[2]));

  // A second store read from the saved text shows that the removal also holds after a reload, and
  // that the saved form keeps nothing of the removed object that could be found again.
  KnowledgeBase copy;
  ASSERT_TRUE(kbtest::readText(copy, kbtest::saveText(kb)));
  EXPECT_EQ(copy.objects.size(), 2u);
  EXPECT_TRUE(kbtest::recognise(copy, views[1]).empty());
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(copy, views[0]), before[0]));
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(copy, views[2]), before[2]));
  for (auto& v : views) testutil::deleteAll(v);
}

TEST(UnlearnModel, RemovedModelIsNoLongerRecognised) {
  KnowledgeBase kb;
  testutil::seed(6);
  std::vector<keypoint*> a = kbtest::scatteredKeypoints(40);
  std::vector<keypoint*> aView = kbtest::copiesOf(a);
  object* o = kb.learn_newObject(&a);
  std::vector<keypoint*> b = kbtest::scatteredKeypoints(40);
  std::vector<keypoint*> bView = kbtest::copiesOf(b);
  kb.learn_newModel(&b, o, {});
  ASSERT_EQ(kbtest::recognise(kb, bView).size(), 1u);
  // Taken while both models are stored, so the later comparison shows that removing one leaves the
  // results of its sibling unchanged.
  const std::vector<kbtest::Found> aBefore = kbtest::recognise(kb, aView);

  std::vector<keypoint*> image = kbtest::copiesOf(bView);
  testing::internal::CaptureStdout();
  kb.unlearn_Model(&image, o, {}, 1);
  testing::internal::GetCapturedStdout();
  testutil::deleteAll(image);
  EXPECT_TRUE(kbtest::recognise(kb, bView).empty());
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(kb, aView), aBefore));
  KnowledgeBase copy;
  ASSERT_TRUE(kbtest::readText(copy, kbtest::saveText(kb)));
  EXPECT_TRUE(kbtest::recognise(copy, bView).empty());
  EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(copy, aView), aBefore));
  testutil::deleteAll(aView);
  testutil::deleteAll(bView);
}

TEST(UnlearnModel, LaterModelIdsStayDistinctAndWithinMatchTables) {
  KnowledgeBase kb;
  std::vector<keypoint*> k0 = kbtest::makeKeypoints(2);
  object* o = kb.learn_newObject(&k0);
  for (int i = 0; i < 2; ++i) {
    std::vector<keypoint*> k = kbtest::makeKeypoints(2);
    kb.learn_newModel(&k, o, {});
  }
  std::vector<keypoint*> none;
  testing::internal::CaptureStdout();
  kb.unlearn_Model(&none, o, {}, 0);
  kb.unlearn_Model(&none, o, {}, 1);
  testing::internal::GetCapturedStdout();
  // Three models with the IDs 0, 1 and 2 were learned, and only the one with ID 2 is left.
  ASSERT_EQ(o->models.size(), 1u);
  std::vector<keypoint*> k = kbtest::makeKeypoints(2);
  model* added = kb.learn_newModel(&k, o, {});
  // The next ID follows the highest one still in use. Counting the single remaining model would
  // give 1, and a second such step would collide with 2.
  EXPECT_EQ(added->getID(), 3);
  // Tables sized by maxModelCount + 1 hold every stored model ID.
  for (model* m : kb.models) EXPECT_LT(m->getID(), kb.maxModelCount + 1);
  KnowledgeBase copy;
  ASSERT_TRUE(kbtest::readText(copy, kbtest::saveText(kb)));
  ASSERT_EQ(copy.objects[0]->models.size(), 2u);
  // IDs are read back as saved and not renumbered by position, so a gap at the start survives.
  EXPECT_EQ(copy.objects[0]->models[0]->getID(), 2);
  EXPECT_EQ(copy.objects[0]->models[1]->getID(), 3);
  EXPECT_EQ(copy.keypoints.size(), 4u);
}

// The quiet removals take out what unlearning takes out, records in the same
// order, and print nothing; deleteRetired frees only once the index holds
// none of it.
TEST(RemoveRecords, TakeOutWhatUnlearningDoesQuietly) {
  // Both stores are built the same way, so any difference at the end comes from the way of
  // removing.
  ThreeImageModel unlearned, removed;
  for (KnowledgeBase* kb : {&unlearned.kb, &removed.kb}) {
    std::vector<keypoint*> back = kbtest::makeKeypoints(2);
    kb->learn_newModel(&back, kb->objects[0], {});
  }
  std::vector<keypoint*> image = kbtest::copiesOf(unlearned.third);
  // Unlearning finds the stored keypoints through the image's matches, while removeKeypoints()
  // below is handed the stored keypoints directly.
  for (size_t i = 0; i < image.size(); ++i) image[i]->matchedKeypoint = unlearned.third[i];
  NEWMAT::Matrix identity = kbtest::column(1, 0, 0, 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(unlearned.kb.unlearn_fromModel(&image, unlearned.target, &identity));
  std::vector<keypoint*> none;
  ASSERT_NE(nullptr, unlearned.kb.unlearn_Model(&none, unlearned.kb.objects[0], {}, 1));
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(removed.kb.removeKeypoints(removed.target, removed.third));
  ASSERT_TRUE(removed.kb.removeModels(removed.kb.objects[0], 1));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  auto ids = [](const std::vector<keypoint*>& keys) {
    std::vector<int> out;
    // The two stores hold different keypoints with their own ids, so ids are compared as distances
    // from the first one in the list. An empty list is fine, since front() is used only inside the
    // loop.
    for (const keypoint* k : keys) out.push_back(k->id - keys.front()->id);
    return out;
  };
  EXPECT_EQ(ids(unlearned.kb.keypoints), ids(removed.kb.keypoints));
  EXPECT_EQ(unlearned.target->keygroups.size(), removed.target->keygroups.size());
  EXPECT_EQ(unlearned.kb.keygroups.size(), removed.kb.keygroups.size());
  EXPECT_EQ(1u, removed.kb.models.size());
  EXPECT_EQ(1u, removed.kb.objects[0]->models.size());
  EXPECT_EQ(3, removed.target->imageCount);  // the caller's to set
  // A null object is turned down with false instead of being followed.
  EXPECT_FALSE(removed.kb.removeModels(nullptr, 0));

  // Stale: the last build holds the retired keypoints.
  EXPECT_FALSE(removed.kb.deleteRetired());
  // Four keypoints of the third image and two of the second model are waiting. The refused call
  // must not have freed any, because the index still points at them.
  EXPECT_EQ(6u, removed.kb.retiredKeypoints.size());
  testing::internal::CaptureStdout();
  removed.kb.ensureIndex();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(removed.kb.deleteRetired());
  EXPECT_TRUE(removed.kb.retiredKeypoints.empty() && removed.kb.retiredKeygroups.empty());
  // 12 + 2 keypoints were learned and 6 removed, so 8 remain after the retired ones are freed.
  EXPECT_EQ(8u, removed.kb.keypoints.size());
  testutil::deleteAll(image);
}

}  // namespace
