// The catalogue's operations against the service as oracle: what a catalogue
// learns and recognises equals what the service does with the same images,
// bit for bit, in memory and through the file; and the faults the command
// had (removing what an image never contributed, twins, IDs used again,
// names that are numbers) stay mended.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "catalogue_helpers.h"
#include "extraction/sift.h"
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

TEST(Catalogue, FindGivesOneAnswerPerInstanceBesideTheMatches) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images two({"coffee.pgm", "cat.pgm"});
  ASSERT_TRUE(c->learn(two.supply()).ok());
  ChangeOptions anyway;
  anyway.allowDuplicate = true;
  ASSERT_TRUE(c->addModel("coffee", ImageSupply::of({two.images[0]}), anyway).ok());
  Images scene({"scene.pgm"});
  for (bool inliers : {false, true}) {
    FindOptions options;
    options.inliers = inliers;
    CatalogueResult<std::vector<ImageMatches>> r = c->find(scene.supply(), options);
    ASSERT_TRUE(r.ok()) << r.error.message;
    const ImageMatches& image = r.value[0];
    EXPECT_EQ(3u, image.matches.size()) << "both coffee models and the cat";
    ASSERT_EQ(2u, image.answers.size());
    for (const FoundAnswer& a : image.answers) {
      const bool coffee = a.objectName == "coffee";
      EXPECT_EQ(coffee ? 1 : 0, a.merged) << a.objectName;
      EXPECT_EQ(300, a.imageWidth);
      EXPECT_EQ(coffee ? 270 : 265, a.imageHeight);
      EXPECT_GT(a.score, 2);
      EXPECT_EQ(inliers ? static_cast<size_t>(a.support) : 0u, a.supportMarks.size());
      // The answer is one of the matches, with its numbers.
      bool matched = false;
      for (const FoundMatch& m : image.matches)
        matched = matched || (m.objectID == a.objectID && m.modelID == a.modelID &&
                              sameBits(m.probability, a.probability) && sameBits(m.error, a.error) &&
                              sameBits(m.pose.scale, a.pose.scale) && m.modelName == a.modelName);
      EXPECT_TRUE(matched) << a.objectName;
    }
  }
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

