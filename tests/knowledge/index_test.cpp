// The lazily rebuilt index: changes mark it stale, the next search builds it
// over the same keypoints in the same order as a rebuild after every change,
// and a search of the last build sees the store as it stood at that build.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/kbtest_util.h"
#include "util/testutil.h"

namespace {

using testutil::bits;

// One candidate, compared to the bit.
struct Answer {
  int object, model;
  uint64_t error, probability, transform[4];
  std::vector<int> storedIDs, testIDs;
  bool operator==(const Answer& o) const {
    return object == o.object && model == o.model && error == o.error &&
           probability == o.probability && std::memcmp(transform, o.transform, sizeof transform) == 0 &&
           storedIDs == o.storedIDs && testIDs == o.testIDs;
  }
};

std::vector<Answer> answersOf(const std::vector<KnowledgeBase::modelMatchingInfo*>& results) {
  std::vector<Answer> out;
  for (KnowledgeBase::modelMatchingInfo* r : results) {
    Answer a;
    a.object = r->model->parentObject->getID();
    a.model = r->model->getID();
    a.error = bits(r->error);
    a.probability = bits(r->probability);
    for (int i = 0; i < 4; ++i) a.transform[i] = bits((*r->transform)(i + 1, 1));
    for (keypointPair* p : *r->pairs) {
      a.storedIDs.push_back(p->getKey2()->getID());
      a.testIDs.push_back(p->getKey1()->getID());
    }
    out.push_back(a);
  }
  return out;
}

// Copies that keep the IDs, so that two stores fed with copies agree on them.
std::vector<keypoint*> sameIDCopies(const std::vector<keypoint*>& keys) {
  std::vector<keypoint*> out;
  for (keypoint* k : keys) out.push_back(new keypoint(*k));
  return out;
}

// Matches copies of source against kb (candidates are handed back, and the
// copies kept in queries for learning when wanted).
std::vector<KnowledgeBase::modelMatchingInfo*> matchCopies(KnowledgeBase& kb,
                                                           const std::vector<keypoint*>& source,
                                                           std::vector<keypoint*>& queries,
                                                           IndexView view = IndexView::current) {
  queries = sameIDCopies(source);
  MatchTable stored = kb.makeMatchTable(), test = kb.makeMatchTable();
  kb.keypointMatching(&queries, stored, test, false, -1, view);
  std::vector<KnowledgeBase::modelMatchingInfo*> results;
  kb.modelMatching(static_cast<int>(queries.size()), stored, test, results, view);
  return results;
}

std::vector<Answer> recognise(KnowledgeBase& kb, const std::vector<keypoint*>& source,
                              IndexView view = IndexView::current) {
  std::vector<keypoint*> queries;
  std::vector<KnowledgeBase::modelMatchingInfo*> results = matchCopies(kb, source, queries, view);
  const std::vector<Answer> answers = answersOf(results);
  for (KnowledgeBase::modelMatchingInfo* r : results) delete r;
  testutil::deleteAll(queries);
  return answers;
}

std::vector<int> idsOf(const std::vector<keypoint*>& keys) {
  std::vector<int> ids;
  for (keypoint* k : keys) ids.push_back(k->getID());
  return ids;
}

int rebuildLines(const std::string& text) {
  int n = 0;
  for (size_t at = text.find("Rebuilding with "); at != std::string::npos;
       at = text.find("Rebuilding with ", at + 1))
    ++n;
  return n;
}

// A photograph of keys under a similarity, with slightly disturbed descriptors.
std::vector<keypoint*> photo(const std::vector<keypoint*>& keys, double s, double angle, double tx,
                             double ty) {
  std::vector<keypoint*> out = kbtest::transformedCopies(keys, s, angle, tx, ty);
  kbtest::perturbDescriptors(out, 0.02);
  return out;
}

// Two stores fed the same changes: one rebuilt after every change, as the
// index used to be, one left to rebuild lazily.
struct EagerAndLazy {
  KnowledgeBase eager, lazy;

  // Runs a change on copies for each store (learning takes them over).
  template <class Change>
  void change(const std::vector<keypoint*>& keys, Change f) {
    std::vector<keypoint*> a = sameIDCopies(keys), b = sameIDCopies(keys);
    f(eager, a);
    eager.rebuildKDTree();
    f(lazy, b);
  }

