// Recognition from handed-in keypoints and the shards' two rounds, with the
// catalogue's find as oracle: the records of an image's extraction answer
// bit for bit as the image does, and so does a shard that holds every object
// with an empty shard beside it. Copies of objects into new files keep IDs,
// rows and counters, and refuse what they must.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "catalogue_helpers.h"

using cataloguetest::Images;
using cataloguetest::recordsOf;
using cataloguetest::TempDir;

namespace {

// The distance that stands for no stored keypoint at all: an empty shard reports it for each
// keypoint searched.
const double kInf = std::numeric_limits<double>::infinity();
// Learned in this order into an empty catalogue, the objects get the IDs 0 to 4, which the tests
// below write as plain numbers: 1 is the cat, 2 the astronaut, 4 the camera.
const std::vector<std::string> kFive = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};

// Compares bits, not values: unlike ==, it tells 0 from -0 and takes a NaN as equal to the same
// NaN.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameAnswers(const std::vector<FoundAnswer>& want, const std::vector<FoundAnswer>& got) {
  // The lists are compared position by position, so the order of the answers must agree too. The
  // size is asserted first because the loop indexes got by the length of want.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "answer " << i);
    const FoundAnswer& a = want[i];
    const FoundAnswer& b = got[i];
    EXPECT_EQ(a.objectID, b.objectID);
    EXPECT_EQ(a.objectName, b.objectName);
    EXPECT_EQ(a.modelID, b.modelID);
    EXPECT_EQ(a.inliers, b.inliers);
    EXPECT_EQ(a.support, b.support);
    EXPECT_EQ(a.merged, b.merged);
    EXPECT_TRUE(same(a.probability, b.probability) && same(a.error, b.error) && same(a.score, b.score));
    EXPECT_TRUE(same(a.pose.scale, b.pose.scale) && same(a.pose.orientation, b.pose.orientation) &&
                same(a.pose.columnTranslation, b.pose.columnTranslation) &&
                same(a.pose.rowTranslation, b.pose.rowTranslation));
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(same(a.corners[j], b.corners[j])) << j;
    ASSERT_EQ(a.supportMarks.size(), b.supportMarks.size());
    for (size_t j = 0; j < a.supportMarks.size(); ++j)
      EXPECT_TRUE(same(a.supportMarks[j].x, b.supportMarks[j].x) && same(a.supportMarks[j].y, b.supportMarks[j].y));
  }
}

ImageMatches findImage(Catalogue& c, const Images& images, size_t i, const FindOptions& options = {}) {
  // Goes the whole way from pixels, with find doing the extraction itself, which makes it the
  // oracle for the calls that get ready keypoints.
  CatalogueResult<std::vector<ImageMatches>> r = c.find(ImageSupply::of({images.images[i]}), options);
  EXPECT_TRUE(r.ok()) << r.error.message;
  return r.ok() ? r.value.at(0) : ImageMatches();
}

std::unique_ptr<Catalogue> fiveInMemory() {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images five(kFive);
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(c->learn(five.supply()).ok());
  return c;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  // readdir gives names in no fixed order; sorted, they can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

class Shards : public TempDir {};

}  // namespace

