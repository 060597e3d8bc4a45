// Reentrant recognition: the service's answer for the scene against the five
// sample objects, from one thread and from eight at once, and nothing written
// into the knowledge base.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/kbtest_util.h"
#include "knowledge/recognition.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "service/service_helpers.h"
#include "util/testutil.h"

namespace {

using testutil::bits;

// A candidate as the service reports it, to the bit, with its inlier pairs
// (stored keypoints, and test keypoints by their position in the list).
struct Answer {
  // The layout is fixed: object ID, model ID, then six doubles as bit patterns. serviceValues()
  // relies on the two IDs coming first.
  std::vector<uint64_t> values;
  // Stored keypoints compare by address, which works because the runs compared share one knowledge
  // base. Test keypoints are new copies in each run, so only their positions can be compared.
  std::vector<const keypoint*> stored;
  std::vector<size_t> test;
  bool operator==(const Answer& o) const {
    return values == o.values && stored == o.stored && test == o.test;
  }
};

// Call this while both the candidate's pairs and the test keypoints still exist, since it follows
// the pairs and looks their test keypoints up by address.
Answer answerOf(SiftTavorin& service, KnowledgeBase::modelMatchingInfo& c,
                const std::vector<keypoint*>& testKeypoints) {
  SiftMatch m;
  service.convertSiftMatchFromModelMatchingInfo(m, c);
  Answer a;
  a.values = {static_cast<uint64_t>(m.objectID), static_cast<uint64_t>(m.modelID),
              bits(m.probOfMatch), bits(m.error), bits(m.scale), bits(m.orientation),
              bits(m.columnTranslation), bits(m.rowTranslation)};
  for (keypointPair* p : *c.pairs) {
    a.stored.push_back(p->getKey2());
    // A test keypoint that is not in the list gets the list's size as its position, so it can't be
    // mistaken for a real entry.
    size_t i = 0;
    while (i < testKeypoints.size() && testKeypoints[i] != p->getKey1()) ++i;
    a.test.push_back(i);
  }
  return a;
}

// Fresh copies of the scene's keypoints, as a caller of its own would hold.
std::vector<keypoint*> freshCopies(const std::vector<keypoint*>& keys) {
  std::vector<keypoint*> out;
  for (keypoint* k : keys) {
    // The copy brings along the links of an earlier search, so they are emptied here to keep one
    // run's matches out of the next. The caller owns the copies and must delete them.
    keypoint* c = new keypoint(*k);
    c->transformMatches.clear();
    c->transformErrors.clear();
    c->matchedBy.clear();
    c->matchedKeypoint = nullptr;
    out.push_back(c);
  }
  return out;
}

// One recognition on fresh copies; the answers, or the failure's message.
std::vector<Answer> recogniseCopies(SiftTavorin& service, const std::vector<keypoint*>& scene,
                                    bool restrict, int objectID, std::string* failure) {
  std::vector<keypoint*> keys = freshCopies(scene);
  recognitionResult result;
  std::vector<Answer> answers;
  // The message is written only on failure, so a string passed to several calls still shows an
  // earlier failure after a later success.
  if (!recognise(service.knowledgeBase, keys, restrict, objectID, result)) *failure = result.error;
  for (KnowledgeBase::modelMatchingInfo* c : result.candidates)
    answers.push_back(answerOf(service, *c, keys));
  // The answers must be complete before this point, because answerOf() reads the candidates' pairs
  // and the addresses in keys, and both go away here.
  result.clear();
  testutil::deleteAll(keys);
  return answers;
}

// The knowledge base after training the five objects, and the scene's
// keypoints with the service's own answers for them.
class SceneRecognition : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Training is done once and shared by the tests of this fixture, so a test that changed the
    // store would affect the ones after it.
    service_ = new SiftTavorin();
    testing::internal::CaptureStdout();
    servicetest::trainFiveObjects(*service_);
    ImageBuffer scene = servicetest::readSample("scene.pgm");
    for (bool restrict : {false, true}) {
      std::vector<SiftMatch*> matches;
      service_->findInImage(scene, matches, restrict, 1);
      std::vector<uint64_t>& values = restrict ? cat_ : all_;
      for (SiftMatch* m : matches) {
        // The six doubles go in before the two IDs, the reverse of the layout in Answer;
        // serviceValues() converts between them.
        for (double v : {m->probOfMatch, m->error, m->scale, m->orientation,
                         m->columnTranslation, m->rowTranslation})
          values.push_back(bits(v));
        values.push_back(static_cast<uint64_t>(m->objectID));
        values.push_back(static_cast<uint64_t>(m->modelID));
        delete m;
      }
    }
    std::free(scene.pixels);
    testing::internal::GetCapturedStdout();
    // These keypoints come from the last search, the one restricted to object 1. Copying them
    // gives the tests a list that is independent of the service's own image.
    scene_ = freshCopies(service_->testImage.keypoints);
  }
  static void TearDownTestSuite() {
    testutil::deleteAll(scene_);
    delete service_;
  }

  // Moves the IDs behind the doubles to match all_ and cat_: {id, model, p, e, s, o, c, r} becomes
  // {p, e, s, o, c, r, id, model}.
  static std::vector<uint64_t> serviceValues(const std::vector<Answer>& answers) {
    std::vector<uint64_t> out;
    for (const Answer& a : answers) {
      out.insert(out.end(), a.values.begin() + 2, a.values.end());
      out.push_back(a.values[0]);
      out.push_back(a.values[1]);
    }
    return out;
  }

  static SiftTavorin* service_;
  static std::vector<keypoint*> scene_;
  static std::vector<uint64_t> all_, cat_;  // the service's answers
};

