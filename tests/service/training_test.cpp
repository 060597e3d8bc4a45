// Training and removal on the real photographs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "service_helpers.h"
#include "util/testutil.h"

using namespace servicetest;

namespace {

int coffee() { return objectIndex("coffee.pgm"); }
int cat() { return objectIndex("cat.pgm"); }

// The coffee turned slightly about its centre.
ImageBuffer turnedCoffee(double angle) {
  PGMImg image;
  EXPECT_TRUE(image.fromFile(testutil::samplePath("coffee.pgm")));
  image.rotate(angle, 128);
  return toBuffer(image);
}

// Copies (with new IDs) of the n keypoints of scale 3 or more nearest to
// (x, y), each moved by one of four fixed offsets of the given length: a view
// of that region whose positions no similarity fits closely.
std::vector<keypoint*> displacedCopies(const std::vector<keypoint*>& source, double x, double y,
                                       size_t n, double offset) {
  std::vector<keypoint*> sorted;
  for (keypoint* k : source)
    if (k->imageScale >= 3) sorted.push_back(k);
  std::sort(sorted.begin(), sorted.end(), [&](keypoint* a, keypoint* b) {
    return std::hypot(a->imageX - x, a->imageY - y) < std::hypot(b->imageX - x, b->imageY - y);
  });
  const double dx[4] = {offset, -offset, 0, 0}, dy[4] = {0, 0, offset, -offset};
  std::vector<keypoint*> copies;
  for (size_t i = 0; i < n && i < sorted.size(); ++i) {
    keypoint* k = new keypoint();
    k->imageX = k->modelX = sorted[i]->imageX + dx[i % 4];
    k->imageY = k->modelY = sorted[i]->imageY + dy[i % 4];
    k->imageScale = k->modelScale = sorted[i]->imageScale;
    k->imageOrientation = k->modelOrientation = sorted[i]->imageOrientation;
    k->scaleIndex = sorted[i]->scaleIndex;
    k->octave = sorted[i]->octave;
    k->desc = sorted[i]->desc;
    copies.push_back(k);
  }
  return copies;
}

}  // namespace

TEST(Training, AddToObjectMergesCloseFitsAndKeepsLooseOnesAsNewModels) {
  SiftTavorin service;
  trainFiveObjects(service);
  object* target = service.knowledgeBase.objectExists(coffee());
  ASSERT_NE(nullptr, target);
  ASSERT_EQ(1u, target->models.size());

  // A slightly turned copy fits model 0 closely: it is merged into it.
  ImageBuffer turned = turnedCoffee(0.1);
  unsigned imageID = 0;
  SiftMatch match;
  EXPECT_EQ(0, service.train_addToObject(coffee(), turned, imageID, match));
  EXPECT_EQ(5u, imageID);
  EXPECT_EQ(1u, target->models.size());
  EXPECT_EQ(2, target->models[0]->imageCount);
  EXPECT_EQ(coffee(), match.objectID);
  EXPECT_EQ(0, match.modelID);
  EXPECT_LE(match.error, 3.2);
  EXPECT_NEAR(0.1, match.orientation, 2 * M_PI / 180);
  EXPECT_NEAR(1.0, match.scale, 0.02);
  // The merged keypoints took part in the fit: linked to stored keypoints and back.
  size_t linked = 0;
  for (keypoint* k : service.imageDatabase[5]->keypoints) {
    if (!k->matchedKeypoint) continue;
    ++linked;
    const std::vector<keypoint*>& by = k->matchedKeypoint->matchedBy;
    EXPECT_NE(by.end(), std::find(by.begin(), by.end(), k));
  }
  EXPECT_GE(linked, 4u);

  // A few keypoints of the coffee's middle, displaced: recognised as the
  // coffee, but with a fit error above the merge limit, so a new model.
  const std::vector<keypoint*>& original = service.imageDatabase[0]->keypoints;
  std::vector<keypoint*> probe = displacedCopies(original, 150, 135, 10, 20);
  std::vector<SiftMatch*> matches;
  service.findInImage(probe, matches, false, -1);
  ASSERT_FALSE(matches.empty()) << "the displaced region is still recognised";
  EXPECT_EQ(coffee(), matches[0]->objectID);
  EXPECT_GT(matches[0]->error, 3.2);
  EXPECT_LE(matches[0]->error, 16.0);
  deleteMatches(matches);
  testutil::deleteAll(probe);

  std::vector<keypoint*> loose = displacedCopies(original, 150, 135, 10, 20);
  SiftMatch fresh;
  fresh.error = 99;
  EXPECT_EQ(1, service.train_addToObject(coffee(), loose, target, fresh));
  ASSERT_EQ(2u, target->models.size());
  EXPECT_EQ(1, target->models[1]->getID());
  EXPECT_EQ(1, target->models[1]->imageCount);
  EXPECT_EQ(coffee(), fresh.objectID);
  EXPECT_EQ(1, fresh.modelID);
  EXPECT_EQ(1.0, fresh.probOfMatch);
  EXPECT_EQ(0.0, fresh.error);
  EXPECT_EQ(1.0, fresh.scale);
  EXPECT_EQ(0.0, fresh.orientation);
  EXPECT_EQ(0.0, fresh.columnTranslation);
  EXPECT_EQ(0.0, fresh.rowTranslation);
  for (keypoint* k : loose) EXPECT_EQ(target->models[1], k->group->parentModel);
  std::free(turned.pixels);
}

