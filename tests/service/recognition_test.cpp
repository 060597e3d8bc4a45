// Recognition on the real photographs: the five object images trained as
// five objects, the composed scene and transformed object images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "service_helpers.h"
#include "util/testutil.h"

using namespace servicetest;

namespace {

// An object's ID is its position in the training list, here 0 for the coffee and 1 for the cat.
// This holds only for a service filled by trainFiveObjects, which asserts the IDs as it trains.
int coffee() { return objectIndex("coffee.pgm"); }
int cat() { return objectIndex("cat.pgm"); }

}  // namespace

TEST(Recognition, SceneReportsCoffeeAndCatWithTheirPoses) {
  SiftTavorin service;
  trainFiveObjects(service);
  ASSERT_EQ(5u, service.imageDatabase.size());
  EXPECT_EQ(5, service.nextImageID);

  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(testutil::samplePath("scene.pgm"), matches);
  ASSERT_FALSE(matches.empty());
  for (size_t i = 1; i < matches.size(); ++i)
    EXPECT_LE(matches[i - 1]->error, matches[i]->error) << "best fit first";
  std::vector<int> objects = reportedObjects(matches);
  // reportedObjects lists IDs in order of first report, which depends on the errors of the fits.
  // Sorting makes the list comparable with {0, 1}.
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ((std::vector<int>{coffee(), cat()}), objects) << "no other object is reported";
  for (const auto& truth : sceneTruth()) {
    // bestOf returns an object's first match, which is its best one because the matches were just
    // shown to be ordered by error.
    const SiftMatch* m = bestOf(matches, objectIndex(truth.first));
    ASSERT_NE(nullptr, m) << truth.first;
    expectPose(*m, truth.second, truth.first);
  }

  // The scene is the test image now, with its keypoints and scale space.
  ImageBuffer scene = readSample("scene.pgm");
  ImageBuffer copy;
  // The getter hands out pixels that belong to the caller, so each filled copy in this test is
  // released with free while the service goes on being used.
  service.testImage_getImageBuffer(copy);
  ASSERT_EQ(scene.width, copy.width);
  ASSERT_EQ(scene.height, copy.height);
  EXPECT_EQ(0, std::memcmp(scene.pixels, copy.pixels, static_cast<size_t>(scene.width) * scene.height));
  std::free(copy.pixels);
  std::vector<keypoint*> testKeypoints;
  service.testImage_getKeypoints(testKeypoints);
  EXPECT_FALSE(testKeypoints.empty());
  GaussianSpace space;
  service.testImage_getGaussianSpace(space);
  ASSERT_FALSE(space.empty());
  for (const auto& octave : space)
    for (const std::vector<int>& level : octave) {
      // A level starts with its two dimensions, followed by one value per pixel: a 4 x 3 level has
      // 14 entries. The length is asserted first because the next line reads entries 0 and 1.
      ASSERT_GE(level.size(), 2u);
      EXPECT_EQ(static_cast<size_t>(level[0]) * level[1] + 2, level.size());
    }

  // A stored image's scale space replaces what the list held.
  GaussianSpace stored = {{{9}}};
  ASSERT_TRUE(service.trainImage_getGaussianSpace(1, stored));
  EXPECT_EQ(service.imageDatabase[1]->gaussianSpace, stored);
  std::vector<keypoint*> storedKeys;
  ASSERT_TRUE(service.trainImage_getKeypoints(1, storedKeys));
  // The vectors compare addresses, so the caller receives the stored keypoints themselves and must
  // not delete them.
  EXPECT_EQ(service.imageDatabase[1]->keypoints, storedKeys);

  // Only the best candidate's test keypoints are linked, each listed back.
  size_t linked = 0;
  for (keypoint* k : testKeypoints) {
    if (k->matchedKeypoint == nullptr) continue;
    ++linked;
    // A link has two ends, matchedKeypoint on the test side and matchedBy on the stored side. Both
    // must agree, because clearTestState later has to remove the stored side's entries.
    const std::vector<keypoint*>& by = k->matchedKeypoint->matchedBy;
    EXPECT_NE(by.end(), std::find(by.begin(), by.end(), k));
  }
  EXPECT_GE(linked, 4u);

  // findObjectInImage for the coffee reports only the coffee.
  std::vector<SiftMatch*> coffeeOnly;
  service.findObjectInImage(coffee(), scene, coffeeOnly);
  ASSERT_FALSE(coffeeOnly.empty());
  EXPECT_EQ((std::vector<int>{coffee()}), reportedObjects(coffeeOnly));
  expectPose(*coffeeOnly[0], sceneTruth()[0].second, "coffee alone");

  // Matches are appended; a refused file or a missing object changes nothing.
  const size_t before = matches.size();
  // The list is taken again because findObjectInImage has run since it was filled. The comparison
  // below needs the test state as it stands just before the refused calls.
  service.testImage_getKeypoints(testKeypoints);
  const std::vector<keypoint*> testBefore = testKeypoints;
  // The refused file is reported on standard output, so the output is captured to check that the
  // message names it.
  testing::internal::CaptureStdout();
  service.findAllObjectsInImage(testutil::samplePath("no-such-file.pgm"), matches);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("no-such-file.pgm"));
  service.findObjectInImage(99, scene, matches);
  service.findObjectInImage(99, testutil::samplePath("scene.pgm"), matches);
  EXPECT_EQ(before, matches.size());
  service.testImage_getKeypoints(testKeypoints);
  // Equal addresses show that the refused calls kept the same keypoint objects and did not merely
  // extract equal ones anew.
  EXPECT_EQ(testBefore, testKeypoints);
  service.testImage_getImageBuffer(copy);
  EXPECT_EQ(scene.width, copy.width);
  std::free(copy.pixels);

  // clearTestState unhooks every test keypoint from every stored keypoint.
  const std::unordered_set<keypoint*> tests(testBefore.begin(), testBefore.end());
  // Counts the entries in the stored keypoints' matchedBy lists that are test keypoints. The set
  // compares addresses without following them, so the count can be repeated after clearTestState,
  // when the test keypoints may no longer exist.
  auto listedTests = [&]() {
    size_t n = 0;
    for (keypoint* stored : service.knowledgeBase.keypoints)
      for (keypoint* k : stored->matchedBy) n += tests.count(k);
    return n;
  };
  // The count must be positive before clearing, or the zero expected afterwards would prove
  // nothing.
  EXPECT_GT(listedTests(), 0u);
  service.clearTestState();
  EXPECT_EQ(0u, listedTests());
  // Clearing an already cleared state must be harmless.
  service.clearTestState();
  service.testImage_getImageBuffer(copy);
  EXPECT_EQ(0, copy.width);
  EXPECT_EQ(0, copy.height);
  EXPECT_EQ(nullptr, copy.pixels);
  service.testImage_getKeypoints(testKeypoints);
  EXPECT_TRUE(testKeypoints.empty());
  service.testImage_getGaussianSpace(space);
  EXPECT_TRUE(space.empty());

  std::free(scene.pixels);
  deleteMatches(matches);
  deleteMatches(coffeeOnly);
}