TEST(CatalogueKeypoints, HandedInRecordsAnswerAsTheirImageDoes) {
  std::unique_ptr<Catalogue> c = fiveInMemory();
  Images images({"scene.pgm", "cat.pgm", "rocket.pgm"});
  for (size_t i = 0; i < images.images.size(); ++i) {
    SCOPED_TRACE(images.images[i].label);
    const KeypointRecords records = recordsOf(images.images[i]);
    FindOptions support;
    support.inliers = true;
    FindOptions onlyCat;
    onlyCat.object = "cat";
    for (const FindOptions& options : {FindOptions(), support, onlyCat}) {
      const ImageMatches want = findImage(*c, images, i, options);
      // Keeps the comparison from passing on two empty lists. With the search limited to the cat,
      // an image without one may rightly have no answer.
      ASSERT_FALSE(want.answers.empty() && options.object.empty());
      CatalogueResult<ImageMatches> got = c->findKeypoints(records, options);
      ASSERT_TRUE(got.ok()) << got.error.message;
      expectSameAnswers(want.answers, got.value.answers);
      ASSERT_EQ(want.matches.size(), got.value.matches.size());
      // A shard context with nothing elsewhere, in one round or two, changes nothing.
      ShardContext nothing;
      // One distance per keypoint is required; a list of another length is refused, as the last
      // test shows. Infinity says that no other shard has anything nearer.
      nothing.nearestElsewhere.assign(records.marks.size(), kInf);
      CatalogueResult<ImageMatches> one = c->findKeypoints(records, options, &nothing);
      ASSERT_TRUE(one.ok()) << one.error.message;
      expectSameAnswers(want.answers, one.value.answers);
      CatalogueResult<std::shared_ptr<KeypointSearch>> search = c->searchKeypoints(records);
      ASSERT_TRUE(search.ok()) << search.error.message;
      EXPECT_EQ(records.marks.size(), search.value->nearest.size());
      // Runs twice on the same search, so recognising must not use up or change what the first
      // round found. The default context, with its empty list of distances, has to act like one
      // without other shards.
      for (int round = 0; round < 2; ++round) {
        CatalogueResult<ImageMatches> two = c->recogniseSearched(*search.value, ShardContext(), options);
        ASSERT_TRUE(two.ok()) << two.error.message;
        expectSameAnswers(want.answers, two.value.answers);
      }
    }
  }
}

TEST_F(Shards, AShardOfEveryObjectBesideAnEmptyOneAnswersAsTheCatalogue) {
  std::unique_ptr<Catalogue> c = openFile("all.db");
  Images five(kFive);
  ASSERT_TRUE(c->learn(five.supply()).ok());
  ASSERT_TRUE(c->copyObjects({0, 1, 2, 3, 4}, path("full.db")).ok());
  // An empty list of IDs is no error: it makes a valid file with no objects, which can be opened
  // as a shard.
  CatalogueResult<CopiedObjects> none = c->copyObjects({}, path("empty.db"));
  ASSERT_TRUE(none.ok()) << none.error.message;
  EXPECT_EQ(0u, none.value.objects);
  std::unique_ptr<Catalogue> full = openFile("full.db", false);
  std::unique_ptr<Catalogue> empty = openFile("empty.db", false);

  Images scene({"scene.pgm"});
  const ImageMatches want = findImage(*c, scene, 0);
  // The scene shows two of the five objects, the coffee and the cat; the assertion keeps the
  // comparison below from being empty.
  ASSERT_EQ(2u, want.answers.size());
  const KeypointRecords records = recordsOf(scene.images[0]);
  CatalogueResult<std::shared_ptr<KeypointSearch>> a = full->searchKeypoints(records);
  CatalogueResult<std::shared_ptr<KeypointSearch>> b = empty->searchKeypoints(records);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(0u, b.value->storedKeypoints);
  for (double d : b.value->nearest) EXPECT_EQ(kInf, d);
  ShardContext context;
  // The total counts this shard's own keypoints as well, while the distances come from the other
  // shards alone. As the empty shard adds 0, the total is that of the whole catalogue, and the
  // answers can match it bit for bit.
  context.storedKeypoints = a.value->storedKeypoints + b.value->storedKeypoints;
  context.nearestElsewhere = b.value->nearest;
  CatalogueResult<ImageMatches> got = full->recogniseSearched(*a.value, context);
  ASSERT_TRUE(got.ok()) << got.error.message;
  expectSameAnswers(want.answers, got.value.answers);

  // Another shard nearer for every keypoint: nothing matches here. More
  // keypoints stored elsewhere make each model a smaller share of the whole,
  // so the same support is less likely an accident: a higher score.
  context.nearestElsewhere.assign(records.marks.size(), -1.0);
  got = full->recogniseSearched(*a.value, context);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value.answers.empty());
  // An empty list lifts the limit again, so that the larger total is the one thing that differs
  // from the first round.
  context.nearestElsewhere.clear();
  context.storedKeypoints = 1000 * a.value->storedKeypoints;
  got = full->recogniseSearched(*a.value, context);
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got.value.answers.empty());
  EXPECT_GT(got.value.answers[0].score, want.answers[0].score);
}

