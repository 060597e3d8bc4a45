// Answers on real and composed scenes: graf1 -> graf3 against its ground
// truth, a self-similar object, two models and two instances of one object,
// and a JPEG whose EXIF orientation turns it upright.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/Answer.h"
#include "service/SiftTavorin.h"
#include "tavorin-images.h"
#include "util/testutil.h"

using testutil::GreyPixels;

namespace {

ImageBuffer bufferOf(GreyPixels& image) {
  ImageBuffer b;
  b.width = image.width;
  b.height = image.height;
  b.pixels = image.pixels.data();
  return b;
}

GreyPixels readFixture(const std::string& name) {
  tavorin_tool::GreyImage image;
  std::string error;
  EXPECT_TRUE(tavorin_tool::readGreyImage(testutil::fixturePath(name), image, error)) << error;
  GreyPixels out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.swap(image.pixels);
  return out;
}

// A service that has learned the given images, each as a new object, and
// knows their sizes.
struct Learned {
  SiftTavorin service;
  ModelImageSizes sizes;

  int learn(GreyPixels& image) {
    const int id = service.train_addNewObject(bufferOf(image));
    EXPECT_GE(id, 0);
    sizes[{id, 0}] = ImageSize{image.width, image.height};
    return id;
  }
  std::vector<Answer> answers(GreyPixels& scene) {
    std::vector<Answer> found;
    std::string error;
    EXPECT_TRUE(findAnswers(service, bufferOf(scene), false, -1, sizes, found, error)) << error;
    return found;
  }
};

void mapPoint(const double h[9], double x, double y, double* u, double* v) {
  const double w = h[6] * x + h[7] * y + h[8];
  *u = (h[0] * x + h[1] * y + h[2]) / w;
  *v = (h[3] * x + h[4] * y + h[5]) / w;
}

// Mean distance of the answer's corners from where the true homography puts
// the answer's model box.
double meanCornerError(const Answer& a, const double truth[9]) {
  const double* b = a.modelBox;
  const double xs[4] = {b[0], b[2], b[2], b[0]}, ys[4] = {b[1], b[1], b[3], b[3]};
  double sum = 0;
  for (int c = 0; c < 4; ++c) {
    double u, v;
    mapPoint(truth, xs[c], ys[c], &u, &v);
    sum += std::hypot(a.corners[2 * c] - u, a.corners[2 * c + 1] - v);
  }
  return sum / 4;
}

// The same for the corners of the answer's similarity.
double similarityCornerError(const Answer& a, const double truth[9]) {
  Answer s = a;
  double h[9];
  testutil::similarityMatrix(a.scale, a.orientation, a.columnTranslation, a.rowTranslation, h);
  const double* b = a.modelBox;
  const double xs[4] = {b[0], b[2], b[2], b[0]}, ys[4] = {b[1], b[1], b[3], b[3]};
  for (int c = 0; c < 4; ++c) mapPoint(h, xs[c], ys[c], &s.corners[2 * c], &s.corners[2 * c + 1]);
  return meanCornerError(s, truth);
}

// The nine numbers of an OpenCV XML matrix file's <data> element.
bool readXmlMatrix(const std::string& path, double h[9]) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t at = all.find("<data>");
  if (at == std::string::npos) return false;
  std::istringstream numbers(all.substr(at + 6));
  for (int i = 0; i < 9; ++i)
    if (!(numbers >> h[i])) return false;
  return true;
}

TEST(AnswerScenes, GraffitiOutlineLiesWithinThreePixelsOfTheGroundTruth) {
  double truth[9];
  ASSERT_TRUE(readXmlMatrix(testutil::fixturePath("H1to3p.xml"), truth));
  GreyPixels graf1 = readFixture("graf1.png"), graf3 = readFixture("graf3.png");
  Learned l;
  // The homography's perspective terms and the probability below sit near
  // their limits on this pair; they hold for the exact path's keypoints.
  l.service.extractor.setExactArithmetic(true);
  l.learn(graf1);
  // With graf1 alone every model keypoint is 1/64 likely by accident, and the
  // similarity's 70-odd inliers among some 5000 keypoints score 0.04.
  l.service.setParameter("probOfMatch", 0.0);
  const std::vector<Answer> answers = l.answers(graf3);
  ASSERT_EQ(1u, answers.size());
  const Answer& a = answers[0];
  EXPECT_EQ(Answer::homographyOutline, a.outline);
  EXPECT_EQ(800, a.imageWidth);
  EXPECT_EQ(640, a.imageHeight);
  EXPECT_LT(meanCornerError(a, truth), 3.0);
  EXPECT_EQ(1.0, a.homography[8]);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(truth[i], a.homography[i], 0.05 * std::fabs(truth[i]) + 1e-5) << i;
  EXPECT_GT(similarityCornerError(a, truth), 50.0) << "a similarity cannot follow this view";
  EXPECT_GT(a.support, 3 * a.inliers);
  EXPECT_GT(a.score, 50);
  EXPECT_LT(a.probability, 0.5) << "the score separates where the probability does not";
}

