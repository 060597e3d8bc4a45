// The reason of a failed call: every refusal leaves a message naming what was
// refused in lastError, a call that succeeds empties it, and database files
// that do not read name the line where they went wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "records/object.h"
#include "service/SiftTavorin.h"
#include "service_helpers.h"
#include "util/testutil.h"

using namespace servicetest;

namespace {

// A service with object 0 (keypoints handed in, no image) and object 1 (a
// 4 x 3 image, stored as image 0; too small to yield keypoints).
class ServiceErrors : public ::testing::Test {
protected:
  // Asserts each returned ID, because the tests write object IDs 0 and 1 and image ID 0 into their
  // expected messages.
  void SetUp() override {
    dir_ = testutil::makeTempDir();
    std::vector<keypoint*> keys;
    for (int i = 0; i < 5; ++i) keys.push_back(testutil::randomKeypoint(10.0 * i, 5.0 * i, 2.0, 0.1));
    ASSERT_EQ(0, service_.train_addNewObject(keys));
    // Gives the values 0, 20, 40 up to 220, all of which fit into a byte.
    for (int i = 0; i < 12; ++i) pixels_[i] = static_cast<unsigned char>(20 * i);
    tiny_.width = 4;
    tiny_.height = 3;
    // Points at the fixture's own array, which lasts as long as the fixture does, so there is
    // nothing to free.
    tiny_.pixels = pixels_;
    // Starts at a value the call should not return, so the 0 checked below must have been written
    // by the training call.
    unsigned imageID = 99;
    ASSERT_EQ(1, service_.train_addNewObject(tiny_, imageID));
    ASSERT_EQ(0u, imageID);
    tinyFile_ = dir_ + "/tiny.pgm";
    // The same twelve pixels as tiny_, as a plain PGM file, so that the calls taking a file and
    // those taking an image work on equal input.
    writeFile(tinyFile_, "P2\n4 3\n255\n0 20 40 60\n80 100 120 140\n160 180 200 220\n");
  }
  // Deletes recursively, whatever a test left there. The service still exists at this point, as
  // the fixture is destroyed only after TearDown.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string tinyFile_;
  unsigned char pixels_[12];
  ImageBuffer tiny_;
  SiftTavorin service_;
};

// One table row: a call that must be refused and the text its message must contain. The call
// reports failure in its own way, by -1, false, an empty name or no matches, and the lambda turns
// that into a bool.
struct Refusal {
  const char* what;
  // Runs the call; true when its result says it failed.
  std::function<bool(SiftTavorin&)> call;
  std::string reason;  // a part of the message
};

// Runs a table of refused calls against one service. None of them may change it, so the later rows
// and the final counts can rely on the state SetUp built.
TEST_F(ServiceErrors, EveryRefusalSaysWhy) {
  // Has a valid size but no pixels set, so the refusal has to be about the pixels and not the
  // dimensions.
  ImageBuffer noPixels;
  noPixels.width = 2;
  noPixels.height = 2;
  // Keeps the height of 3, which is why the message is expected to say 0 x 3.
  ImageBuffer zeroWide = tiny_;
  zeroWide.width = 0;
  const std::string missing = dir_ + "/missing.pgm";
  const std::string binary = dir_ + "/binary.pgm";
  writeFile(binary, std::string("P5\n2 2\n255\n") + "\x01\x02\x03\x04");
  // An object that exists in memory but was not added to the knowledge base, to show that a target
  // must be one the store holds.
  object stranger(7);
  std::vector<keypoint*> none;
  const ImageBuffer tiny = tiny_;
  const std::string tinyFile = tinyFile_;
  ASSERT_TRUE(service_.setObjectName(1, "mug"));
  const std::string takenName = "mug";
  unsigned id = 0;
  SiftMatch match;
  std::vector<SiftMatch*> matches;
  // The recognition rows judge failure by the match list staying empty. All rows share that list,
  // so a match added by one would fail those after it.
  auto noMatches = [&] { return matches.empty(); };

  // The lambdas capture the locals above by reference, so those must stay alive and unchanged
  // until the loop has run.
  const Refusal refusals[] = {
      {"a missing object, image form", [&](SiftTavorin& s) { return s.train_addNewModel(5, tiny, id) == -1; },
       "no object has ID 5"},
      {"a missing object, file form", [&](SiftTavorin& s) { return s.train_addToObject(5, tinyFile) == -1; },
       "no object has ID 5"},
      {"a missing object, removal", [&](SiftTavorin& s) { return s.train_removeModel(7, tiny, 0) == -1; },
       "no object has ID 7"},
      {"a missing object, unlearning", [&](SiftTavorin& s) { return s.train_removefromObject(7, tiny) == -1; },
       "no object has ID 7"},
      {"an image without pixels", [&](SiftTavorin& s) { return s.train_addNewObject(noPixels) == -1; },
       "the image holds no pixels"},
      {"an image 0 pixels wide", [&](SiftTavorin& s) { return s.train_removeObject(zeroWide, 0) == -1; },
       "the image is 0 x 3 pixels"},
      {"a target the store does not hold",
       [&](SiftTavorin& s) { return s.train_addNewModel(0, none, &stranger) == -1; },
       "the target object is not one the knowledge base holds"},
      {"no target", [&](SiftTavorin& s) { return s.train_addToObject(0, none, nullptr, match) == -1; },
       "no target object given"},
      {"a missing file", [&](SiftTavorin& s) { return s.train_addNewObject(missing, id) == -1; },
       "cannot read the image file '" + missing + "': No such file or directory"},
      {"a binary PGM", [&](SiftTavorin& s) { return s.train_removeObject(binary, 0) == -1; },
       "cannot read the image file '" + binary + "': it is not a plain (P2) PGM image"},
      {"recognition of a missing object",
       [&](SiftTavorin& s) { s.findObjectInImage(5, tiny, matches); return noMatches(); },
       "no object has ID 5"},
      {"recognition of a missing file",
       [&](SiftTavorin& s) { s.findAllObjectsInImage(missing, matches); return noMatches(); },
       "cannot read the image file '" + missing + "'"},
      {"recognition of an image without pixels",
       [&](SiftTavorin& s) { s.findInImage(noPixels, matches, false, -1); return noMatches(); },
       "the image holds no pixels"},
      {"the name of a missing object", [&](SiftTavorin& s) { return s.getObjectName(7).empty(); },
       "no object has ID 7"},
      {"the name of a missing model", [&](SiftTavorin& s) { return s.getModelName(0, 5).empty(); },
       "object 0 has no model with ID 5"},
      {"a name no object carries", [&](SiftTavorin& s) { return s.getObjectID("nobody") == -1; },
       "no object is named 'nobody'"},
      {"a name no model carries", [&](SiftTavorin& s) { return s.getModelID(0, "back") == -1; },
       "object 0 has no model named 'back'"},
      {"a taken object name", [&](SiftTavorin& s) { return !s.setObjectName(0, takenName); },
       "the name '" + takenName + "' is taken by object 1"},
      {"a taken model name",
       [&](SiftTavorin& s) { return !s.setModelName(1, 0, s.knowledgeBase.objects[1]->models[0]->name); },
       "is taken by model 0 of object 1"},
      {"a name with a line end", [&](SiftTavorin& s) { return !s.setModelName(0, 0, "two\nlines"); },
       "a name cannot hold a line end"},
      {"a name too long to store", [&](SiftTavorin& s) { return !s.setObjectName(0, std::string(2048, 'n')); },
       "a name of 2048 bytes is longer than the 2047 a database file holds"},
      {"renaming a missing model", [&](SiftTavorin& s) { return !s.setModelName(0, 3, "side"); },
       "object 0 has no model with ID 3"},
      {"a missing stored image", [&](SiftTavorin& s) {
         // Local to the row, as the lookup fails and there is no buffer to keep.
         ImageBuffer out;
         return !s.trainImage_getImageBuffer(9, out);
       }, "no stored image has ID 9"},
      {"keypoints of a missing image", [&](SiftTavorin& s) { return !s.trainImage_getKeypoints(9, none); },
       "no stored image has ID 9"},
      {"the position of a missing image", [&](SiftTavorin& s) { return s.convertSiftImageIDToIndex(4) == -1; },
       "no stored image has ID 4"},
      {"a parameter without a name", [&](SiftTavorin& s) { s.setParameter(nullptr, 1.0); return true; },
       "no parameter name given"},
  };
  for (const Refusal& r : refusals) {
    // Leaves the message for object 99, which contains none of the reasons in the table. A call
    // that failed without setting its own message would therefore be noticed.
    service_.getObjectName(99);  // an earlier failure, which the call's own must replace
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.call(service_)) << r.what;
    testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, service_.lastError().find(r.reason))
        << r.what << ": \"" << service_.lastError() << "\"";
    // The message must stay a single line, even for rows whose input contains a line end, such as
    // the name "two\nlines".
    EXPECT_EQ(std::string::npos, service_.lastError().find('\n')) << r.what;
  }
  EXPECT_EQ(1u, service_.imageDatabase.size()) << "no refusal stored an image";
  EXPECT_EQ(2u, service_.knowledgeBase.objects.size());
  deleteMatches(matches);
}