  void expectSameSearch(const std::vector<keypoint*>& image, const std::string& where) {
    SCOPED_TRACE(where);
    const std::vector<Answer> want = recognise(eager, image);
    const std::vector<Answer> got = recognise(lazy, image);
    EXPECT_TRUE(lazy.indexIsCurrent());
    EXPECT_EQ(idsOf(lazy.keypoints), idsOf(eager.keypoints));
    EXPECT_EQ(idsOf(lazy.kdTree->keypoints), idsOf(eager.kdTree->keypoints));
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(got == want);
  }
};

TEST(LazyIndex, SearchesGiveWhatARebuildAfterEveryChangeGave) {
  testutil::seed(17);
  std::vector<keypoint*> cup = kbtest::scatteredKeypoints(60);
  std::vector<keypoint*> ball = kbtest::scatteredKeypoints(50);
  std::vector<keypoint*> box = kbtest::scatteredKeypoints(55);
  std::vector<keypoint*> cupSide = kbtest::scatteredKeypoints(40);
  std::vector<std::vector<keypoint*>> images;
  for (const auto* o : {&cup, &ball, &box})
    images.push_back(photo(*o, 1.3, 0.4, 20, -10));
  std::vector<keypoint*> cupAgain = photo(cup, 0.8, -0.3, 5, 12);

  EagerAndLazy s;
  auto newObject = [](KnowledgeBase& kb, std::vector<keypoint*>& k) { kb.learn_newObject(&k); };
  testing::internal::CaptureStdout();
  s.change(cup, newObject);
  s.change(ball, newObject);
  s.expectSameSearch(images[0], "two objects");
  // learn matches (so it searches) and merges the photograph into the cup.
  s.change(cupAgain, [](KnowledgeBase& kb, std::vector<keypoint*>& k) {
    matchInfo result;
    kb.learn(k, result, true);
    ASSERT_NE(result.matchedModel, nullptr);
  });
  s.expectSameSearch(images[0], "a merged view");
  s.change(box, newObject);
  // A new model linked to the cup's keygroups through a search.
  s.change(cupSide, [](KnowledgeBase& kb, std::vector<keypoint*>& k) {
    MatchTable stored = kb.makeMatchTable(), test = kb.makeMatchTable();
    kb.keypointMatching(&k, stored, test, false, -1);
    std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
    kb.modelMatching(static_cast<int>(k.size()), stored, test, candidates);
    kb.learn_newModel(&k, kb.objects[0], candidates);
    for (auto* r : candidates) delete r;
  });
  for (size_t i = 0; i < images.size(); ++i)
    s.expectSameSearch(images[i], "three objects, image " + std::to_string(i));
  s.change(ball, [](KnowledgeBase& kb, std::vector<keypoint*>& k) {
    kb.unlearn_Object(&k, 1);
    testutil::deleteAll(k);  // the caller's
  });
  s.expectSameSearch(images[0], "after a removal");
  testing::internal::GetCapturedStdout();
  for (auto* list : {&cup, &ball, &box, &cupSide, &cupAgain}) testutil::deleteAll(*list);
  for (auto& image : images) testutil::deleteAll(image);
}

TEST(LazyIndex, ManyChangesBuildOnceAtTheNextSearch) {
  testutil::seed(5);
  KnowledgeBase kb;
  std::vector<std::vector<keypoint*>> sources;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    sources.push_back(kbtest::scatteredKeypoints(30));
    std::vector<keypoint*> keys = sameIDCopies(sources.back());
    kb.learn_newObject(&keys);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(kb.indexIsCurrent());

  testing::internal::CaptureStdout();
  recognise(kb, sources[2]);
  recognise(kb, sources[3]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Rebuilding with 120 keys..\nRebuilding complete\n");
  EXPECT_FALSE(kb.ensureIndex());
  // An explicit rebuild always builds.
  testing::internal::CaptureStdout();
  kb.rebuildKDTree();
  EXPECT_EQ(rebuildLines(testing::internal::GetCapturedStdout()), 1);
  for (auto& s : sources) testutil::deleteAll(s);
}

TEST(LazyIndex, TheLastBuildIsSearchedAsTheStoreStoodThenUntilARemoval) {
  testutil::seed(29);
  std::vector<keypoint*> cup = kbtest::scatteredKeypoints(60);
  std::vector<keypoint*> ball = kbtest::scatteredKeypoints(50);
  std::vector<keypoint*> cupPhoto = photo(cup, 1.2, 0.2, 4, 8);
  std::vector<keypoint*> ballPhoto = photo(ball, 0.9, -0.6, 30, 3);
  KnowledgeBase kb;
  testing::internal::CaptureStdout();
  std::vector<keypoint*> keys = sameIDCopies(cup);
  kb.learn_newObject(&keys);
  const std::vector<Answer> before = recognise(kb, cupPhoto);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(recognise(kb, ballPhoto).empty());
  testing::internal::GetCapturedStdout();

  // A new object since the build: the last build does not hold it, and
  // answers exactly as before without building anything.
  keys = sameIDCopies(ball);
  kb.learn_newObject(&keys);
  EXPECT_TRUE(kb.lastBuildSearchable());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(recognise(kb, cupPhoto, IndexView::lastBuilt) == before);
  EXPECT_TRUE(recognise(kb, ballPhoto, IndexView::lastBuilt).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(kb.indexIsCurrent());
  // The current index finds it.
  testing::internal::CaptureStdout();
  const std::vector<Answer> now = recognise(kb, ballPhoto);
  EXPECT_EQ(rebuildLines(testing::internal::GetCapturedStdout()), 1);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].object, 1);

  // After a removal the old tree must not be searched: the search rebuilds.
  std::vector<keypoint*> image = sameIDCopies(ballPhoto);
  kb.unlearn_Object(&image, 1);
  EXPECT_FALSE(kb.lastBuildSearchable());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(recognise(kb, ballPhoto, IndexView::lastBuilt).empty());
  EXPECT_EQ(rebuildLines(testing::internal::GetCapturedStdout()), 1);
  EXPECT_TRUE(kb.indexIsCurrent());
  for (auto* list : {&cup, &ball, &cupPhoto, &ballPhoto, &image}) testutil::deleteAll(*list);
}

TEST(LazyIndex, ClearingAndReadingLeaveTheIndexToTheNextSearch) {
  KnowledgeBase kb;
  EXPECT_TRUE(kb.indexIsCurrent());  // the empty index of a new store
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  kb.learn_newObject(&keys);
  const std::string text = kbtest::saveText(kb);
  kb.cleanUpMemory();
  EXPECT_EQ(kb.kdTree, nullptr);
  EXPECT_FALSE(kb.lastBuildSearchable());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(kbtest::readText(kb, text));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(kb.lastBuildSearchable());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kb.ensureIndex());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rebuilding with 3 keys..\nRebuilding complete\n");
  EXPECT_EQ(kb.kdTree->keypoints, kb.keypoints);
}

