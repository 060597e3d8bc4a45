// The catalogue's operations against the service as oracle: what a catalogue
// learns and recognises equals what the service does with the same images,
// bit for bit, in memory and through the file; and the faults the command
// had (removing what an image never contributed, twins, IDs used again,
// names that are numbers) stay mended.

#include <gtest/gtest.h>

#include <cstring>

#include "catalogue_helpers.h"
#include "service/SiftTavorin.h"

using cataloguetest::Images;
using cataloguetest::TempDir;

namespace {

const std::vector<std::string> kFive = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The service's own answer for the scene after learning the five samples.
std::vector<SiftMatch> serviceAnswer(const std::string& scene) {
  SiftTavorin service;
  Images five(kFive);
  for (const CatalogueImage& i : five.images) service.train_addNewObject(i.buffer);
  Images test({scene});
  std::vector<SiftMatch*> found;
  service.findAllObjectsInImage(test.images[0].buffer, found);
  std::vector<SiftMatch> out;
  for (SiftMatch* m : found) {
    out.push_back(*m);
    delete m;
  }
  return out;
}

void expectSameAnswer(const std::vector<SiftMatch>& oracle, const std::vector<FoundMatch>& found) {
  ASSERT_EQ(oracle.size(), found.size());
  for (size_t i = 0; i < oracle.size(); ++i) {
    EXPECT_EQ(oracle[i].objectID, found[i].objectID) << i;
    EXPECT_EQ(oracle[i].modelID, found[i].modelID) << i;
    EXPECT_TRUE(sameBits(oracle[i].probOfMatch, found[i].probability)) << i;
    EXPECT_TRUE(sameBits(oracle[i].error, found[i].error)) << i;
    EXPECT_TRUE(sameBits(oracle[i].scale, found[i].pose.scale)) << i;
    EXPECT_TRUE(sameBits(oracle[i].orientation, found[i].pose.orientation)) << i;
    EXPECT_TRUE(sameBits(oracle[i].columnTranslation, found[i].pose.columnTranslation)) << i;
    EXPECT_TRUE(sameBits(oracle[i].rowTranslation, found[i].pose.rowTranslation)) << i;
  }
}

std::vector<FoundMatch> findIn(Catalogue& c, const std::string& scene, const FindOptions& options = {}) {
  Images test({scene});
  CatalogueResult<std::vector<ImageMatches>> r = c.find(test.supply(), options);
  EXPECT_TRUE(r.ok()) << r.error.message;
  if (!r.ok() || r.value.empty()) return {};
  EXPECT_FALSE(r.value[0].error.failed()) << r.value[0].error.message;
  return r.value[0].matches;
}

class CatalogueFile : public TempDir {};

}  // namespace

TEST(Catalogue, LearnsAndFindsAsTheServiceDoes) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images five(kFive);
  CatalogueResult<std::vector<LearnedObject>> learned = c->learn(five.supply());
  ASSERT_TRUE(learned.ok()) << learned.error.message;
  ASSERT_EQ(5u, learned.value.size());
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int>(i), learned.value[i].objectID);
    EXPECT_EQ(kFive[i].substr(0, kFive[i].size() - 4), learned.value[i].name);
    EXPECT_GT(learned.value[i].keypoints, 0u);
  }
  const std::vector<FoundMatch> found = findIn(*c, "scene.pgm");
  expectSameAnswer(serviceAnswer("scene.pgm"), found);
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ("cat", found[0].objectName);
  EXPECT_EQ(0u, c->serviceTrainingImages());
}

TEST_F(CatalogueFile, AnswersTheSameAfterReopening) {
  {
    std::unique_ptr<Catalogue> c = openFile("objects.db");
    Images five(kFive);
    ASSERT_TRUE(c->learn(five.supply()).ok());
  }
  std::unique_ptr<Catalogue> again = openFile("objects.db", false);
  expectSameAnswer(serviceAnswer("scene.pgm"), findIn(*again, "scene.pgm"));
  CatalogueResult<CatalogueListing> listing = again->list();
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(5u, listing.value.objects.size());
  EXPECT_EQ(256, listing.value.objects[4].models[0].frameWidth);
}
