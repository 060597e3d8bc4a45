/*
 * Checks the text form of a KnowledgeBase from both sides: the exact text a save writes, and what
 * a read makes of valid, unusual and broken text. Stores are mostly built by learning, saved to a
 * string and read into a second store; the two are then compared by saving again, by walking the
 * structure or by recognising the same images. The last test spoils a valid text in one way per
 * case and expects the read to fail and change nothing. The keypoint and keygroup ID counters are
 * global, so tests that depend on them set them or note their values first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/kbtest_util.h"
#include "util/testutil.h"

namespace {

using kbtest::readText;
using kbtest::saveText;

// The five zeros at the end are the object, model, keygroup and keypoint counts and maxModelCount.
// The parameters are those a new store starts with, so a changed default fails here too.
TEST(KnowledgeBaseFile, EmptyKnowledgeBaseWritesElevenLines) {
  KnowledgeBase kb;
  // The counter is the first line of the text and is global, so without this the tests run earlier
  // would decide what is written there.
  setKeypointID(42);
  EXPECT_EQ(saveText(kb),
            "42\n2\nprobOfMatch\n0.90000000\nerrorThreshold\n16.00000000\n0\n0\n0\n0\n0\n");
}

TEST(KnowledgeBaseFile, RecordLayouts) {
  KnowledgeBase kb;
  // From 0 the two keypoints made below get the IDs 0 and 1, and the counter line of the text
  // becomes 2.
  setKeypointID(0);
  std::vector<keypoint*> keys = {testutil::randomKeypoint(1.5, 2, 3, 0.5)};
  keys[0]->scaleIndex = 2;
  keys[0]->octave = -1;
  keys[0]->desc.assign(128, 0.25);
  object* o = kb.learn_newObject(&keys);
  o->setName("red cup");
  keygroup* g = o->models[0]->keygroups[0];
  std::vector<keypoint*> more = {testutil::randomKeypoint()};
  // With no candidates the new model gets no links from learning. The neighbour is set by hand and
  // in one direction, so keygroup 0 writes the triple 0 1 1 (object, model, keygroup) while
  // keygroup 1 writes an empty list.
  model* m1 = kb.learn_newModel(&more, o, {});
  g->neighbors.push_back(m1->keygroups[0]);
  // Both ends of the link are set because both are written: keypoint 0 gives the flag 1 and then
  // the ID 1, keypoint 1 gives the flag 0 and a matchedBy list holding the ID 0.
  keys[0]->matchedKeypoint = more[0];
  more[0]->matchedBy.push_back(keys[0]);
  std::vector<keypoint*> lonely;
  kb.learn_newObject(&lonely);  // an object whose model has no keygroups

  std::string descLine;
  for (int i = 0; i < 128; ++i) descLine += "0.25000000\t";
  const std::string text = saveText(kb);
  // An object is its ID, name, model count and model IDs. A model is its ID, its object's ID,
  // image count, name, keygroup count and keygroup IDs. A keygroup is its ID, its object and model
  // IDs, its neighbour triples and its keypoint IDs, both lists preceded by their counts. An empty
  // list still takes a line, so a count of 0 is followed by a blank one.
  const std::string expectedStart =
      "2\n2\nprobOfMatch\n0.90000000\nerrorThreshold\n16.00000000\n"
      "2\n"
      "0\nred cup\n2\n0\t1\t\n"
      "1\nobject_unnamed\n1\n0\t\n"
      "3\n"
      "0\n0\n1\nmodel_unnamed\n1\n0\t\n"
      "1\n0\n1\nmodel_unnamed\n1\n1\t\n"
      "0\n1\n1\nmodel_unnamed\n0\n\n"
      "2\n"
      "0\n0\t0\n1\n0\t1\t1\t\n1\n0\t\n"
      "1\n0\t1\n0\n\n1\n1\t\n"
      "2\n"
      "0\n0\t0\t0\n1.50000000\t2.00000000\t3.00000000\t0.50000000\t2\t-1\n"
      "1.50000000\t2.00000000\t3.00000000\t0.50000000\n0\n1\n1\n0\n\n128\n" +
      descLine + "\n" +
      "1\n0\t1\t1\n";
  // Only a prefix can be spelled out, as the second keypoint has random values. The tail below is
  // its end: no matched keypoint, one matchedBy entry with ID 0, then the descriptor count. The
  // first keypoint has no such sequence, so the search cannot hit that one instead.
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  const std::string tail = "\n0\n1\n0\t\n128\n";
  EXPECT_NE(text.find(tail), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\n2\n");  // maxModelCount
}

// Two objects: one with two models (the second linked to the first) and a
// second image merged into its first model; names with blanks; matched links.
struct RichStore {
  KnowledgeBase kb;
  object* cup;
  object* ball;
  // These keypoints belong to the store once learned; the pointers stay here so that later views
  // can be linked to them.
  std::vector<keypoint*> firstView;
  RichStore() {
    testutil::seed(7);
    firstView = kbtest::makeKeypoints(30);
    cup = kb.learn_newObject(&firstView);
    cup->setName("red cup");
    cup->models[0]->setName("front view");

    std::vector<keypoint*> merged = kbtest::copiesOf(firstView);
    for (size_t i = 0; i < merged.size(); ++i) {
      // The matches a search would have found are filled in by hand, keypoint i to keypoint i, so
      // the merge does not depend on the index or on matching thresholds.
      merged[i]->bestMatches = {firstView[i]};
      merged[i]->transformMatches = {firstView[i]};
      merged[i]->imageX += 3;  // a shifted photograph
      // Set on both ends, as a reader of the store expects matchedBy to mirror matchedKeypoint.
      // The saved text then holds 30 such links.
      merged[i]->matchedKeypoint = firstView[i];
      firstView[i]->matchedBy.push_back(merged[i]);
    }
    // The transform is a column of four; (1, 0, 0, 0) is the identity, so the 3 in third place is
    // the shift added to imageX above.
    NEWMAT::Matrix shift = kbtest::column(1, 0, 3, 0);
    kb.learn_toModel(&merged, cup->models[0], &shift);

    // Stands in for a search result: the model is filled in here, and the transformMatches of the
    // side view below supply the keypoints through which the two models get linked.
    KnowledgeBase::modelMatchingInfo candidate;
    candidate.model = cup->models[0];
    std::vector<keypoint*> side = kbtest::makeKeypoints(20, 500);
    for (size_t i = 0; i < side.size(); ++i) side[i]->transformMatches = {firstView[i]};
    model* sideModel = kb.learn_newModel(&side, cup, {&candidate});
    // The double blank and the trailing blank here, and the leading blank of the ball's name, are
    // lost by a reader that splits at white space or trims. Names have to be taken as whole lines.
    sideModel->setName("side  view ");

    std::vector<keypoint*> other = kbtest::makeKeypoints(25, 1000);
    ball = kb.learn_newObject(&other);
    ball->setName(" ball");
  }
};

TEST(KnowledgeBaseFile, RoundTripIsByteIdenticalAndKeepsTheStructure) {
  RichStore s;
  const int counter = getKeypointID();
  const std::string first = saveText(s.kb);

  KnowledgeBase copy;
  // Moves the counter away from the saved value, so the check below passes only if the read itself
  // restores it.
  setKeypointID(0);
  ASSERT_TRUE(readText(copy, first));
  EXPECT_EQ(getKeypointID(), counter);
  // Equal text alone would not show a link that points to the wrong place in memory, so the
  // structure is walked as well.
  EXPECT_EQ(saveText(copy), first);

  ASSERT_EQ(copy.objects.size(), 2u);
  EXPECT_EQ(copy.objects[0]->getName(), "red cup");
  EXPECT_EQ(copy.objects[1]->getName(), " ball");
  ASSERT_EQ(copy.objects[0]->models.size(), 2u);
  EXPECT_EQ(copy.objects[0]->models[0]->getName(), "front view");
  EXPECT_EQ(copy.objects[0]->models[1]->getName(), "side  view ");
  EXPECT_EQ(copy.objects[0]->models[0]->imageCount, 2);
  EXPECT_EQ(copy.maxModelCount, s.kb.maxModelCount);
  ASSERT_EQ(copy.keypoints.size(), s.kb.keypoints.size());
  ASSERT_EQ(copy.keygroups.size(), s.kb.keygroups.size());
  for (size_t i = 0; i < copy.keygroups.size(); ++i) {
    keygroup* a = s.kb.keygroups[i];
    keygroup* b = copy.keygroups[i];
    EXPECT_EQ(b->getID(), a->getID());
    EXPECT_EQ(b->parentModel->getID(), a->parentModel->getID());
    ASSERT_EQ(b->neighbors.size(), a->neighbors.size());
    for (size_t j = 0; j < a->neighbors.size(); ++j)
      EXPECT_EQ(b->neighbors[j]->getID(), a->neighbors[j]->getID());
    ASSERT_EQ(b->keypoints.size(), a->keypoints.size());
    for (size_t j = 0; j < a->keypoints.size(); ++j) {
      EXPECT_EQ(b->keypoints[j]->getID(), a->keypoints[j]->getID());
      // The back pointer must lead to the copy's own keygroup. Comparing IDs would not tell it
      // from the source's keygroup.
      EXPECT_EQ(b->keypoints[j]->group, b);
    }
  }
  // Reading leaves the index to the next search.
  EXPECT_FALSE(copy.indexIsCurrent());
  EXPECT_FALSE(copy.lastBuildSearchable());
  copy.ensureIndex();
  ASSERT_NE(copy.kdTree, nullptr);
  // Compares pointers in order: the tree refers to the store's own keypoints, in the store's
  // order.
  EXPECT_EQ(copy.kdTree->keypoints, copy.keypoints);
}

TEST(KnowledgeBaseFile, RecognitionGivesTheSameResultsAfterSaveAndRead) {
  // Two objects learned through matching: one with two models (a second view
  // of other features) and a merged photograph, one with a single model.
  KnowledgeBase kb;
  testutil::seed(3);
  std::vector<keypoint*> front = kbtest::scatteredKeypoints(50);
  // Learning takes over the keypoints it is given, so the images to recognise later are copied
  // beforehand. The test owns these copies and deletes them at the end.
  std::vector<keypoint*> frontCopy = kbtest::copiesOf(front);
  object* cup = kb.learn_newObject(&front);
  cup->setName("red cup");
  std::vector<keypoint*> side = kbtest::scatteredKeypoints(40);
  std::vector<keypoint*> sideCopy = kbtest::copiesOf(side);
  kb.learn_newModel(&side, cup, {});
  std::vector<keypoint*> ball = kbtest::scatteredKeypoints(45);
  std::vector<keypoint*> ballCopy = kbtest::copiesOf(ball);
  kb.learn_newObject(&ball);
  // A photograph of the front view under another scale, angle and position, with slightly
  // disturbed descriptors, so that learn has to recognise the model before it can merge.
  std::vector<keypoint*> merged = kbtest::transformedCopies(frontCopy, 0.8, -0.5, 10, 20);
  kbtest::perturbDescriptors(merged, 0.02);
  matchInfo result;
  kb.learn(merged, result, true);
  // The rest relies on the photograph having been merged into the first model. Had learn made a
  // new object instead, the save would no longer cover a model with two images.
  ASSERT_EQ(result.matchedModel, cup->models[0]);
  ASSERT_EQ(cup->models[0]->imageCount, 2);

  const std::string text = saveText(kb);
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, text));
  EXPECT_EQ(saveText(copy), text);

  // A pose that was never learned, so the comparison also covers a transform that differs from the
  // stored views.
  std::vector<keypoint*> probe = kbtest::transformedCopies(frontCopy, 1.2, 0.4, -30, 5);
  for (const std::vector<keypoint*>* image : {&frontCopy, &sideCopy, &ballCopy, &probe}) {
    const std::vector<kbtest::Found> before = kbtest::recognise(kb, *image);
    // Without this, two stores that both recognise nothing would count as equal.
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(kbtest::sameResults(kbtest::recognise(copy, *image), before));
  }
  testutil::deleteAll(frontCopy);
  testutil::deleteAll(sideCopy);
  testutil::deleteAll(ballCopy);
  testutil::deleteAll(probe);
}

TEST(KnowledgeBaseFile, MatchedByIsRebuiltFromTheMatchedLinks) {
  RichStore s;
  // Two stored keypoints matched to one; the file's own matchedBy lists are
  // ignored on reading, so make them wrong.
  keypoint* target = s.kb.keypoints[5];
  // Index 40 lies in the merged image, which starts at 30. Its link is moved to the target here,
  // while the matchedBy list of its former partner is left alone and so is out of date as well.
  keypoint* a = s.kb.keypoints[40];
  keypoint* b = s.kb.keypoints[70];
  a->matchedKeypoint = target;
  b->matchedKeypoint = target;
  target->matchedBy = {s.kb.keypoints[0]};
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, saveText(s.kb)));

  // Works out the expected lists the slow way, by scanning the whole store for each keypoint. The
  // vectors are compared in order, so matchedBy has to follow the store order.
  for (size_t i = 0; i < copy.keypoints.size(); ++i) {
    keypoint* k = copy.keypoints[i];
    std::vector<keypoint*> expected;
    for (keypoint* other : copy.keypoints)
      if (other->matchedKeypoint == k) expected.push_back(other);
    EXPECT_EQ(k->matchedBy, expected) << "keypoint " << k->getID();
  }
  keypoint* t = copy.keypoints[5];
  // The merged image's keypoint 35 was matched to it when learning.
  ASSERT_EQ(t->matchedBy.size(), 3u);
  EXPECT_EQ(t->matchedBy[0], copy.keypoints[35]);
  EXPECT_EQ(t->matchedBy[1], copy.keypoints[40]);
  EXPECT_EQ(t->matchedBy[2], copy.keypoints[70]);
  EXPECT_EQ(copy.keypoints[40]->matchedKeypoint, t);
}

TEST(KnowledgeBaseFile, UnknownMatchedIdPrintsErrorAndLeavesTheLinkEmpty) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(2);
  kb.learn_newObject(&keys);
  // Never added to the store, so the file names an ID that no record has.
  keypoint ghost(999);
  keys[1]->matchedKeypoint = &ghost;
  const std::string text = saveText(kb);
  // The ghost is destroyed before kb, so the link is cleared to leave no pointer to a dead
  // keypoint in the store.
  keys[1]->matchedKeypoint = nullptr;

  KnowledgeBase copy;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(readText(copy, text));
  const std::string out = testing::internal::GetCapturedStdout();
  // An unknown matched ID is not a failed read: the message goes to standard output and the read
  // still returns true.
  EXPECT_EQ(out, "Error!\n");
  EXPECT_EQ(copy.keypoints[1]->matchedKeypoint, nullptr);
}

TEST(KnowledgeBaseFile, ZeroParametersLeaveBothUnset) {
  KnowledgeBase kb;
  // A value that is neither the default 0.9 nor 0. Reading 0 afterwards shows that the file's
  // parameters replace the old ones, with no fallback to either.
  kb.setParameter("probOfMatch", 0.5);
  ASSERT_TRUE(readText(kb, "3\n0\n0\n0\n0\n0\n0\n"));
  EXPECT_EQ(kb.getParameter("probOfMatch"), 0.0);
  EXPECT_EQ(kb.getParameter("errorThreshold"), 0.0);
  EXPECT_EQ(getKeypointID(), 3);
}

TEST(KnowledgeBaseFile, RecordsOfMissingParentsAreDropped) {
  // Object 0 with model 0; a keygroup names model 5, which is not in the
  // file: it goes with its keypoint, and a neighbour triple naming it is
  // skipped. A model naming object 9 goes too.
  std::string desc;
  for (int i = 0; i < 128; ++i) desc += "0.5\t";
  // What follows the ID and the parents in a keypoint record, shared by both keypoints. It ends
  // with no matched keypoint, an empty matchedBy list and the 128 descriptor values.
  const std::string keypointRest = "1\t1\t1\t0\t1\t1\n1\t1\t1\t0\n0\n0\n0\n\n128\n" + desc + "\n";
  const std::string text =
      "10\n0\n"
      "1\n0\ncup\n1\n0\t\n"
      "2\n0\n0\n1\nmodel_unnamed\n0\n\n"
      "0\n9\n1\nmodel_unnamed\n0\n\n"
      "2\n"
      "3\n0\t0\n1\n0\t5\t4\t\n1\n1\t\n"
      "4\n0\t5\n0\n\n1\n2\t\n"
      "2\n"
      "1\n0\t0\t3\n" + keypointRest +
      "2\n0\t5\t4\n" + keypointRest +
      "1\n";
  KnowledgeBase kb;
  // Dropping records is not an error. Keygroup 3 stays although model 0 lists no keygroups,
  // because its own record names that model as parent; keygroup 4 and keypoint 2 name model 5 and
  // go.
  ASSERT_TRUE(readText(kb, text));
  ASSERT_EQ(kb.objects.size(), 1u);
  ASSERT_EQ(kb.models.size(), 1u);
  ASSERT_EQ(kb.keygroups.size(), 1u);
  EXPECT_TRUE(kb.keygroups[0]->neighbors.empty());
  ASSERT_EQ(kb.keypoints.size(), 1u);
  EXPECT_EQ(kb.keypoints[0]->getID(), 1);
  EXPECT_EQ(kb.keypoints[0]->group, kb.keygroups[0]);
}

TEST(KnowledgeBaseFile, SparseIdsWithinReasonStillRead) {
  // IDs grow past the number of records after removals; such a file reads,
  // and the match tables cover its IDs.
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  object* o = kb.learn_newObject(&keys);
  o->id = 5000;
  o->models[0]->id = 40;
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, saveText(kb)));
  ASSERT_EQ(copy.objects.size(), 1u);
  EXPECT_EQ(copy.objects[0]->getID(), 5000);
  const MatchTable table = copy.makeMatchTable();
  // The tables are indexed by ID: object 5000 needs 5001 rows. Model ID 40 needs 41 entries in a
  // row, and the row has one more than that, 42.
  ASSERT_EQ(table.size(), 5001u);
  EXPECT_EQ(table[5000].size(), 42u);
}

TEST(KnowledgeBaseFile, ReadsDoublesInTheStreamsFormatWhateverItIs) {
  // Doubles follow the stream's floating-point format; every format the
  // stream can write reads back.
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(4);
  // A very small and a large value, which lose digits if written with a few fixed decimals.
  keys[1]->imageX = 1.0e-7;
  keys[2]->imageY = 123456789.125;
  kb.learn_newObject(&keys);
  // In order: the default format, scientific, hexadecimal (which is what fixed and scientific
  // together mean), and scientific with a plus sign and capital letters.
  const std::vector<std::ios::fmtflags> formats = {
      std::ios::fmtflags(), std::ios::scientific, std::ios::fixed | std::ios::scientific,
      std::ios::showpos | std::ios::uppercase | std::ios::scientific};
  for (size_t f = 0; f < formats.size(); ++f) {
    kbtest::ScratchFile file;
    {
      // The inner block closes the file, and so flushes it, before it is opened for reading. 17
      // significant digits are enough to bring back any double exactly, which is why the values
      // below are compared with no tolerance.
      std::ofstream out(file.path());
      out.setf(formats[f], std::ios::floatfield | std::ios::showpos | std::ios::uppercase);
      out.precision(17);
      kb.saveToFile(out);
    }
    KnowledgeBase copy;
    std::ifstream in(file.path());
    ASSERT_TRUE(copy.readFromFile(in)) << "format " << f;
    ASSERT_EQ(copy.keypoints.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(copy.keypoints[i]->imageX, keys[i]->imageX) << "format " << f;
      EXPECT_EQ(copy.keypoints[i]->imageY, keys[i]->imageY) << "format " << f;
      EXPECT_EQ(copy.keypoints[i]->desc, keys[i]->desc) << "format " << f;
    }
    EXPECT_EQ(copy.getParameter("probOfMatch"), 0.9);
  }
}

TEST(KnowledgeBaseFile, KeygroupCounterMovesPastLoadedIds) {
  RichStore s;
  const std::string text = saveText(s.kb);
  int largest = 0;
  for (keygroup* g : s.kb.keygroups) largest = std::max(largest, g->getID());
  // As in a freshly started program, where the counter knows nothing of the IDs in the file.
  keygroupID = 0;
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, text));
  // One past the largest loaded ID. If the counter stayed at 0, keygroups learned next would reuse
  // IDs the file already holds.
  EXPECT_EQ(keygroupID, largest + 1);
  // Learning after the read never repeats an ID within a model.
  std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
  NEWMAT::Matrix identity = kbtest::column(1, 0, 0, 0);
  model* front = copy.objects[0]->models[0];
  copy.learn_toModel(&keys, front, &identity);
  std::vector<int> ids;
  for (keygroup* g : front->keygroups) ids.push_back(g->getID());
  std::sort(ids.begin(), ids.end());
  // After sorting, equal IDs are neighbours, so finding no equal pair means that there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(KnowledgeBaseFile, NamesThatCannotBeALineStillReadBack) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(1);
  object* o = kb.learn_newObject(&keys);
  o->setName("two\nlines");
  o->models[0]->setName(std::string(3000, 'x'));
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, saveText(kb)));
  // The line break has become a blank, as a second line would shift the records after it. The long
  // name is cut to 2047 characters, the longest a read accepts: the malformed case with 2048 is
  // refused.
  EXPECT_EQ(copy.objects[0]->getName(), "two lines");
  EXPECT_EQ(copy.objects[0]->models[0]->getName(), std::string(2047, 'x'));
}

TEST(KnowledgeBaseFile, NonFiniteValuesReadBack) {
  KnowledgeBase kb;
  std::vector<keypoint*> keys = kbtest::makeKeypoints(1);
  kb.learn_newObject(&keys);
  // Standard stream extraction of a double does not accept the words for infinity and NaN, so the
  // reader has to handle them itself.
  keys[0]->modelX = std::numeric_limits<double>::infinity();
  keys[0]->modelY = -std::numeric_limits<double>::infinity();
  keys[0]->modelScale = std::numeric_limits<double>::quiet_NaN();
  const std::string text = saveText(kb);
  KnowledgeBase copy;
  ASSERT_TRUE(readText(copy, text));
  EXPECT_TRUE(std::isinf(copy.keypoints[0]->modelX));
  EXPECT_LT(copy.keypoints[0]->modelY, 0);
  EXPECT_TRUE(std::isnan(copy.keypoints[0]->modelScale));
  // NaN is not equal to itself, so the texts are compared instead of the values.
  EXPECT_EQ(saveText(copy), text);
}

// One way to spoil a valid section.
struct Malformed {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. The result must
  // differ from the valid text, which the test checks.
  std::string (*spoil)(const std::string& valid);
  const char* mentions;  // what the message must say; alternatives split by '|'

};

std::string cutAt(const std::string& s, double fraction) {
  // The length is rounded down: half of 1001 characters is 500.
  return s.substr(0, static_cast<size_t>(s.size() * fraction));
}

// Replaces the n-th line (from 0) by text.
std::string replaceLine(const std::string& s, int n, const std::string& text) {
  // Line n must exist and end in a line break, which is kept. For "a\nb\nc\n" with n = 1, begin is
  // 2 and end is 3, so only the b is replaced.
  size_t begin = 0;
  for (int i = 0; i < n; ++i) begin = s.find('\n', begin) + 1;
  const size_t end = s.find('\n', begin);
  return s.substr(0, begin) + text + s.substr(end);
}

// Line numbers below follow the layout: counter 0, parameters 1-5, object
// count 6, object 0 at 7-10, object 1 at 11-14, model count 15, ...
const Malformed kMalformed[] = {
    {"EmptyInput", [](const std::string&) { return std::string(); }, "ends"},
    {"CutInParameters", [](const std::string& s) { return cutAt(s, 0.002); }, "ends"},
    {"CutEarly", [](const std::string& s) { return cutAt(s, 0.1); }, "ends|more than"},
    {"CutHalfway", [](const std::string& s) { return cutAt(s, 0.5); }, "ends|more than"},
    {"CutLate", [](const std::string& s) { return cutAt(s, 0.97); }, "ends|more than"},
    {"NoMaxModelCount",
     [](const std::string& s) { return s.substr(0, s.rfind('\n', s.size() - 2) + 1); }, "ends"},
    {"NegativeObjectCount", [](const std::string& s) { return replaceLine(s, 6, "-2"); },
     "negative"},
    {"HugeObjectCount", [](const std::string& s) { return replaceLine(s, 6, "99999999999"); },
     "more than"},
    {"ObjectCountTooLarge", [](const std::string& s) { return replaceLine(s, 6, "3"); }, ""},
    {"ModelCountNotANumber", [](const std::string& s) { return replaceLine(s, 15, "many"); },
     "not a whole number"},
    {"ObjectIdGarbage", [](const std::string& s) { return replaceLine(s, 7, "0x"); },
     "not a whole number"},
    {"CounterOutOfRange", [](const std::string& s) { return replaceLine(s, 0, "4294967296"); },
     "out of range"},
    {"ParameterValueGarbage", [](const std::string& s) { return replaceLine(s, 3, "0.9.1"); },
     "not a number"},
    {"NameTooLong",
     [](const std::string& s) { return replaceLine(s, 8, std::string(2048, 'n')); },
     "2047"},
    {"TextAfterObjectId", [](const std::string& s) { return replaceLine(s, 7, "0 1"); },
     "unexpected text"},
    {"MatchedFlagTwo",
     [](const std::string& s) {
       // The first keypoint's flag, its empty matchedBy list, its descriptor count.
       const std::string plain = "\n0\n0\n\n128\n";
       const size_t at = s.find(plain);
       // Only the flag changes, from 0 to 2; the rest of the pattern is put back as it was.
       return s.substr(0, at) + "\n2\n0\n\n128\n" + s.substr(at + plain.size());
     },
     "neither 0 nor 1"},
    {"ShortDescriptor",
     [](const std::string& s) {
       const size_t at = s.find("\n128\n");
       // Skips the five characters of the old count line. The 128 values stay, so it is the count
       // itself that has to be refused.
       return s.substr(0, at) + "\n127\n" + s.substr(at + 5);
     },
     "not 128"},
    {"DescriptorGarbage",
     [](const std::string& s) {
       const size_t at = s.find("\n128\n") + 5;
       // Replaces the first descriptor value up to and including its tab, so the number of values
       // stays right and only the word is wrong.
       return s.substr(0, at) + "zero\t" + s.substr(s.find('\t', at) + 1);
     },
     "not a number"},
    {"NegativeMaxModelCount",
     [](const std::string& s) { return s.substr(0, s.rfind('\n', s.size() - 2) + 1) + "-1\n"; },
     "negative"},
    // IDs and counts that every recognition would turn into match tables of
    // billions of lists.
    {"HugeObjectId", [](const std::string& s) { return replaceLine(s, 7, "2000000000"); },
     "match tables"},
    {"LargestObjectId", [](const std::string& s) { return replaceLine(s, 11, "2147483647"); },
     "match tables"},
    {"HugeModelId", [](const std::string& s) { return replaceLine(s, 16, "2147483647"); },
     "match tables"},
    {"HugeMaxModelCount",
     [](const std::string& s) {
       // Searching back from the second to last character skips the final line break and finds the
       // one before it, so exactly the last line is replaced. The number still fits an int; it is
       // refused for the size of the tables it asks for.
       return s.substr(0, s.rfind('\n', s.size() - 2) + 1) + "2147483647\n";
     },
     "match tables"},
};

class MalformedSection : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedSection, FailsWithOneMessageAndLeavesTheStoreAsItWas) {
  // The section to spoil: two objects, the second without keypoints.
  std::string valid;
  {
    KnowledgeBase source;
    std::vector<keypoint*> keys = kbtest::makeKeypoints(3);
    source.learn_newObject(&keys);
    std::vector<keypoint*> none;
    source.learn_newObject(&none);
    valid = saveText(source);
  }
  {
    // Shows that the unspoiled text reads, so a later failure comes from the spoiling.
    KnowledgeBase check;
    ASSERT_TRUE(readText(check, valid));
  }
  RichStore s;
  // Differs from the 0.9 in the file, so a parameter taken over by a failed read would show.
  s.kb.setParameter("probOfMatch", 0.5);
  const std::string before = saveText(s.kb);
  // The pointers are kept besides the text, since a store that was thrown away and built again
  // with equal contents would save the same text.
  const std::vector<keypoint*> keysBefore = s.kb.keypoints;
  const std::vector<object*> objectsBefore = s.kb.objects;
  KDTree* treeBefore = s.kb.kdTree;
  // Noted only now, because building the stores and reading the valid text above move both global
  // counters.
  const int counterBefore = getKeypointID();
  const int groupCounterBefore = keygroupID;

  const std::string spoiled = GetParam().spoil(valid);
  // Catches a case whose edit changed nothing, which would otherwise show up as a puzzling
  // successful read.
  ASSERT_NE(spoiled, valid);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const bool ok = readText(s.kb, spoiled);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
  // rfind limited to position 0 tests for a prefix; exactly one line break then means one message
  // on one line.
  EXPECT_EQ(err.rfind("Cannot read the knowledge base: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(s.kb.lastError() + "\n", err);  // the caller can pass it on
  const std::string mentions = GetParam().mentions;
  bool said = false;
  // Tries the alternatives in turn. For "ends|more than" bar is 4, then 14, the end of the string,
  // and from = 15 stops the loop. An empty string runs once with an empty piece, which is found in
  // any message, so that case asks for no particular wording.
  for (size_t from = 0; from <= mentions.size();) {
    const size_t bar = std::min(mentions.find('|', from), mentions.size());
    said = said || err.find(mentions.substr(from, bar - from)) != std::string::npos;
    from = bar + 1;
  }
  EXPECT_TRUE(said) << err;
  EXPECT_EQ(getKeypointID(), counterBefore);
  EXPECT_EQ(keygroupID, groupCounterBefore);
  EXPECT_EQ(s.kb.keypoints, keysBefore);
  EXPECT_EQ(s.kb.objects, objectsBefore);
  // The same tree, not an equal one: a failed read must not drop the index that was there.
  EXPECT_EQ(s.kb.kdTree, treeBefore);
  EXPECT_EQ(s.kb.getParameter("probOfMatch"), 0.5);
  EXPECT_EQ(saveText(s.kb), before);
  // A read that succeeds empties the message.
  ASSERT_TRUE(readText(s.kb, valid));
  EXPECT_EQ(s.kb.lastError(), "");
}

// The last argument names each test after its case, so a failure shows the kind of damage and not
// just an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSection, ::testing::ValuesIn(kMalformed),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

}  // namespace