TEST_F(Shards, ASearchMadeBeforeAChangeIsMadeAgain) {
  std::unique_ptr<Catalogue> c = openFile("all.db");
  Images two({"coffee.pgm", "cat.pgm"});
  ASSERT_TRUE(c->learn(ImageSupply::of({two.images[0]})).ok());
  Images scene({"scene.pgm"});
  const KeypointRecords records = recordsOf(scene.images[0]);
  CatalogueResult<std::shared_ptr<KeypointSearch>> search = c->searchKeypoints(records);
  ASSERT_TRUE(search.ok());
  ASSERT_TRUE(c->learn(ImageSupply::of({two.images[1]})).ok());
  // The search was made while the catalogue held the coffee alone. Its result is out of date after
  // the second learn, so recogniseSearched has to search again from the records and not answer
  // from the old state.
  CatalogueResult<ImageMatches> got = c->recogniseSearched(*search.value, ShardContext());
  ASSERT_TRUE(got.ok()) << got.error.message;
  expectSameAnswers(findImage(*c, scene, 0).answers, got.value.answers);
  // A stale search could give the coffee at most, so the count tells the two apart even if the
  // oracle were wrong in the same way.
  EXPECT_EQ(2u, got.value.answers.size()) << "the cat learned in between is found";
}

TEST_F(Shards, CopiesKeepIDsRowsAndCountersAndRefuseWhatTheyMust) {
  std::unique_ptr<Catalogue> c = openFile("all.db");
  Images five(kFive);
  ASSERT_TRUE(c->learn(five.supply()).ok());
  ASSERT_TRUE(c->setParameter("errorThreshold", 12).ok());
  // Forgetting the highest ID separates the counter from the rows: the greatest ID left is 3, so a
  // counter worked out from the rows would say 4, while the right next ID is 5.
  ASSERT_TRUE(c->forget("#4").ok());
  // The IDs are given out of order on purpose: the copied objects must keep 3 and 1 and not be
  // numbered anew from 0.
  CatalogueResult<CopiedObjects> copied = c->copyObjects({3, 1}, path("part.db"));
  ASSERT_TRUE(copied.ok()) << copied.error.message;
  EXPECT_EQ(2u, copied.value.objects);
  EXPECT_EQ(2u, copied.value.models);
  EXPECT_EQ(0u, copied.value.outsideLinks);

  std::unique_ptr<Catalogue> part = openFile("part.db");
  CatalogueResult<CatalogueListing> all = c->list(), some = part->list();
  ASSERT_TRUE(all.ok() && some.ok());
  ASSERT_EQ(2u, some.value.objects.size());
  size_t keypoints = 0;
  for (const ObjectSummary& o : some.value.objects) {
    // The ID serves as an index here because 0 to 3 are still there without a gap; had an object
    // in the middle been forgotten, this would pick the wrong one.
    const ObjectSummary& original = all.value.objects[static_cast<size_t>(o.objectID)];
    EXPECT_TRUE(o.objectID == 1 || o.objectID == 3);
    EXPECT_EQ(original.name, o.name);
    EXPECT_EQ(original.keypoints, o.keypoints);
    EXPECT_EQ(original.models[0].frameWidth, o.models[0].frameWidth);
    keypoints += o.keypoints;
  }
  EXPECT_EQ(keypoints, copied.value.keypoints);
  EXPECT_EQ(12, some.value.parameters.errorThreshold);
  // The copy gives no ID the catalogue gave (4 was forgotten there).
  EXPECT_EQ(5, part->nextObjectID().value);
  Images scene({"scene.pgm"});
  const ImageMatches found = findImage(*part, scene, 0);
  // The coffee is in the scene as well but was not copied, so the cat must be the single answer.
  ASSERT_EQ(1u, found.answers.size());
  EXPECT_EQ("cat", found.answers[0].objectName);

  // An existing file, an unknown ID, no file: refused, nothing left beside.
  const std::string before = cataloguetest::readFile(path("part.db"));
  EXPECT_EQ(CatalogueErrorKind::conflict, c->copyObjects({0}, path("part.db")).error.kind);
  EXPECT_EQ(before, cataloguetest::readFile(path("part.db")));
  // Object 0 exists and 4 was forgotten: one bad ID refuses the whole copy, and the listing below
  // shows that no gone.db was left behind.
  EXPECT_EQ(CatalogueErrorKind::notFound, c->copyObjects({0, 4}, path("gone.db")).error.kind);
  EXPECT_EQ(CatalogueErrorKind::usage, c->copyObjects({0}, "").error.kind);
  // Closing the copy removes its -wal and -shm files, so the list below can be exact; those of
  // all.db remain because c is still open.
  part.reset();
  EXPECT_EQ((std::vector<std::string>{"all.db", "all.db-shm", "all.db-wal", "part.db"}), filesIn(dir_));

  // From a catalogue in memory as well.
  std::unique_ptr<Catalogue> memory = fiveInMemory();
  CatalogueResult<CopiedObjects> fromMemory = memory->copyObjects({2}, path("astronaut.db"));
  ASSERT_TRUE(fromMemory.ok()) << fromMemory.error.message;
  EXPECT_EQ(1u, fromMemory.value.objects);
}