// The index built on several threads answers as the one built on one; the
// thread count is the object's setting, kept through clearing.
TEST(IndexThreads, ABuildOnSeveralThreadsAnswersAsOnOne) {
  {
    KnowledgeBase cleared;
    EXPECT_EQ(cleared.indexThreads(), 1);
    cleared.setIndexThreads(0);
    EXPECT_EQ(cleared.indexThreads(), 1);
    cleared.setIndexThreads(4);
    cleared.cleanUpMemory();
    EXPECT_EQ(cleared.indexThreads(), 4);
  }
  KnowledgeBase kb;

  // Enough keypoints for the build to split into subtrees built apart.
  testutil::seed(23);
  std::vector<std::vector<keypoint*>> shelf;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    shelf.push_back(kbtest::scatteredKeypoints(160));
    std::vector<keypoint*> keys = sameIDCopies(shelf.back());
    kb.learn_newObject(&keys);
  }
  std::vector<keypoint*> image = photo(shelf[1], 1.3, 0.4, 20, -10);
  kb.setIndexThreads(1);
  const std::vector<Answer> want = recognise(kb, image);
  kb.setIndexThreads(5);
  kb.rebuildKDTree();
  const std::vector<Answer> got = recognise(kb, image);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(want.empty());
  EXPECT_TRUE(got == want);
  for (auto& keys : shelf) testutil::deleteAll(keys);
  testutil::deleteAll(image);
}

}  // namespace