namespace {

std::string exportOf(Catalogue& c, const std::string& file) {
  CatalogueResult<TextExport> e = c.exportText(file);
  EXPECT_TRUE(e.ok()) << e.error.message;
  std::string text = cataloguetest::readFile(file);
  // The second line is the keypoint ID counter, which only ever rises.
  const size_t first = text.find('\n') + 1;
  return text.erase(first, text.find('\n', first) + 1 - first);
}

// The upper left part of a sample, as another training image of it.
cataloguetest::Sample cropOf(const cataloguetest::Sample& s, int width, int height) {
  cataloguetest::Sample c;
  c.label = s.label + "-crop";
  c.width = width;
  c.height = height;
  for (int y = 0; y < height; ++y)
    c.pixels.insert(c.pixels.end(), s.pixels.begin() + y * s.width, s.pixels.begin() + y * s.width + width);
  return c;
}

const ObjectSummary* objectNamed(const CatalogueListing& l, const std::string& name) {
  for (const ObjectSummary& o : l.objects)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

// The scene holds the cat but was never learned into it: today's removal took
// 291 of its keypoints and left "0 images", then "-1 images".
TEST_F(CatalogueFile, ForgetViewTakesOutOnlyWhatTheImageContributed) {
  // On the exact path: the coffee's count at the end is the frozen extraction's.
  struct Exact {
    Exact() { SiftEngine::setExactArithmetic(true); }
    ~Exact() { SiftEngine::setExactArithmetic(false); }
  } exact;
  std::unique_ptr<Catalogue> c = openFile("views.db");
  Images two({"cat.pgm", "coffee.pgm"});
  ASSERT_TRUE(c->learn(two.supply()).ok());
  const std::string learnedOnly = exportOf(*c, path("learned.txt"));

  Images scene({"scene.pgm"});
  CatalogueResult<std::vector<ForgottenView>> none = c->forgetView("cat", scene.supply());
  ASSERT_TRUE(none.ok()) << none.error.message;
  EXPECT_FALSE(none.value[0].removed);
  EXPECT_TRUE(learnedOnly == exportOf(*c, path("after-scene.txt"))) << "after-scene";

  // A merged view taken out again leaves the catalogue as it was.
  const cataloguetest::Sample crop = cropOf(two.samples[0], 240, 200);
  const std::vector<CatalogueImage> cropImage = {crop.image()};
  CatalogueResult<std::vector<AddedView>> added = c->addView("cat", ImageSupply::of(cropImage));
  ASSERT_TRUE(added.ok()) << added.error.message;
  ASSERT_TRUE(added.value[0].merged);
  EXPECT_FALSE(learnedOnly == exportOf(*c, path("merged.txt")));
  CatalogueResult<std::vector<ForgottenView>> out = c->forgetView("cat", ImageSupply::of(cropImage));
  ASSERT_TRUE(out.ok()) << out.error.message;
  ASSERT_TRUE(out.value[0].removed);
  EXPECT_EQ(added.value[0].keypoints, out.value[0].keypoints);
  EXPECT_TRUE(out.value[0].merged);
  EXPECT_TRUE(learnedOnly == exportOf(*c, path("unmerged.txt"))) << "unmerged";

  // The learned image itself, then nothing more: counts never go below zero.
  ASSERT_TRUE(c->forgetView("cat", ImageSupply::of({two.images[0]})).value[0].removed);
  for (int again = 0; again < 2; ++again)
    EXPECT_FALSE(c->forgetView("cat", ImageSupply::of({two.images[0]})).value[0].removed);
  const CatalogueListing l = c->list().value;
  const ObjectSummary* cat = objectNamed(l, "cat");
  ASSERT_NE(nullptr, cat);
  EXPECT_EQ(0, cat->images);
  EXPECT_EQ(0u, cat->keypoints);
  EXPECT_EQ(0u, cat->models[0].keygroups);
  EXPECT_EQ(430u, objectNamed(l, "coffee")->keypoints);
}

// A setup script run twice made both copies unfindable: the twin wins the
// ratio test against itself.
TEST(Catalogue, AnImageAlreadyKnownIsRefusedUnlessAsked) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images cat({"cat.pgm"});
  ASSERT_TRUE(c->learn(cat.supply()).ok());
  CatalogueResult<std::vector<LearnedObject>> twice = c->learn(cat.supply());
  EXPECT_EQ(CatalogueErrorKind::conflict, twice.error.kind);
  EXPECT_EQ("samples/cat.pgm is already known as object 0 \"cat\" (use --allow-duplicate to learn it anyway)",
            twice.error.message);
  // Twice in one call, before anything is stored: nothing is stored.
  Images coffee({"coffee.pgm", "coffee.pgm"});
  EXPECT_EQ(CatalogueErrorKind::conflict, c->learn(coffee.supply()).error.kind);
  EXPECT_EQ(CatalogueErrorKind::conflict, c->addModel("cat", cat.supply()).error.kind);
  EXPECT_EQ(1u, c->list().value.objects.size());

  ChangeOptions anyway;
  anyway.allowDuplicate = true;
  ASSERT_TRUE(c->learn(cat.supply(), anyway).ok());
  ASSERT_TRUE(c->addModel("cat", cat.supply(), anyway).ok());
  const CatalogueListing l = c->list().value;
  ASSERT_EQ(2u, l.objects.size());
  EXPECT_EQ("cat-2", l.objects[1].name);
  EXPECT_EQ(2u, l.objects[0].models.size());
}

// An image without keypoints becomes an object nothing can match; front ends
// that ask refuse it, whether it is extracted before the change or inside it
// (images kept), and nothing is stored.
TEST(Catalogue, AnImageWithoutKeypointsIsRefusedWhenAsked) {
  unsigned char grey = 128;
  CatalogueImage dot;
  dot.label = "dot";
  dot.buffer.width = 1;
  dot.buffer.height = 1;
  dot.buffer.pixels = &grey;
  const std::vector<CatalogueImage> one(1, dot);
  for (ImageKeeping keeping : {ImageKeeping::asBefore, ImageKeeping::keep}) {
    std::unique_ptr<Catalogue> c = Catalogue::inMemory();
    Images cat({"cat.pgm"});
    ASSERT_TRUE(c->learn(cat.supply()).ok());
    ChangeOptions strict;
    strict.requireKeypoints = true;
    strict.images = keeping;
    const CatalogueError learned = c->learn(ImageSupply::of(one), strict).error;
    EXPECT_EQ(CatalogueErrorKind::usage, learned.kind);
    EXPECT_EQ("image dot has no keypoints: nothing could match what it would learn", learned.message);
    EXPECT_EQ(CatalogueErrorKind::usage, c->addModel("cat", ImageSupply::of(one), strict).error.kind);
    EXPECT_EQ(CatalogueErrorKind::usage, c->addView("cat", ImageSupply::of(one), strict).error.kind);
    const CatalogueListing l = c->list().value;
    ASSERT_EQ(1u, l.objects.size());
    EXPECT_EQ(1u, l.objects[0].models.size());
    EXPECT_EQ(0u, l.storedImages);
    EXPECT_EQ(1u, findIn(*c, "scene.pgm").size());
    // Unasked, as the command learns it.
    CatalogueResult<std::vector<LearnedObject>> loose = c->learn(ImageSupply::of(one));
    ASSERT_TRUE(loose.ok()) << loose.error.message;
    EXPECT_EQ(0u, loose.value[0].keypoints);
  }
}

// Today "forget 4" then "learn" gives ID 4 again, and a script holding it
// reaches the newer object.
// The catalogue that learned views (matched against it, merged into a
// model, made into a new model) answers exactly as the same file loaded anew,
// whose keypoints carry nothing of that matching.
TEST_F(CatalogueFile, AnswersAfterMatchedViewsAsAfterReopening) {
  std::unique_ptr<Catalogue> c = openFile("views.db");
  Images five(kFive);
  ASSERT_TRUE(c->learn(five.supply()).ok());
  const cataloguetest::Sample crop = cropOf(five.samples[1], 240, 200);
  CatalogueResult<std::vector<AddedView>> added = c->addView("cat", ImageSupply::of({crop.image()}));
  ASSERT_TRUE(added.ok()) << added.error.message;
  EXPECT_TRUE(added.value[0].merged);
  ChangeOptions anyway;
  anyway.allowDuplicate = true;
  ASSERT_TRUE(c->addModel("coffee", ImageSupply::of({five.images[0]}), anyway).ok());
  const std::vector<FoundMatch> learning = findIn(*c, "scene.pgm");
  std::unique_ptr<Catalogue> again = openFile("views.db", false);
  const std::vector<FoundMatch> reopened = findIn(*again, "scene.pgm");
  ASSERT_EQ(learning.size(), reopened.size());
  ASSERT_GE(learning.size(), 2u);
  for (size_t i = 0; i < learning.size(); ++i) {
    EXPECT_EQ(learning[i].objectID, reopened[i].objectID) << i;
    EXPECT_EQ(learning[i].modelID, reopened[i].modelID) << i;
    EXPECT_TRUE(sameBits(learning[i].probability, reopened[i].probability)) << i;
    EXPECT_TRUE(sameBits(learning[i].error, reopened[i].error)) << i;
    EXPECT_TRUE(sameBits(learning[i].pose.scale, reopened[i].pose.scale)) << i;
  }
}

TEST_F(CatalogueFile, IDsAreNeverGivenTwice) {
  Images four({"coffee.pgm", "cat.pgm", "rocket.pgm", "camera.pgm"});
  ChangeOptions anyway;
  anyway.allowDuplicate = true;
  {
    std::unique_ptr<Catalogue> c = openFile("ids.db");
    ASSERT_TRUE(c->learn(ImageSupply::of({four.images[0], four.images[1], four.images[2]})).ok());
    ASSERT_TRUE(c->forget("#2").ok());
    ASSERT_TRUE(c->addModel("coffee", ImageSupply::of({four.images[0]}), anyway).ok());
    ASSERT_TRUE(c->forgetModel("coffee", "#1").ok());
  }
  std::unique_ptr<Catalogue> c = openFile("ids.db");
  CatalogueResult<std::vector<LearnedObject>> next = c->learn(ImageSupply::of({four.images[3]}));
  ASSERT_TRUE(next.ok()) << next.error.message;
  EXPECT_EQ(3, next.value[0].objectID);
  CatalogueResult<std::vector<AddedModel>> model = c->addModel("coffee", ImageSupply::of({four.images[0]}), anyway);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(2, model.value[0].modelID);
  EXPECT_EQ(CatalogueErrorKind::notFound, c->objectID("#2").error.kind);
}

// A book learned from 1984.png could not be reached: a number always read
// as an ID.
TEST(Catalogue, AReferenceIsANameFirstThenAnIDAndHashMeansAnID) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images three({"camera.pgm", "rocket.pgm", "coffee.pgm"});
  three.images[1].label = "books/1984.png";
  ChangeOptions named;
  named.names = {"camera", "1984", "0"};
  ASSERT_TRUE(c->learn(three.supply(), named).ok());
  EXPECT_EQ(1, c->objectID("1984").value);
  EXPECT_EQ(2, c->objectID("0").value);
  EXPECT_EQ(0, c->objectID("#0").value);
  EXPECT_EQ(1, c->objectID("1").value);
  EXPECT_EQ(CatalogueErrorKind::notFound, c->objectID("#1984").error.kind);
  EXPECT_EQ(CatalogueErrorKind::usage, c->objectID("#x").error.kind);
  EXPECT_EQ(CatalogueErrorKind::usage, c->renameObject("0", "#7").error.kind);
  ASSERT_TRUE(c->renameModel("1984", "#0", "7").ok());
  EXPECT_EQ(0, c->modelID("1984", "7").value);
  EXPECT_EQ(0, c->modelID("1984", "#0").value);