// Separates two kinds of call: those that can fail reset the message when they succeed, while
// testImage_getKeypoints and clearTestState leave an earlier failure readable.
TEST_F(ServiceErrors, ASucceedingCallEmptiesItAndCallsThatCannotFailKeepIt) {
  EXPECT_EQ("", service_.lastError()) << "the training in SetUp succeeded";
  // Object 3 does not exist. The empty name is the refusal, and it provides the message that the
  // next calls have to keep.
  EXPECT_EQ("", service_.getObjectName(3));
  const std::string failure = service_.lastError();
  ASSERT_FALSE(failure.empty());
  std::vector<keypoint*> keys;
  service_.testImage_getKeypoints(keys);
  service_.clearTestState();
  EXPECT_EQ(failure, service_.lastError());

  // The rows run in order and build on each other: the name lookup expects the "cup" set by the
  // rename, and the load reads the file written by the save before it.
  struct Success {
    const char* what;
    std::function<bool(SiftTavorin&)> call;
  } successes[] = {
      {"a rename", [](SiftTavorin& s) { return s.setObjectName(0, "cup"); }},
      {"a name", [](SiftTavorin& s) { return s.getObjectName(0) == "cup"; }},
      {"an image form", [&](SiftTavorin& s) { return s.train_addNewModel(1, tiny_) >= 0; }},
      {"a file form", [&](SiftTavorin& s) { return s.train_addNewObject(tinyFile_) >= 0; }},
      {"a recognition finding nothing", [&](SiftTavorin& s) {
         // The tiny image yields no keypoints, so an empty list is a proper result here. Only the
         // empty lastError tells it apart from a refused search.
         std::vector<SiftMatch*> matches;
         s.findAllObjectsInImage(tinyFile_, matches);
         return matches.empty();
       }},
      {"a save", [&](SiftTavorin& s) { return s.saveToFile((dir_ + "/ok.db").c_str(), true); }},
      {"a load", [&](SiftTavorin& s) { return s.loadFile((dir_ + "/ok.db").c_str()); }},
  };
  for (const Success& c : successes) {
    // Plants a failure before each row, so that an empty message afterwards is the work of the
    // call under test.
    service_.getObjectName(99);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.call(service_)) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("", service_.lastError()) << c.what;
  }
}

