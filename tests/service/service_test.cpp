// The service without extraction: a new service, names, match records, the
// candidate conversion and refused calls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "service_helpers.h"
#include "util/testutil.h"

using servicetest::deleteMatches;

namespace {

// The first two arguments run from (0, 0) to (40, 20) for n = 5. The list holds plain pointers;
// the test below passes them to train_addNewObject and does not delete them afterwards.
std::vector<keypoint*> randomKeypoints(int n) {
  std::vector<keypoint*> list;
  for (int i = 0; i < n; ++i) list.push_back(testutil::randomKeypoint(10.0 * i, 5.0 * i, 2.0, 0.1));
  return list;
}

}  // namespace

TEST(ServiceState, NewServiceIsEmpty) {
  SiftTavorin service;
  EXPECT_EQ(-1, service.convertSiftImageIDToIndex(0));
  EXPECT_EQ("", service.getObjectName(0));
  EXPECT_EQ("", service.getModelName(0, 0));
  // This is the name an object has before it is renamed. A new service must not find it, since
  // there is no object to carry it.
  EXPECT_EQ(-1, service.getObjectID("object_unnamed"));
  EXPECT_EQ(-1, service.getModelID(0, "model_unnamed"));
  EXPECT_EQ(0, service.nextImageID);
  EXPECT_EQ(-1, service.testImage.id);
  EXPECT_DOUBLE_EQ(0.9, service.getParameter("probOfMatch"));
  EXPECT_DOUBLE_EQ(16.0, service.getParameter("errorThreshold"));

  // The marker lives on the stack and serves as a sentinel: a refused getter must leave the list
  // exactly as it was, so the same address has to come back.
  keypoint marker(12345);
  std::vector<keypoint*> list = {&marker};
  EXPECT_FALSE(service.trainImage_getKeypoints(0, list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(&marker, list[0]);
  GaussianSpace space = {{{1, 2, 3}}};
  EXPECT_FALSE(service.trainImage_getGaussianSpace(0, space));
  EXPECT_EQ((GaussianSpace{{{1, 2, 3}}}), space);
  ImageBuffer buffer;
  // The width of 7 is another sentinel, for a refused call that must not reset the buffer.
  buffer.width = 7;
  EXPECT_FALSE(service.trainImage_getImageBuffer(0, buffer));
  EXPECT_EQ(7, buffer.width);

  // The test image getters behave differently from the trainImage ones: with no test image they
  // still overwrite their output, so the marker and the width of 7 disappear.
  service.testImage_getKeypoints(list);
  EXPECT_TRUE(list.empty());
  service.testImage_getImageBuffer(buffer);
  EXPECT_EQ(0, buffer.width);
  EXPECT_EQ(0, buffer.height);
  EXPECT_EQ(nullptr, buffer.pixels);
  service.testImage_getGaussianSpace(space);
  EXPECT_TRUE(space.empty());
  // Clearing must also work when there has been no test image, and twice in a row.
  service.clearTestState();
  service.clearTestState();
}

TEST(ServiceState, ParametersPassToTheKnowledgeBase) {
  SiftTavorin service;
  service.setParameter("probOfMatch", 0.5);
  service.setParameter("errorThreshold", 4.0);
  // Reading the value back from the knowledge base shows that the service passes parameters on and
  // does not merely keep a copy of its own.
  EXPECT_DOUBLE_EQ(0.5, service.knowledgeBase.getParameter("probOfMatch"));
  EXPECT_DOUBLE_EQ(4.0, service.getParameter("errorThreshold"));
  // An unknown name reads as 0.0, which a caller cannot tell from a parameter set to 0.
  EXPECT_DOUBLE_EQ(0.0, service.getParameter("no such parameter"));
}

TEST(SiftMatchRecord, StartsDefinedAndPrintsEightLabelledLines) {
  SiftMatch m;
  // A new record refers to no object or model, hence -1, and describes the identity pose: scale 1
  // with no turn and no shift.
  EXPECT_EQ(-1, m.objectID);
  EXPECT_EQ(-1, m.modelID);
  EXPECT_EQ(0.0, m.probOfMatch);
  EXPECT_EQ(0.0, m.error);
  EXPECT_EQ(1.0, m.scale);
  EXPECT_EQ(0.0, m.orientation);
  EXPECT_EQ(0.0, m.columnTranslation);
  EXPECT_EQ(0.0, m.rowTranslation);

  m.objectID = 3;
  m.modelID = 1;
  m.probOfMatch = 0.5;
  m.error = 1.25;
  m.scale = 2;
  m.orientation = -0.5;
  m.columnTranslation = 10;
  m.rowTranslation = 7.5;
  // The values start in column 20, after the longest label with its colon and a space. The second
  // case shows that the prefix is put before each of the eight lines and not just the first.
  struct Case {
    const char* prefix;
    std::string expected;
  } cases[] = {
      {"",
       "objectID:          3\nmodelID:           1\nprobOfMatch:       0.5\n"
       "error:             1.25\nscale:             2\norientation:       -0.5\n"
       "columnTranslation: 10\nrowTranslation:    7.5\n"},
      {"> ",
       "> objectID:          3\n> modelID:           1\n> probOfMatch:       0.5\n"
       "> error:             1.25\n> scale:             2\n> orientation:       -0.5\n"
       "> columnTranslation: 10\n> rowTranslation:    7.5\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    m.print(c.prefix);
    EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout()) << "prefix '" << c.prefix << "'";
  }
}

TEST(SiftMatchRecord, ConvertsCandidateTransforms) {
  SiftTavorin service;
  object owner(4);
  model view(2);
  // The candidate names only its model, so the object ID has to be reached through parentObject.
  // The IDs 4 and 2 differ, which would expose a mix-up of the two.
  view.parentObject = &owner;
  // The pair (a, b) is scale * (cos, sin) of the orientation, so scale is sqrt(a * a + b * b) and
  // orientation is atan2(b, a). For (1, -1) this gives sqrt(2) and -pi/4; (-1, 0) must give +pi,
  // and (0, 0) must give 0 for both and not NaN.
  struct Case {
    double a, b, tx, ty;
    double scale, orientation;
  } cases[] = {
      {1, 0, 5, 7, 1, 0},
      {0, 2, 0, 0, 2, M_PI / 2},
      {1, -1, 0, 0, std::sqrt(2.0), -M_PI / 4},
      {-1, 0, 0, 0, 1, M_PI},
      {0, 0, 3, 4, 0, 0},
      {0.8 * std::cos(0.5), 0.8 * std::sin(0.5), 120, 40, 0.8, 0.5},
  };
  for (const Case& c : cases) {
    KnowledgeBase::modelMatchingInfo candidate;
    candidate.model = &view;
    // The transform is a column of four rows holding a, b, tx and ty. NEWMAT counts rows and
    // columns from 1.
    candidate.transform = new NEWMAT::Matrix(4, 1);
    (*candidate.transform)(1, 1) = c.a;
    (*candidate.transform)(2, 1) = c.b;
    (*candidate.transform)(3, 1) = c.tx;
    (*candidate.transform)(4, 1) = c.ty;
    candidate.error = 1.5;
    candidate.probability = 0.97;
    SiftMatch m;
    service.convertSiftMatchFromModelMatchingInfo(m, candidate);
    const std::string what = "transform (" + std::to_string(c.a) + ", " + std::to_string(c.b) + ")";
    // Scale and orientation are computed and get a small tolerance, whereas the translations,
    // error and probability are passed through and must match exactly.
    EXPECT_NEAR(c.scale, m.scale, 1e-6) << what;
    EXPECT_NEAR(c.orientation, m.orientation, 1e-6) << what;
    EXPECT_EQ(c.tx, m.columnTranslation) << what;
    EXPECT_EQ(c.ty, m.rowTranslation) << what;
    EXPECT_EQ(4, m.objectID);
    EXPECT_EQ(2, m.modelID);
    EXPECT_EQ(1.5, m.error);
    EXPECT_EQ(0.97, m.probOfMatch);
  }
}

TEST(ServiceNames, RenamesKeepNamesUniqueAndStorable) {
  SiftTavorin service;
  std::vector<keypoint*> first = randomKeypoints(5);
  std::vector<keypoint*> second = randomKeypoints(5);
  // The return value is the new object's ID, counted from 0 in order of training.
  ASSERT_EQ(0, service.train_addNewObject(first));
  ASSERT_EQ(1, service.train_addNewObject(second));
  // Two objects with the default name: the first is found.
  ASSERT_EQ(service.getObjectName(0), service.getObjectName(1));
  EXPECT_EQ(0, service.getObjectID(service.getObjectName(1)));

  EXPECT_TRUE(service.setObjectName(0, "red cup"));
  EXPECT_FALSE(service.setObjectName(0, "red cup"));  // taken, by the object itself
  EXPECT_FALSE(service.setObjectName(1, "red cup"));
  EXPECT_EQ("red cup", service.getObjectName(0));
  EXPECT_EQ(0, service.getObjectID("red cup"));
  // There is no object 7, so the name is refused for that reason although it is free.
  EXPECT_FALSE(service.setObjectName(7, "nobody"));

  // Model names are unique only within their object.
  EXPECT_TRUE(service.setModelName(0, 0, "front"));
  EXPECT_TRUE(service.setModelName(1, 0, "front"));
  EXPECT_FALSE(service.setModelName(0, 0, "front"));
  // Object 0 has a single model, so index 5 does not exist; the next call fails because object 9
  // does not.
  EXPECT_FALSE(service.setModelName(0, 5, "side"));
  EXPECT_FALSE(service.setModelName(9, 0, "side"));
  EXPECT_EQ("front", service.getModelName(1, 0));
  EXPECT_EQ(0, service.getModelID(1, "front"));
  EXPECT_EQ(-1, service.getModelID(1, "back"));

  // Names a database file could not hold are refused.
  const std::string longest(2047, 'n');
  // A line break is refused anywhere in the name, even at its end. The last entry is one byte over
  // the limit: 2048 bytes are refused, while the 2047 of longest are accepted below.
  const std::string refused[] = {"two\nlines", "carriage\rreturn", "end\n", std::string(2048, 'n')};
  for (const std::string& name : refused) {
    EXPECT_FALSE(service.setObjectName(1, name)) << name.size() << " bytes";
    EXPECT_FALSE(service.setModelName(1, 0, name)) << name.size() << " bytes";
  }
  // The default name is still there, so the refused calls left the object's name alone.
  EXPECT_EQ("object_unnamed", service.getObjectName(1));
  EXPECT_TRUE(service.setObjectName(1, longest));
  EXPECT_TRUE(service.setModelName(1, 0, longest));
  EXPECT_EQ(longest, service.getObjectName(1));
}

TEST(ServiceRefusals, MissingObjectsAndEmptyImagesStoreNothing) {
  SiftTavorin service;
  // These pixels are on the stack, so nothing may pass them to free.
  unsigned char pixels[4] = {1, 2, 3, 4};
  ImageBuffer good;
  good.width = 2;
  good.height = 2;
  good.pixels = pixels;
  ImageBuffer noPixels;
  noPixels.width = 2;
  noPixels.height = 2;
  // Copying an ImageBuffer here copies the pixel pointer, so these two share the valid pixels.
  // Each of the three bad images thus has a single defect: null pixels, zero width or negative
  // height.
  ImageBuffer zeroWide = good;
  zeroWide.width = 0;
  ImageBuffer negative = good;
  negative.height = -3;

  for (const ImageBuffer& image : {noPixels, zeroWide, negative}) {
    // 77 is a sentinel: a refused call must not write to its image ID output.
    unsigned id = 77;
    SiftMatch match;
    match.objectID = 42;
    EXPECT_EQ(-1, service.train_addNewObject(image, id));
    EXPECT_EQ(-1, service.train_removeObject(image, id, 0));
    EXPECT_EQ(-1, service.train_addNewObject(image));
    EXPECT_EQ(-1, service.train_removeObject(image, 0));
    EXPECT_EQ(77u, id);
    std::vector<SiftMatch*> matches;
    service.findAllObjectsInImage(image, matches);
    EXPECT_TRUE(matches.empty());
  }
  // No object 5: nothing stored, the ID untouched.
  unsigned id = 77;
  SiftMatch match;
  // The record is an output too, and 42 shows that the refused calls below leave it alone.
  match.objectID = 42;
  EXPECT_EQ(-1, service.train_addNewModel(5, good, id));
  EXPECT_EQ(-1, service.train_removeModel(5, good, id, 0));
  EXPECT_EQ(-1, service.train_addToObject(5, good, id, match));
  EXPECT_EQ(-1, service.train_removefromObject(5, good, id, match));
  EXPECT_EQ(-1, service.train_addToObject(5, good));
  EXPECT_EQ(77u, id);
  EXPECT_EQ(42, match.objectID);
  std::vector<SiftMatch*> matches;
  service.findObjectInImage(5, good, matches);
  EXPECT_TRUE(matches.empty());
  // The image itself is valid, so this shows that a search for a missing object does not make it
  // the test image.
  EXPECT_EQ(nullptr, service.testImage.buffer.pixels);

  // Files that are not 8-bit plain PGMs: the image class says why, the
  // service stores nothing.
  const std::string dir = testutil::makeTempDir();
  const std::string binary = dir + "/binary.pgm";
  const std::string deep = dir + "/deep.pgm";
  // P5 marks the binary form of PGM. The four pixel bytes avoid zero, because appending a C string
  // would stop there.
  servicetest::writeFile(binary, std::string("P5\n2 2\n255\n") + "\x01\x02\x03\x04");
  // This one is plain text, P2, but its maximum of 65535 needs 16 bits per pixel.
  servicetest::writeFile(deep, "P2\n2 2\n65535\n1 2 3 4\n");
  // The third path is not created, so it covers a file that cannot be opened.
  for (const std::string& file : {binary, deep, dir + "/missing.pgm"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, service.train_addNewObject(file, id)) << file;
    EXPECT_EQ(-1, service.train_removeObject(file, id, 0)) << file;
    EXPECT_EQ(-1, service.train_addNewObject(file)) << file;
    service.findAllObjectsInImage(file, matches);
    service.findObjectInImage(0, file, matches);
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(77u, id);
    EXPECT_TRUE(matches.empty());
  }
  EXPECT_TRUE(service.imageDatabase.empty());
  // The counter is still 0 after the refused calls, so a failed training uses up no image ID.
  EXPECT_EQ(0, service.nextImageID);
  EXPECT_TRUE(service.knowledgeBase.objects.empty());
  // The files go first, because std::remove can delete a directory only when it is empty.
  std::remove(binary.c_str());
  std::remove(deep.c_str());
  std::remove(dir.c_str());
}