SiftTavorin* SceneRecognition::service_ = nullptr;
std::vector<keypoint*> SceneRecognition::scene_;
std::vector<uint64_t> SceneRecognition::all_, SceneRecognition::cat_;

TEST_F(SceneRecognition, GivesWhatTheServiceFinds) {
  ASSERT_TRUE(service_->knowledgeBase.indexIsCurrent());
  const std::string before = kbtest::saveText(service_->knowledgeBase);
  std::string failure;
  const std::vector<Answer> all = recogniseCopies(*service_, scene_, false, -1, &failure);
  const std::vector<Answer> cat = recogniseCopies(*service_, scene_, true, 1, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(serviceValues(all), all_);
  // Without this, two empty lists would compare equal and the restricted search would prove
  // nothing.
  ASSERT_FALSE(cat.empty());
  EXPECT_EQ(serviceValues(cat), cat_);
  // Nothing of the store changed (the service's own links were made before).
  EXPECT_EQ(kbtest::saveText(service_->knowledgeBase), before);
}

TEST_F(SceneRecognition, EightThreadsAtOnceEachGiveTheSequentialAnswer) {
  std::string failure;
  const std::vector<Answer> all = recogniseCopies(*service_, scene_, false, -1, &failure);
  const std::vector<Answer> cat = recogniseCopies(*service_, scene_, true, 1, &failure);
  ASSERT_EQ(failure, "");
  const int kThreads = 8, kRounds = 3;
  // The outer vectors get their full size before the threads start, so each thread writes only to
  // its own slot and no lock is needed.
  std::vector<std::vector<std::vector<Answer>>> got(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();  // the accumulators' growth messages
  // The thread number is captured by value because the loop changes it. Odd threads search object
  // 1 only and even ones search everything; the even ones pass ID 1 where the reference run passed
  // -1, and must still agree with it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        got[t].push_back(recogniseCopies(*service_, scene_, t % 2 == 1, 1, &failures[t]));
    });
  // The threads hold references to locals, so they must end before the capture is closed and the
  // results are read.
  for (std::thread& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    for (int r = 0; r < kRounds; ++r)
      EXPECT_TRUE(got[t][r] == (t % 2 == 1 ? cat : all)) << "thread " << t << " round " << r;
  }
}

TEST(Recognise, RefusesAStaleIndexAndSearchesNothing) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = {testutil::randomKeypoint(1, 2)};
  std::vector<keypoint*> stored = {testutil::randomKeypoint(3, 4)};
  kb.learn_newObject(&stored);
  recognitionResult result;
  // Learning has left the index out of date, and the default view refuses to search it. The
  // keypoint stays untouched and the index is not rebuilt as a side effect.
  EXPECT_FALSE(recognise(kb, keys, false, -1, result));
  EXPECT_NE(result.error.find("stale"), std::string::npos) << result.error;
  EXPECT_TRUE(keys[0]->bestMatches.empty());
  EXPECT_FALSE(kb.indexIsCurrent());
  // The last build (empty) may be searched: nothing is found.
  EXPECT_TRUE(recognise(kb, keys, false, -1, result, IndexView::lastBuilt));
  // The search did run this time: it left an entry for object 0, holding null because the index
  // had no keypoint to offer.
  EXPECT_EQ(keys[0]->bestMatches.at(0), nullptr);
  testing::internal::CaptureStdout();
  kb.ensureIndex();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(recognise(kb, keys, false, -1, result));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(keys[0]->bestMatches.at(0), kb.keypoints[0]);
  ASSERT_EQ(result.storedMatches.size(), 1u);
  EXPECT_EQ(result.storedMatches[0][0], kb.keypoints);  // a single stored keypoint always matches
  EXPECT_EQ(result.testMatches[0][0], keys);
  std::vector<keypoint*> image = {testutil::randomKeypoint(3, 4)};
  // This removes the only object, so the last build still holds a keypoint that is no longer in
  // the store. Even the lastBuilt view must now refuse.
  kb.unlearn_Object(&image, 0);
  EXPECT_FALSE(recognise(kb, keys, false, -1, result, IndexView::lastBuilt));
  EXPECT_NE(result.error.find("removed"), std::string::npos) << result.error;
  // The earlier success had filled this list, so a refusal must also empty a reused result.
  EXPECT_TRUE(result.storedMatches.empty());
  testutil::deleteAll(keys);
  testutil::deleteAll(image);
}

}  // namespace