TEST(Recognition, RotatedAndShrunkObjectGivesTheComposedPose) {
  SiftTavorin service;
  trainFiveObjects(service);

  // Turn the coffee about its centre, then halve it: a known similarity.
  PGMImg image;
  ASSERT_TRUE(image.fromFile(testutil::samplePath("coffee.pgm")));
  const double angle = 0.6;
  const double cx = image.getWidth() * 0.5, cy = image.getHeight() * 0.5;
  image.rotate(angle, 128);
  image.halfSize(1, 0);
  // A turned pixel p lands on c + R(p - c); halving maps u to (u - 0.5) / 2.
  const double c = std::cos(angle), s = std::sin(angle);
  Pose expected;
  expected.scale = 0.5;
  expected.orientation = angle;
  // The translation is where the object's pixel (0, 0) lands: the turn takes it to c - R(c), then
  // the halving applies (u - 0.5) / 2. A centre of (100, 100) with angle 0.6 gives about (36.7,
  // -19.7); a negative value is valid, as that corner may leave the image.
  expected.columnTranslation = (cx - (c * cx - s * cy) - 0.5) / 2;
  expected.rowTranslation = (cy - (s * cx + c * cy) - 0.5) / 2;

  ImageBuffer buffer = toBuffer(image);
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(buffer, matches);
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ((std::vector<int>{coffee()}), reportedObjects(matches));
  expectPose(*matches[0], expected, "rotated and halved coffee");
  std::free(buffer.pixels);
  deleteMatches(matches);
}

TEST(ExtractionBridge, KeypointsTakeTheDriverRecordsAndConsecutiveIDs) {
  SiftTavorin service;
  ImageBuffer image = readSample("cat.pgm");
  std::vector<keypoint*> first, second;
  GaussianSpace space;
  service.detectKeypoints(image, first, space);
  ASSERT_FALSE(first.empty());
  // The count is kept now because the second extraction receives the same space and makes it
  // longer.
  const size_t octaves = space.size();
  ASSERT_GT(octaves, 0u);
  service.detectKeypoints(image, second, space);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(2 * octaves, space.size()) << "a second extraction appends its octaves";
  EXPECT_EQ(space[0], space[octaves]);
  // IDs continue across calls on one service: if the first list ends with ID 41, the second starts
  // with 42.
  EXPECT_EQ(first.back()->getID() + 1, second.front()->getID());
  for (size_t i = 0; i < first.size(); ++i) {
    keypoint* k = first[i];
    EXPECT_EQ(static_cast<int>(i) + first.front()->getID(), k->getID());
    // Extraction gives the model frame the same values as the image frame, so a new keypoint
    // starts with the two identical.
    EXPECT_EQ(k->imageX, k->modelX);
    EXPECT_EQ(k->imageY, k->modelY);
    EXPECT_EQ(k->imageScale, k->modelScale);
    EXPECT_EQ(k->imageOrientation, k->modelOrientation);
    EXPECT_TRUE(k->imageX >= 0 && k->imageX < image.width && k->imageY >= 0 && k->imageY < image.height);
    ASSERT_EQ(128u, k->desc.size());
    // Descriptor entries are whole numbers from 0 to 255 although they are held as doubles; NaN
    // would fail this check too.
    for (double v : k->desc) EXPECT_TRUE(v >= 0 && v <= 255 && v == std::floor(v));
    EXPECT_EQ(second[i]->desc, k->desc) << "extraction is deterministic";
    EXPECT_EQ(nullptr, k->group);
  }
  // An image without pixels gives nothing.
  std::vector<keypoint*> none;
  ImageBuffer empty;
  service.detectKeypoints(empty, none, space);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(2 * octaves, space.size());
  testutil::deleteAll(first);
  testutil::deleteAll(second);
  std::free(image.pixels);
}