TEST(Training, RemovalFamilies) {
  SiftTavorin service;
  trainFiveObjects(service);

  EXPECT_EQ(1, service.convertSiftImageIDToIndex(1));
  // A call refused for a missing object uses no image ID.
  unsigned imageID = 1234;
  EXPECT_EQ(-1, service.train_addNewModel(77, testutil::samplePath("cat.pgm"), imageID));
  EXPECT_EQ(1234u, imageID);
  EXPECT_EQ(5u, service.imageDatabase.size());

  // Removing the cat: the scene then shows only the coffee.
  const int removed = service.train_removeObject(testutil::samplePath("cat.pgm"), imageID, cat());
  EXPECT_EQ(5u, imageID) << "the removal image is stored too";
  EXPECT_EQ(nullptr, service.knowledgeBase.objectExists(cat()));
  EXPECT_NE(-1, removed);
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(testutil::samplePath("scene.pgm"), matches);
  EXPECT_EQ((std::vector<int>{coffee()}), reportedObjects(matches));
  deleteMatches(matches);

  // A turned coffee merged into model 0 and removed again.
  ImageBuffer turned = turnedCoffee(0.1);
  SiftMatch merged;
  ASSERT_EQ(0, service.train_addToObject(coffee(), turned, imageID, merged));
  model* front = service.knowledgeBase.objectExists(coffee())->models[0];
  ASSERT_EQ(2, front->imageCount);
  SiftMatch unmerged;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, service.train_removefromObject(coffee(), turned, imageID, unmerged));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Final siftTavorin function called... \n"));
  EXPECT_NE(std::string::npos, out.find("Calling unlearn in Knowledge Base \n"));
  EXPECT_EQ(7u, imageID);
  EXPECT_EQ(1, front->imageCount);
  EXPECT_EQ(coffee(), unmerged.objectID);
  EXPECT_EQ(0, unmerged.modelID);
  EXPECT_LE(unmerged.error, 3.2);
  EXPECT_NEAR(0.1, unmerged.orientation, 2 * M_PI / 180);

  // An image with no candidate of the object: only the first message, the
  // match as passed, the image stored.
  SiftMatch untouched;
  untouched.objectID = 42;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, service.train_removefromObject(coffee(), testutil::samplePath("camera.pgm"),
                                              imageID, untouched));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Final siftTavorin function called... \n"));
  EXPECT_EQ(std::string::npos, out.find("Calling unlearn"));
  EXPECT_EQ(42, untouched.objectID);
  EXPECT_EQ(8u, imageID);
  EXPECT_EQ(1, front->imageCount);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, service.train_removefromObject(coffee(), testutil::samplePath("camera.pgm")));
  EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find(
                    "Call recieved by siftTavorin...Final siftTavorin function called... \n"));

  // A second model of the coffee, then removed: the returned record is the
  // replacement model numbered after the object's models.
  object* cup = service.knowledgeBase.objectExists(coffee());
  const int side = service.train_addNewModel(coffee(), testutil::samplePath("astronaut.pgm"), imageID);
  ASSERT_EQ(1, side);
  ASSERT_EQ(2u, cup->models.size());
  testing::internal::CaptureStdout();
  const int replacement = service.train_removeModel(coffee(), testutil::samplePath("astronaut.pgm"), side);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(2, replacement);
  const size_t kill = out.find("kill me \n");
  const size_t removing = out.find("Removing model...");
  EXPECT_EQ(0u, kill);
  EXPECT_NE(std::string::npos, removing);
  EXPECT_LT(kill, removing);
  ASSERT_EQ(1u, cup->models.size());
  EXPECT_EQ(0, cup->models[0]->getID());
  EXPECT_EQ(-1, service.train_removeModel(cat(), testutil::samplePath("astronaut.pgm"), 0))
      << "the removed cat has no models to remove";
  std::free(turned.pixels);
}