// Six copies of a crop of the cat, each turned its own way, on a light
// card table: a self-similar object.
GreyPixels cardTable() {
  const GreyPixels cat = testutil::sampleImage("cat.pgm");
  GreyPixels card = testutil::flatImage(70, 90, 0);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 70; ++x)
      card.pixels[static_cast<size_t>(y) * 70 + x] =
          cat.pixels[static_cast<size_t>(y + 60) * cat.width + x + 80];
  GreyPixels table = testutil::flatImage(320, 240, 235);
  const double turns[6] = {0.32, -0.41, 0.12, 0.55, -0.2, 0.05};
  for (int k = 0; k < 6; ++k) {
    double place[9];
    const double a = turns[k], cx = 55 + (k % 3) * 105, cy = 60 + (k / 3) * 120;
    // Centre the card on (cx, cy), turned by a.
    testutil::similarityMatrix(1, a, cx - (35 * std::cos(a) - 45 * std::sin(a)),
                               cy - (35 * std::sin(a) + 45 * std::cos(a)), place);
    testutil::warpInto(card, place, table);
  }
  return table;
}

TEST(AnswerScenes, SelfSimilarObjectIsAnsweredAtItsTruePoseFirst) {
  GreyPixels table = cardTable();
  GreyPixels scene = testutil::sampleImage("gravel.pgm");
  double truth[9];
  testutil::similarityMatrix(1.0, 0.3, 200, 100, truth);
  testutil::warpInto(table, truth, scene);
  Learned l;
  l.learn(table);

  // The fault: fit error alone ranks a small, tight card-to-card pose first.
  std::vector<SiftMatch*> matches;
  l.service.findAllObjectsInImage(bufferOf(scene), matches);
  ASSERT_GE(matches.size(), 2u);
  const double offBy = std::hypot(matches[0]->columnTranslation - 200, matches[0]->rowTranslation - 100);
  EXPECT_GT(offBy, 20) << "the fixture no longer shows the fault";
  for (SiftMatch* m : matches) delete m;

  const std::vector<Answer> answers = l.answers(scene);
  ASSERT_FALSE(answers.empty());
  const Answer& first = answers[0];
  EXPECT_NEAR(0.3, first.orientation, 0.01);
  EXPECT_NEAR(200, first.columnTranslation, 2);
  EXPECT_NEAR(100, first.rowTranslation, 2);
  EXPECT_LT(meanCornerError(first, truth), 2.0);
  EXPECT_GE(first.merged, 1) << "card-to-card poses over the table merge into it";
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_LT(answers[i].support, first.support / 3) << i;
    EXPECT_LT(answers[i].score, first.score / 3) << i;
  }
}

TEST(AnswerScenes, OneAnswerPerObjectInstance) {
  Learned l;
  GreyPixels coffee = testutil::sampleImage("coffee.pgm");
  GreyPixels cat = testutil::sampleImage("cat.pgm");
  const int coffeeID = l.learn(coffee);
  const int catID = l.learn(cat);
  // A second model of the coffee: turned a quarter and shrunk, on a canvas.
  GreyPixels turned = testutil::flatImage(260, 290, 128);
  double turn[9];
  testutil::similarityMatrix(0.85, M_PI / 2, 250, 10, turn);
  testutil::warpInto(coffee, turn, turned);
  unsigned imageID = 0;
  ASSERT_EQ(1, l.service.train_addNewModel(coffeeID, bufferOf(turned), imageID));
  l.sizes[{coffeeID, 1}] = ImageSize{turned.width, turned.height};

  // scene.pgm holds one coffee and one cat; both coffee models match it.
  GreyPixels scene = testutil::sampleImage("scene.pgm");
  std::vector<SiftMatch*> matches;
  l.service.findAllObjectsInImage(bufferOf(scene), matches);
  int coffeeMatches = 0;
  for (SiftMatch* m : matches) {
    coffeeMatches += m->objectID == coffeeID;
    delete m;
  }
  ASSERT_GE(coffeeMatches, 2) << "both models must match for the case to mean anything";
  std::vector<Answer> answers = l.answers(scene);
  int coffees = 0, cats = 0;
  for (const Answer& a : answers) {
    coffees += a.objectID == coffeeID;
    cats += a.objectID == catID;
    if (a.objectID == coffeeID) {
      EXPECT_GE(a.merged, coffeeMatches - 1);
    }
  }
  EXPECT_EQ(1, coffees);
  EXPECT_EQ(1, cats);

  // Two coffees side by side on gravel: two answers, one at each.
  GreyPixels two = testutil::sampleImage("gravel.pgm");
  double left[9], right[9];
  testutil::similarityMatrix(0.75, 0.2, 60, 50, left);
  testutil::similarityMatrix(0.75, -0.4, 360, 230, right);
  testutil::warpInto(coffee, left, two);
  testutil::warpInto(coffee, right, two);
  answers = l.answers(two);
  std::vector<const Answer*> found;
  for (const Answer& a : answers)
    if (a.objectID == coffeeID) found.push_back(&a);
  ASSERT_EQ(2u, found.size());
  const double* truths[2] = {left, right};
  for (const double* truth : truths) {
    // The coffee's centre, through the answer's model frame (model 1 holds
    // it turned), lands where the scene put it.
    double cx, cy, best = 1e9;
    mapPoint(truth, coffee.width / 2.0, coffee.height / 2.0, &cx, &cy);
    for (const Answer* a : found) {
      double mx = coffee.width / 2.0, my = coffee.height / 2.0, ax, ay;
      if (a->modelID == 1) mapPoint(turn, coffee.width / 2.0, coffee.height / 2.0, &mx, &my);
      mapPoint(a->homography, mx, my, &ax, &ay);
      best = std::min(best, std::hypot(ax - cx, ay - cy));
    }
    EXPECT_LT(best, 2.0);
  }
}

