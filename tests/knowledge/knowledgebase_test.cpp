/*
 * Checks the store's bookkeeping: the parameter table, the flat record lists, the search index
 * built from them, the IDs handed out next and the size of match tables. Most tests fill the store
 * by hand with addObject, then addModel, then addKeypoint, since each takes the record the one
 * before returned. These helpers change only the record lists. The index and maxModelCount stay as
 * they were, so a test that depends on either calls rebuild or sets the count itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "util/testutil.h"

namespace {

// Builds records by hand the way learning links them, owned by the store.
object* addObject(KnowledgeBase& kb, int id) {
  object* o = new object(id);
  kb.objects.push_back(o);
  return o;
}

// Lists the model twice, under its object and in the store's flat list. Code that removes a model
// has to erase it from both before deleting it, as the model ID test below does.
model* addModel(KnowledgeBase& kb, object* o, int id) {
  model* m = new model(id);
  m->parentObject = o;
  o->models.push_back(m);
  kb.models.push_back(m);
  return m;
}

// Every keypoint gets a keygroup of its own, with the links set in both directions, so that group,
// parentModel and parentObject lead from a keypoint back to its object's ID.
keypoint* addKeypoint(KnowledgeBase& kb, model* m) {
  keygroup* g = new keygroup();
  g->parentModel = m;
  m->keygroups.push_back(g);
  kb.keygroups.push_back(g);
  keypoint* k = testutil::randomKeypoint();
  k->group = g;
  g->keypoints.push_back(k);
  kb.keypoints.push_back(k);
  return k;
}

// Quiet: rebuilding prints progress lines.
void rebuild(KnowledgeBase& kb) {
  // The capture has to be ended even though its text is dropped, because gtest allows one stdout
  // capture at a time and the next CaptureStdout would abort.
  testing::internal::CaptureStdout();
  kb.rebuildKDTree();
  testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(KnowledgeBase, NewStoreHasTheDefaultParametersAndAnEmptyIndex) {
  // Capturing starts before the constructor runs, since the constructor's own output is what is
  // checked.
  testing::internal::CaptureStdout();
  KnowledgeBase kb;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no rebuild messages
  EXPECT_EQ(kb.getParameter("probOfMatch"), 0.9);
  EXPECT_EQ(kb.getParameter("errorThreshold"), 16.0);
  // Names are case-sensitive, and an unknown name reads as 0.0, so a caller cannot tell an unset
  // parameter from one set to 0.
  EXPECT_EQ(kb.getParameter("probOfmatch"), 0.0);
  EXPECT_EQ(kb.getParameter(""), 0.0);
  EXPECT_EQ(kb.parameters.numEntries, 2);
  EXPECT_TRUE(kb.objects.empty());
  EXPECT_TRUE(kb.models.empty());
  EXPECT_TRUE(kb.keygroups.empty());
  EXPECT_TRUE(kb.keypoints.empty());
  EXPECT_EQ(kb.maxModelCount, 0);
  ASSERT_NE(kb.kdTree, nullptr);
  // A new store already has an index, a single leaf without keypoints, and not a null pointer.
  EXPECT_TRUE(kb.kdTree->isleaf());
  EXPECT_TRUE(kb.kdTree->getKeypoints()->empty());
}

TEST(KnowledgeBase, SettingAParameterTwiceKeepsOneEntryWithTheLastValue) {
  KnowledgeBase kb;
  kb.setParameter("probOfMatch", 0.5);
  kb.setParameter("probOfMatch", 0.75);
  EXPECT_EQ(kb.getParameter("probOfMatch"), 0.75);
  EXPECT_EQ(kb.parameters.numEntries, 2);
  kb.setParameter("myOwnSetting", -3.0);
  EXPECT_EQ(kb.getParameter("myOwnSetting"), -3.0);
  EXPECT_EQ(kb.parameters.numEntries, 3);
  EXPECT_EQ(kb.getParameter("errorThreshold"), 16.0);
}

TEST(KnowledgeBase, CleanUpMemoryEmptiesTheStoreAndTheParameterTable) {
  KnowledgeBase kb;
  kb.setParameter("extra", 1.0);
  object* o = addObject(kb, 0);
  model* m = addModel(kb, o, 0);
  for (int i = 0; i < 5; ++i) addKeypoint(kb, m);
  kb.maxModelCount = 1;
  rebuild(kb);
  // Taken before clearing, because the count of used slots must survive it while the count of
  // entries drops to 0.
  const int usedSlots = kb.parameters.numUsedSlots;

  kb.cleanUpMemory();
  EXPECT_EQ(kb.kdTree, nullptr);
  EXPECT_EQ(kb.maxModelCount, 0);
  EXPECT_TRUE(kb.objects.empty());
  EXPECT_TRUE(kb.models.empty());
  EXPECT_TRUE(kb.keygroups.empty());
  EXPECT_TRUE(kb.keypoints.empty());
  EXPECT_EQ(kb.getParameter("probOfMatch"), 0.0);
  EXPECT_EQ(kb.getParameter("errorThreshold"), 0.0);
  EXPECT_EQ(kb.getParameter("extra"), 0.0);
  EXPECT_EQ(kb.parameters.numEntries, 0);
  // The table keeps its size and its removed slots stay marked.
  EXPECT_EQ(kb.parameters.tableSize, 3203);
  EXPECT_EQ(kb.parameters.numUsedSlots, usedSlots);
  for (int s = 0; s < kb.parameters.tableSize; ++s) {
    EXPECT_EQ((*kb.parameters.keys)[s], nullptr);
    EXPECT_EQ((*kb.parameters.values)[s], nullptr);
  }

  // The cleared table still accepts entries. The insert raises the used-slot count although no
  // other entry is live, so used slots and entries drift apart with each clearing.
  kb.setParameter("probOfMatch", 0.8);
  EXPECT_EQ(kb.getParameter("probOfMatch"), 0.8);
  EXPECT_EQ(kb.parameters.numEntries, 1);
  EXPECT_EQ(kb.parameters.numUsedSlots, usedSlots + 1);

  // Clearing left kdTree null. Rebuilding gives the second clearing an index to free again, this
  // time with all record lists empty.
  rebuild(kb);
  ASSERT_NE(kb.kdTree, nullptr);
  kb.cleanUpMemory();  // clearing twice is harmless
  EXPECT_EQ(kb.kdTree, nullptr);
}

TEST(KnowledgeBase, ParameterListNamesTheSavedParameters) {
  KnowledgeBase kb;
  EXPECT_EQ(kb.getNumParams(), 2);
  EXPECT_STREQ(kb.getParamList(0), "probOfMatch");
  EXPECT_STREQ(kb.getParamList(1), "errorThreshold");
  // Valid positions are 0 and 1; one past the end and a negative one both give null.
  EXPECT_EQ(kb.getParamList(2), nullptr);
  EXPECT_EQ(kb.getParamList(-1), nullptr);
  EXPECT_STREQ(paramList[0], "probOfMatch");
  EXPECT_STREQ(paramList[1], "errorThreshold");
}

TEST(KnowledgeBase, ObjectExistsReturnsTheFirstObjectWithTheId) {
  KnowledgeBase kb;
  EXPECT_EQ(kb.objectExists(0), nullptr);
  object* a = addObject(kb, 3);
  object* b = addObject(kb, 7);
  addObject(kb, 3);
  EXPECT_EQ(kb.objectExists(3), a);
  EXPECT_EQ(kb.objectExists(7), b);
  // The lookup compares IDs and not positions: position 0 is taken, but by the object with ID 3.
  EXPECT_EQ(kb.objectExists(0), nullptr);
  EXPECT_EQ(kb.objectExists(-1), nullptr);
}

TEST(KnowledgeBase, RebuildReportsTheKeyCountAndIndexesEveryStoredKeypoint) {
  KnowledgeBase kb;
  testing::internal::CaptureStdout();
  kb.rebuildKDTree();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebuilding with 0 keys..\nRebuilding complete\n");
  ASSERT_NE(kb.kdTree, nullptr);
  EXPECT_TRUE(kb.kdTree->isleaf());

  model* m = addModel(kb, addObject(kb, 0), 0);
  for (int i = 0; i < 12; ++i) addKeypoint(kb, m);
  testing::internal::CaptureStdout();
  kb.rebuildKDTree();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebuilding with 12 keys..\nRebuilding complete\n");
  // Vector equality also fixes the order: the root lists the same pointers in the same sequence as
  // the store.
  EXPECT_EQ(*kb.kdTree->getKeypoints(), kb.keypoints);

  // A stored descriptor is its own nearest neighbour.
  keypoint query(-1);
  query.desc = kb.keypoints[4]->desc;
  kb.kdTree->getBestNKeypointMatch(query, 20, 10);
  EXPECT_EQ(query.bestMatches[0], kb.keypoints[4]);
  EXPECT_EQ(query.bestSqDists[0], 0.0);
}

TEST(KnowledgeBase, ModelMatchingInfoStartsEmptyAndOwnsItsTransformAndPairs) {
  KnowledgeBase::modelMatchingInfo* empty = new KnowledgeBase::modelMatchingInfo();
  EXPECT_EQ(empty->model, nullptr);
  EXPECT_EQ(empty->transform, nullptr);
  EXPECT_EQ(empty->pairs, nullptr);
  EXPECT_EQ(empty->error, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty->probability, std::numeric_limits<double>::infinity());
  // Null transform and pairs must be accepted by the destructor.
  delete empty;

  // Deleting a filled record frees the transform and pairs but leaves the
  // keypoints and the model alone (checked under the sanitizer build).
  keypoint a, b;
  model m(0);
  KnowledgeBase::modelMatchingInfo* full = new KnowledgeBase::modelMatchingInfo();
  full->model = &m;
  full->transform = new NEWMAT::Matrix(4, 1);
  // The matrix, the vector and its pairs are on the heap and pass to the record. The keypoints and
  // the model are locals, so a destructor that deleted them too would free stack memory, and each
  // keypoint twice.
  full->pairs = new std::vector<keypointPair*>{new keypointPair(&a, &b), new keypointPair(&b, &a)};
  delete full;
  EXPECT_EQ(m.getID(), 0);
  a.desc = b.desc = std::vector<double>(128, 1.0);
  EXPECT_EQ(a.sqDist(b), 0.0);
}

TEST(MatchInfo, StartsWithNullLinksAndEmptyData) {
  matchInfo info;
  EXPECT_EQ(info.resultModel, nullptr);
  EXPECT_EQ(info.matchedModel, nullptr);
  EXPECT_EQ(info.resultObject, nullptr);
  EXPECT_EQ(info.matchedObject, nullptr);
  EXPECT_TRUE(info.imageData.empty());
  EXPECT_TRUE(info.modelData.empty());
  EXPECT_TRUE(info.hasMatch.empty());
  EXPECT_TRUE(info.matchData.empty());
}

TEST(KnowledgeBaseIds, NewObjectIdsFollowTheLargestStoredId) {
  KnowledgeBase kb;
  EXPECT_EQ(kb.nextObjectID(), 0);
  addObject(kb, 0);
  object* o1 = addObject(kb, 1);
  object* o2 = addObject(kb, 2);
  EXPECT_EQ(kb.nextObjectID(), 3);
  // After a removal the count of objects would repeat ID 2; the helper does not.
  kb.objects.erase(kb.objects.begin() + 1);
  delete o1;
  EXPECT_EQ(kb.objects.size(), 2u);
  EXPECT_EQ(kb.nextObjectID(), 3);
  // IDs 0 and 2 are left, so the size, 2, is already the ID of o2.
  EXPECT_EQ(kb.objectExists(static_cast<int>(kb.objects.size())), o2);
  kb.objects.push_back(new object(9));
  EXPECT_EQ(kb.nextObjectID(), 10);
}

TEST(KnowledgeBaseIds, NewModelIdsFollowTheLargestModelIdOfTheirObject) {
  KnowledgeBase kb;
  EXPECT_EQ(kb.nextModelID(nullptr), 0);
  object* a = addObject(kb, 0);
  object* b = addObject(kb, 1);
  EXPECT_EQ(kb.nextModelID(a), 0);
  addModel(kb, a, 0);
  model* a1 = addModel(kb, a, 1);
  addModel(kb, a, 2);
  addModel(kb, b, 0);
  EXPECT_EQ(kb.nextModelID(a), 3);
  // Numbering is per object: b holds just model 0 and gets 1, although a is already at 3.
  EXPECT_EQ(kb.nextModelID(b), 1);
  // Removing model 1 leaves two models; the next ID must not be 2 again.
  a->models.erase(a->models.begin() + 1);
  // The model must leave the flat list as well, or the store would keep a dangling pointer. Going
  // on after the erase does no harm, as a1 is listed once.
  for (size_t i = 0; i < kb.models.size(); ++i)
    if (kb.models[i] == a1) kb.models.erase(kb.models.begin() + i);
  delete a1;
  EXPECT_EQ(kb.nextModelID(a), 3);
}

TEST(KnowledgeBaseIds, MatchTablesCoverEveryReachableId) {
  KnowledgeBase kb;
  EXPECT_TRUE(kb.makeMatchTable().empty());

  // Dense IDs: the table has the classic size, objects x (maxModelCount + 1).
  object* a = addObject(kb, 0);
  object* b = addObject(kb, 1);
  addModel(kb, a, 0);
  addModel(kb, a, 1);
  addModel(kb, b, 0);
  kb.maxModelCount = 2;
  MatchTable dense = kb.makeMatchTable();
  ASSERT_EQ(dense.size(), 2u);
  for (auto& models : dense) EXPECT_EQ(models.size(), 3u);

  // Sparse IDs after removals: object 4 with model 5, fewer objects than IDs.
  object* c = addObject(kb, 4);
  model* m5 = addModel(kb, c, 5);
  for (int i = 0; i < 3; ++i) addKeypoint(kb, m5);
  addKeypoint(kb, kb.models[0]);
  rebuild(kb);
  MatchTable sparse = kb.makeMatchTable();
  // The largest object ID, 4, sets the number of rows to 5, although three objects are stored.
  ASSERT_EQ(sparse.size(), 5u);
  for (auto& models : sparse) {
    // maxModelCount is still 2, which alone would give 3 lists per row; model ID 5 widens each row
    // to 7.
    EXPECT_EQ(models.size(), 7u);
    for (auto& list : models) EXPECT_TRUE(list.empty());
  }
  for (keypoint* k : *kb.kdTree->getKeypoints()) {
    const int objectId = k->group->parentModel->parentObject->getID();
    const int modelId = k->group->parentModel->getID();
    // These two IDs are the indices used to reach a keypoint's list, so both bounds are asserted
    // before the row is read.
    ASSERT_LT(objectId, static_cast<int>(sparse.size()));
    ASSERT_LT(modelId, static_cast<int>(sparse[objectId].size()));
  }

  // A high-water mark above every ID still sets the width.
  kb.maxModelCount = 9;
  // 9 + 1 = 10 is more than the 7 lists that the IDs ask for, and the larger width wins.
  EXPECT_EQ(kb.makeMatchTable()[0].size(), 10u);
}