  std::unique_ptr<Catalogue> derived = Catalogue::inMemory();
  ASSERT_TRUE(derived->learn(ImageSupply::of({three.images[1]})).ok());
  EXPECT_EQ("1984", derived->list().value.objects[0].name);
  EXPECT_EQ(0, derived->objectID("1984").value);
}

// A learn over many images kept every image and its scale space in the
// service until the command ended.
TEST(Catalogue, TheServiceHoldsNoTrainingImagesUnlessAskedTheCatalogueKeepsThem) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images three({"camera.pgm", "rocket.pgm", "coffee.pgm"});
  ASSERT_TRUE(c->learn(ImageSupply::of({three.images[0], three.images[1]})).ok());
  EXPECT_EQ(0u, c->serviceTrainingImages());
  EXPECT_EQ(0u, c->list().value.storedImages);
  ChangeOptions keep;
  keep.images = ImageKeeping::keep;
  CatalogueResult<std::vector<LearnedObject>> kept = c->learn(ImageSupply::of({three.images[2]}), keep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(0, kept.value[0].imageID);
  EXPECT_EQ(0u, c->serviceTrainingImages());
  CatalogueListing l = c->list().value;
  EXPECT_TRUE(l.keepsImages);
  EXPECT_EQ(1u, l.storedImages);
  ChangeOptions drop;
  drop.images = ImageKeeping::drop;
  ASSERT_TRUE(c->setParameter("probOfMatch", 0.8, drop).ok());
  l = c->list().value;
  EXPECT_FALSE(l.keepsImages);
  EXPECT_EQ(0u, l.storedImages);
}