TEST(AnswerScenes, AnswersCarryRecognitionsResultsUnchanged) {
  Learned l;
  GreyPixels coffee = testutil::sampleImage("coffee.pgm");
  GreyPixels cat = testutil::sampleImage("cat.pgm");
  l.learn(coffee);
  l.learn(cat);
  GreyPixels scene = testutil::sampleImage("scene.pgm");
  std::vector<SiftMatch*> before, after;
  l.service.findAllObjectsInImage(bufferOf(scene), before);
  const std::vector<Answer> answers = l.answers(scene);
  l.service.findAllObjectsInImage(bufferOf(scene), after);
  ASSERT_EQ(2u, before.size());
  ASSERT_EQ(before.size(), after.size());
  ASSERT_EQ(before.size(), answers.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const SiftMatch& m = *before[i];
    EXPECT_EQ(0, std::memcmp(&m, after[i], sizeof m)) << "recognition is the same after answers";
    const Answer* a = nullptr;
    for (const Answer& x : answers)
      if (x.objectID == m.objectID && x.modelID == m.modelID) a = &x;
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(m.probOfMatch, a->probability);
    EXPECT_EQ(m.error, a->error);
    EXPECT_EQ(m.scale, a->scale);
    EXPECT_EQ(m.orientation, a->orientation);
    EXPECT_EQ(m.columnTranslation, a->columnTranslation);
    EXPECT_EQ(m.rowTranslation, a->rowTranslation);
    EXPECT_EQ(l.service.getObjectName(m.objectID), a->objectName);
  }
  for (SiftMatch* m : before) delete m;
  for (SiftMatch* m : after) delete m;
}

TEST(AnswerScenes, ExifTurnedJpegGivesTheUprightAnswer) {
  Learned l;
  GreyPixels coffee = testutil::sampleImage("coffee.pgm");
  GreyPixels cat = testutil::sampleImage("cat.pgm");
  l.learn(coffee);
  l.learn(cat);
  const GreyPixels up = testutil::sampleImage("scene.pgm");
  // Orientation 8 asks a viewer to turn the stored pixels a quarter
  // anticlockwise: a camera held that way stores the scene turned clockwise.
  tavorin_tool::GreyImage upright, stored;
  upright.width = up.width;
  upright.height = up.height;
  upright.pixels = up.pixels;
  stored.width = up.height;
  stored.height = up.width;
  stored.pixels.resize(up.pixels.size());
  for (int y = 0; y < stored.height; ++y)
    for (int x = 0; x < stored.width; ++x)
      stored.pixels[static_cast<size_t>(y) * stored.width + x] =
          up.pixels[static_cast<size_t>(up.height - 1 - x) * up.width + y];
  const std::string dir = testutil::makeTempDir();
  std::string error;
  ASSERT_TRUE(tavorin_tool::writeJpeg(dir + "/upright.jpg", upright, 95, error)) << error;
  ASSERT_TRUE(tavorin_tool::writeJpeg(dir + "/turned.jpg", stored, 95, error, 8)) << error;

  std::vector<Answer> results[2];
  const char* names[2] = {"/upright.jpg", "/turned.jpg"};
  for (int i = 0; i < 2; ++i) {
    tavorin_tool::GreyImage decoded;
    ASSERT_TRUE(tavorin_tool::readGreyImage(dir + names[i], decoded, error)) << error;
    GreyPixels scene;
    scene.width = decoded.width;
    scene.height = decoded.height;
    scene.pixels.swap(decoded.pixels);
    results[i] = l.answers(scene);
  }
  std::remove((dir + names[0]).c_str());
  std::remove((dir + names[1]).c_str());
  std::remove(dir.c_str());
  ASSERT_EQ(2u, results[0].size());
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t k = 0; k < results[0].size(); ++k) {
    const Answer& a = results[0][k];
    const Answer& b = results[1][k];
    EXPECT_EQ(a.objectID, b.objectID);
    EXPECT_NEAR(a.orientation, b.orientation, 0.02);
    for (int c = 0; c < 8; ++c) EXPECT_NEAR(a.corners[c], b.corners[c], 2.0) << k << " " << c;
  }
}

}  // namespace