TEST_F(ServiceErrors, FilesThatDoNotReadOrWriteNameTheFileTheLineAndTheReason) {
  const std::string good = dir_ + "/good.db";
  ASSERT_TRUE(service_.saveToFile(good.c_str(), true));
  const std::string text = readFile(good);
  // Lines: 1 flag, 2 next image ID, 3 image count, 4 image ID, 5 size, 6 pixels.
  ASSERT_EQ(0u, text.find("1\n1\n1\n0\n4 3\n0 20 40 "));
  // The first match is the pixel line itself, at offset 12, because no earlier header line
  // contains this text.
  const size_t pixels = text.find("0 20 40 ");
  const size_t kbParams = text.find("\n2\nprobOfMatch\n");
  ASSERT_NE(std::string::npos, kbParams);
  // kbParams is the newline that ends the keypoint counter line. Searching backwards from just
  // before it finds the previous newline, and one further on the counter line begins.
  const size_t counterLineStart = text.rfind('\n', kbParams - 1) + 1;
  const int kbLine = 1 + static_cast<int>(std::count(text.begin(), text.begin() + counterLineStart, '\n'));
  struct Case {
    const char* what;
    std::string content;
    std::string reason;
  } cases[] = {
      {"a flag that is no number", "x" + text.substr(1), "line 1: 'x' is not a valid image flag"},
      {"an image count that is no number", text.substr(0, 4) + "two" + text.substr(5),
       "line 3: 'two' is not a valid image count"},
      {"a pixel that is no number", text.substr(0, pixels) + "z" + text.substr(pixels + 1),
       "line 6: 'z' is not a valid pixel value"},
      {"a file that ends in the pixels", text.substr(0, pixels + 24), "line 6: the file ends before pixel value"},
      {"a damaged knowledge-base section", text.substr(0, kbParams + 1) + "x" + text.substr(kbParams + 2),
       "its knowledge-base section (from line " + std::to_string(kbLine) +
           ") does not read: line 2 of the section: the number of parameters is not a whole number: \"x\""},
  };
  const std::string bad = dir_ + "/bad.db";
  for (const Case& c : cases) {
    writeFile(bad, c.content);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service_.loadFile(bad.c_str())) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const std::string expected = "cannot load the database '" + bad + "': " + c.reason;
    // Position 0 means the message must begin with the expected text but may go on after it, as
    // with the pixel index that the truncated file's message adds.
    EXPECT_EQ(0u, service_.lastError().find(expected)) << c.what << ": " << service_.lastError();
    // What standard error shows is the same message.
    EXPECT_NE(std::string::npos, err.find("siftTavorin: " + service_.lastError() + "\n")) << c.what << ": " << err;
  }

  const std::string unwritable = dir_ + "/no-such-dir/x.db";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service_.saveToFile(unwritable.c_str(), true));
  const std::string err = testing::internal::GetCapturedStderr();
  // Checked in full, including the system's own text for a missing directory, because nothing in
  // this message varies except the path.
  EXPECT_EQ("cannot save the database to '" + unwritable +
                "': cannot create a file beside it: No such file or directory",
            service_.lastError());
  EXPECT_EQ("siftTavorin: " + service_.lastError() + "\n", err);
  // A null name has no file to mention, so it gets a message of its own, without a quoted path.
  EXPECT_FALSE(service_.loadFile(nullptr));
  EXPECT_EQ("cannot load a database: no file name given", service_.lastError());
}

}  // namespace