// One bad file among fourteen dropped every result.
TEST(Catalogue, FindReportsEachImageItCouldNotRead) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images images({"coffee.pgm", "scene.pgm"});
  ASSERT_TRUE(c->learn(ImageSupply::of({images.images[0]})).ok());
  ImageSupply supply;
  supply.count = 3;
  supply.fetch = [&](size_t i, CatalogueImage& image) {
    if (i == 1) {
      image.label = "broken.png";
      return CatalogueError(CatalogueErrorKind::usage, "cannot read image 'broken.png'");
    }
    image = images.images[1];
    return CatalogueError();
  };
  CatalogueResult<std::vector<ImageMatches>> r = c->find(supply);
  ASSERT_TRUE(r.ok()) << r.error.message;
  ASSERT_EQ(3u, r.value.size());
  EXPECT_FALSE(r.value[0].matches.empty());
  EXPECT_EQ("coffee", r.value[0].matches[0].objectName);
  EXPECT_EQ("broken.png", r.value[1].image);
  EXPECT_TRUE(r.value[1].error.failed());
  EXPECT_EQ(r.value[0].matches.size(), r.value[2].matches.size());
}

// A server shares one catalogue: finds at once, beside a change, each answer
// the one a find alone gives.
TEST_F(CatalogueFile, FindsRunAtOnceBesideAChange) {
  std::unique_ptr<Catalogue> c = openFile("shared.db");
  Images five(kFive);
  ASSERT_TRUE(c->learn(five.supply()).ok());
  const std::vector<SiftMatch> oracle = serviceAnswer("scene.pgm");
  std::vector<std::vector<FoundMatch>> answers(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < answers.size(); ++t)
    threads.emplace_back([&, t]() {
      for (int round = 0; round < 2; ++round) answers[t] = findIn(*c, "scene.pgm");
    });
  threads.emplace_back([&]() {
    for (int round = 0; round < 3; ++round)
      EXPECT_TRUE(c->renameObject("#1", round % 2 ? "cat" : "kitty").ok());
  });
  for (std::thread& t : threads) t.join();
  for (const std::vector<FoundMatch>& found : answers) expectSameAnswer(oracle, found);
}