TEST(CatalogueKeypoints, TheNextObjectIDIsRaisedNeverLowered) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  EXPECT_EQ(0, c->nextObjectID().value);
  EXPECT_EQ(7, c->raiseNextObjectID(7).value);
  // A lower value is no error: the call leaves the counter alone and returns the 7 that stands. A
  // negative one is refused.
  EXPECT_EQ(7, c->raiseNextObjectID(3).value);
  EXPECT_EQ(CatalogueErrorKind::usage, c->raiseNextObjectID(-1).error.kind);
  Images cat({"cat.pgm"});
  CatalogueResult<std::vector<LearnedObject>> learned = c->learn(cat.supply());
  ASSERT_TRUE(learned.ok());
  // The raised counter is what learn uses: the first object gets 7 although the catalogue was
  // empty, and the next would get 8.
  EXPECT_EQ(7, learned.value[0].objectID);
  EXPECT_EQ(8, c->nextObjectID().value);
}

TEST(CatalogueKeypoints, RecordsOutOfRangeAreRefused) {
  std::unique_ptr<Catalogue> c = fiveInMemory();
  Images scene({"scene.pgm"});
  const KeypointRecords good = recordsOf(scene.images[0]);
  // The untouched records are accepted, so each refusal below is due to the single value that was
  // changed.
  ASSERT_TRUE(c->findKeypoints(good).ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    int field;  // 0..3 the frame, 4 a descriptor value, 5 one descriptor value short
    double value;
  } cases[] = {{"x not a number", 0, nan},  {"y infinite", 1, kInf},  {"x huge", 0, 1e300},
               {"sigma 0", 2, 0},           {"sigma negative", 2, -1}, {"orientation 100", 3, 100},
               {"descriptor NaN", 4, nan},  {"descriptor 1e30", 4, 1e30}, {"descriptor short", 5, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    KeypointRecords bad = good;
    // The fourth keypoint and not the first, so a check that looked at the first one alone would
    // be caught.
    KeypointMark& m = bad.marks[3];
    if (k.field == 0) m.x = k.value;
    if (k.field == 1) m.y = k.value;
    if (k.field == 2) m.scale = k.value;
    if (k.field == 3) m.orientation = k.value;
    // Descriptors lie one after another, 128 values to a keypoint, so this is value 5 of keypoint
    // 3, at index 389.
    if (k.field == 4) bad.descriptors[3 * 128 + 5] = k.value;
    if (k.field == 5) bad.descriptors.pop_back();
    EXPECT_EQ(CatalogueErrorKind::usage, c->findKeypoints(bad).error.kind);
    EXPECT_EQ(CatalogueErrorKind::usage, c->searchKeypoints(bad).error.kind);
  }
  ShardContext wrong;
  // The cases above index marks[3], so the scene has at least four keypoints and three distances
  // are too few.
  wrong.nearestElsewhere.assign(3, kInf);
  EXPECT_EQ(CatalogueErrorKind::usage, c->findKeypoints(good, FindOptions(), &wrong).error.kind);
  // No keypoints at all: no answers.
  CatalogueResult<ImageMatches> nothing = c->findKeypoints(KeypointRecords());
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing.value.answers.empty());
}