// An in-memory catalogue's finds took the writer's lock for the whole call,
// so they ran one after another. Each find here waits, inside its image
// supply, for the other to be inside its own: one after another, both would
// wait in vain.
TEST(Catalogue, FindsInMemoryRunAtOnce) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images images({"cat.pgm", "scene.pgm"});
  ASSERT_TRUE(c->learn(ImageSupply::of({images.images[0]})).ok());
  std::mutex m;
  std::condition_variable arrived;
  int inside = 0;
  bool together[2] = {false, false};
  auto find = [&](int t) {
    ImageSupply supply;
    supply.count = 1;
    supply.fetch = [&](size_t, CatalogueImage& out) {
      std::unique_lock<std::mutex> lock(m);
      ++inside;
      arrived.notify_all();
      together[t] = arrived.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; });
      out = images.images[1];
      return CatalogueError();
    };
    CatalogueResult<std::vector<ImageMatches>> r = c->find(supply);
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(1u, r.value[0].answers.size());
  };
  std::thread first(find, 0), second(find, 1);
  first.join();
  second.join();
  EXPECT_TRUE(together[0] && together[1]);
}

// A front end whose user stopped a long call asks for it to be cancelled:
// asked once, after all the work and before the commit.
TEST(Catalogue, ACancelledChangeChangesNothing) {
  std::unique_ptr<Catalogue> c = Catalogue::inMemory();
  Images two({"cat.pgm", "coffee.pgm"});
  int asked = 0;
  ChangeOptions stopped;
  stopped.cancelled = [&asked] { return ++asked > 0; };
  const CatalogueError e = c->learn(two.supply(), stopped).error;
  EXPECT_EQ(CatalogueErrorKind::usage, e.kind);
  EXPECT_EQ("stopped before it was committed; nothing was changed", e.message);
  EXPECT_EQ(1, asked);
  EXPECT_TRUE(c->list().value.objects.empty());
  ChangeOptions goes;
  goes.cancelled = [] { return false; };
  ASSERT_TRUE(c->learn(two.supply(), goes).ok());
  EXPECT_EQ(CatalogueErrorKind::usage, c->renameObject("#0", "x", stopped).error.kind);
  EXPECT_EQ("cat", c->list().value.objects[0].name);
  EXPECT_EQ(2u, findIn(*c, "scene.pgm").size());
}
