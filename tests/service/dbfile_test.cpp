// Database files: round trips, files without images, malformed files and
// failed saves.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "service/SiftTavorin.h"
#include "service_helpers.h"
#include "util/testutil.h"

using namespace servicetest;

namespace {

// Returns the entry names in sorted order, because readdir promises no order and the tests compare
// the result with literal lists. A directory that cannot be opened gives the same empty list as an
// empty one.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Goes one level deep only: std::remove cannot delete a subdirectory that still has entries, and
// rmdir would then fail unnoticed. The tests here put just files, a link and a pipe into their
// directories; a link is removed itself, not the file it names.
void removeTree(const std::string& dir) {
  for (const std::string& name : listDir(dir)) std::remove((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

// Everything a load may replace, captured for comparison.
struct Snapshot {
  // The pointer lists are compared by address, so a service that dropped its images and rebuilt
  // equal ones would normally count as changed. IDs and pixels are copied by value next to them,
  // which also catches a change made inside an object that stayed where it was.
  std::vector<SIFTImage*> images;
  std::vector<int> imageIDs;
  std::vector<std::string> pixels;
  std::vector<std::vector<keypoint*>> imageKeypoints;
  std::vector<keypoint*> stored;
  std::vector<object*> objects;
  int nextImageID = 0;
  // The two counters come from variables outside the service, keypointID and keygroupID, which a
  // load can move as well. A refused file must leave them alone too.
  int keypointCounter = 0;
  int keygroupCounter = 0;
  // Only the address of the test image's pixels is kept, so this detects the buffer being released
  // or swapped, not an edit of its bytes.
  unsigned char* testPixels = nullptr;
  std::vector<keypoint*> testKeypoints;
  double probOfMatch = 0;

  explicit Snapshot(SiftTavorin& s)
      : images(s.imageDatabase), stored(s.knowledgeBase.keypoints), objects(s.knowledgeBase.objects),
        nextImageID(s.nextImageID), keypointCounter(keypointID), keygroupCounter(keygroupID),
        testPixels(s.testImage.buffer.pixels), testKeypoints(s.testImage.keypoints),
        probOfMatch(s.getParameter("probOfMatch")) {
    for (SIFTImage* image : s.imageDatabase) {
      imageIDs.push_back(image->id);
      // The explicit length keeps zero-valued pixels, which would otherwise end the string. Width
      // is widened to size_t before the multiplication, so the product is not computed in int.
      pixels.emplace_back(reinterpret_cast<char*>(image->buffer.pixels),
                          static_cast<size_t>(image->buffer.width) * image->buffer.height);
      imageKeypoints.push_back(image->keypoints);
    }
  }
  // Doubles are compared exactly here: an untouched parameter has to come back bit for bit, so no
  // tolerance is wanted.
  bool operator==(const Snapshot& o) const {
    return images == o.images && imageIDs == o.imageIDs && pixels == o.pixels &&
           imageKeypoints == o.imageKeypoints && stored == o.stored && objects == o.objects &&
           nextImageID == o.nextImageID && keypointCounter == o.keypointCounter &&
           keygroupCounter == o.keygroupCounter && testPixels == o.testPixels &&
           testKeypoints == o.testKeypoints && probOfMatch == o.probOfMatch;
  }
};

// A value copy of the match fields under comparison, which stays usable once the matches
// themselves are deleted.
struct Recognition {
  int objectID, modelID;
  double scale, orientation, columnTranslation, rowTranslation;
};

// Copies every match before deleteMatches runs, so nothing returned points into the service. The
// search also leaves its image in the service's testImage, which a later save clears again.
std::vector<Recognition> recognise(SiftTavorin& service, const std::string& file) {
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(testutil::samplePath(file), matches);
  std::vector<Recognition> result;
  for (SiftMatch* m : matches)
    result.push_back({m->objectID, m->modelID, m->scale, m->orientation, m->columnTranslation,
                      m->rowTranslation});
  deleteMatches(matches);
  return result;
}

// Compares position by position, so both services must report their matches in the same order. The
// size check is an ASSERT because the loop indexes b by a's size; it leaves only this helper, and
// the calling test carries on. Translations get a wider tolerance (1e-2) than scale and
// orientation (1e-4).
void expectSameRecognitions(const std::vector<Recognition>& a, const std::vector<Recognition>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].objectID, b[i].objectID);
    EXPECT_EQ(a[i].modelID, b[i].modelID);
    EXPECT_NEAR(a[i].scale, b[i].scale, 1e-4);
    EXPECT_NEAR(a[i].orientation, b[i].orientation, 1e-4);
    EXPECT_NEAR(a[i].columnTranslation, b[i].columnTranslation, 1e-2);
    EXPECT_NEAR(a[i].rowTranslation, b[i].rowTranslation, 1e-2);
  }
}

// Keypoints of two services are different objects even when they stand for the same record, so
// lists from different services are compared by ID instead of by pointer.
std::vector<int> idsOf(const std::vector<keypoint*>& list) {
  std::vector<int> ids;
  for (keypoint* k : list) ids.push_back(k->getID());
  return ids;
}

}  // namespace

// Follows one trained service through three loads: with images into a new service, without images
// over that service, and with images back over the service that wrote the file. Recognition on the
// same scene is the final check after each.
TEST(DatabaseFile, SaveWithImagesAndLoadIntoANewService) {
  const std::string dir = testutil::makeTempDir();
  const std::string file = dir + "/five.db";
  SiftTavorin trained;
  trainFiveObjects(trained);
  // A removal image (of an object that does not exist, so nothing goes) is
  // stored too; its keypoints are not in the store.
  const int removedObject = trained.train_removeObject(testutil::samplePath("rocket.pgm"), 99);
  ASSERT_NE(-1, removedObject);
  const std::vector<Recognition> before = recognise(trained, "scene.pgm");
  // Without at least one match the later comparisons would pass on two empty lists and prove
  // nothing.
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(trained.saveToFile(file.c_str(), true));
  EXPECT_EQ(nullptr, trained.testImage.buffer.pixels) << "saving clears the test state";
  EXPECT_TRUE(trained.testImage.keypoints.empty());
  EXPECT_EQ((std::vector<std::string>{"five.db"}), listDir(dir)) << "no temporary file stays";
  const std::string text = readFile(file);
  // Five training images and the removal image take IDs 0 to 5, hence a next ID of 6 and a count
  // of 6.
  EXPECT_EQ(0u, text.find("1\n6\n6\n0\n")) << "flag, next image ID, image count, first image ID";

  SiftTavorin loaded;
  // A value the file does not hold, so the later comparison with the trained service shows that
  // the load overwrote the counter (40 becomes 6).
  loaded.nextImageID = 40;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(loaded.loadFile(file.c_str()));
  const std::string progress = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, progress.find("Loading SiftTavorin database from " + file + "\nNumber of images: 6\n"
                              "Reading SIFTImage #0\n\tReading ImageBuffer\n\t\t270x300\n"
                              "\tReading Gaussian Space\n\t\tnumOctaves = "));
  const size_t kb = progress.find("Reading Knowledgebase\n");
  const size_t check = progress.find("Check: imageDatabase.size() == 6; keypointIDs.size() == 6\n");
  const size_t last = progress.find("Linking imageDatabase[5]\n");
  EXPECT_NE(std::string::npos, progress.find("Reading SIFTImage #5\n"));
  // The index is built by the first search after the load, not by the load.
  EXPECT_EQ(std::string::npos, progress.find("Rebuilding with "));
  EXPECT_FALSE(loaded.knowledgeBase.indexIsCurrent());
  // find returns npos, the largest size_t, for missing text. The chain kb < check < last together
  // with last != npos therefore proves that all three lines are present and in this order.
  EXPECT_LT(kb, check);
  EXPECT_LT(check, last);
  EXPECT_NE(std::string::npos, last);

  EXPECT_EQ(trained.nextImageID, loaded.nextImageID);
  ASSERT_EQ(trained.imageDatabase.size(), loaded.imageDatabase.size());
  for (size_t i = 0; i < trained.imageDatabase.size(); ++i) {
    SIFTImage& a = *trained.imageDatabase[i];
    SIFTImage& b = *loaded.imageDatabase[i];
    EXPECT_EQ(a.id, b.id);
    ASSERT_EQ(a.buffer.width, b.buffer.width);
    ASSERT_EQ(a.buffer.height, b.buffer.height);
    EXPECT_EQ(0, std::memcmp(a.buffer.pixels, b.buffer.pixels,
                             static_cast<size_t>(a.buffer.width) * a.buffer.height));
    EXPECT_TRUE(a.gaussianSpace == b.gaussianSpace) << "image " << i;
    // Index 5 is the removal image. Its keypoints are not in the knowledge base, so the IDs
    // written for it have nothing to link to after the load.
    if (i == 5) {
      EXPECT_FALSE(a.keypoints.empty());
      EXPECT_TRUE(b.keypoints.empty()) << "removal keypoints do not come back";
    } else {
      EXPECT_EQ(idsOf(a.keypoints), idsOf(b.keypoints)) << "image " << i;
    }
    // An image must refer to the very keypoint objects the knowledge base holds, not to copies
    // with equal IDs, so the search is by pointer.
    for (keypoint* k : b.keypoints)
      EXPECT_NE(loaded.knowledgeBase.keypoints.end(),
                std::find(loaded.knowledgeBase.keypoints.begin(), loaded.knowledgeBase.keypoints.end(), k));
  }
  EXPECT_EQ(getKeypointID(), keypointID);
  // This first search after the load is also what has to build the index that was reported as not
  // current above.
  expectSameRecognitions(before, recognise(loaded, "scene.pgm"));

  // The same service saved without images: the flag 0, then the knowledge base.
  const std::string bare = dir + "/bare.db";
  ASSERT_TRUE(trained.saveToFile(bare.c_str(), false));
  const std::string bareText = readFile(bare);
  EXPECT_EQ(0u, bareText.find("0\n"));
  // The same knowledge-base section follows (after its counter line, which
  // the loads in between have moved).
  const std::string bareRest = bareText.substr(bareText.find('\n', 2));
  // The search for the newline starts at offset 2, past "0\n", so bareRest begins at the end of
  // the counter line. It must be the exact tail of the file with images. The size test comes first
  // because the unsigned subtraction would wrap if bareRest were the longer one.
  EXPECT_TRUE(text.size() > bareRest.size() &&
              text.compare(text.size() - bareRest.size(), bareRest.size(), bareRest) == 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(loaded.loadFile(bare.c_str()));
  testing::internal::GetCapturedStdout();
  // A file with flag 0 carries no images and no next image ID, so the images from the earlier load
  // must go while the counter stays at 6.
  EXPECT_TRUE(loaded.imageDatabase.empty());
  EXPECT_EQ(trained.nextImageID, loaded.nextImageID) << "kept from before the load";
  expectSameRecognitions(before, recognise(loaded, "scene.pgm"));

  // Loading over the service that saved it: the removal image's keypoints,
  // which only that image held, go with the old state.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(trained.loadFile(file.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(6u, trained.imageDatabase.size());
  expectSameRecognitions(before, recognise(trained, "scene.pgm"));
  removeTree(dir);
}

// Builds one tiny image by hand so that the complete record can be written out as literal text,
// then checks that the same values come back.
TEST(DatabaseFile, ImageRecordLayoutReadsBack) {
  const std::string dir = testutil::makeTempDir();
  const std::string file = dir + "/layout.db";
  SiftTavorin service;
  // Stored keypoints 12 and 13, listed by an image with ID 4.
  std::vector<keypoint*> keys = {new keypoint(12), new keypoint(13)};
  for (keypoint* k : keys) k->desc = testutil::randomDescriptor();
  // The same keypoint pointers go into the knowledge base here and into the image below, which is
  // the sharing a load has to restore.
  ASSERT_EQ(0, service.train_addNewObject(keys));
  SIFTImage* image = new SIFTImage(4);
  image->buffer.width = 2;
  image->buffer.height = 1;
  image->buffer.pixels = static_cast<unsigned char*>(std::malloc(2));
  image->buffer.pixels[0] = 7;
  image->buffer.pixels[1] = 9;
  // One octave with two levels of different length, 4 and 3 values, so that a mix-up of the nested
  // lengths would show.
  image->gaussianSpace = {{{2, 1, 10, 11}, {1, 1, 5}}};
  image->keypoints = keys;
  service.imageDatabase.push_back(image);
  // Must be above the image's ID 4, since a load refuses an image ID that is not below the next
  // image ID.
  service.nextImageID = 5;
  ASSERT_TRUE(service.saveToFile(file.c_str(), true));
  const std::string text = readFile(file);
  // In order: flag 1, next ID 5, one image, ID 4, size 2 1, pixels 7 9, one octave, two levels,
  // then each level's length before its values. The length 3 of the second level stands at the end
  // of the first level's line, after 2 1 10 11. Two keypoint IDs close the record.
  EXPECT_EQ(0u, text.find("1\n5\n1\n4\n2 1\n7 9 \n1\n2\n4\n2 1 10 11 3\n1 1 5 \n2\n12 13 \n"))
      << text.substr(0, 80);

  SiftTavorin loaded;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(loaded.loadFile(file.c_str()));
  const std::string progress = testing::internal::GetCapturedStdout();
  // Progress output names the height first, so the image stored as "2 1" is reported as 1x2.
  EXPECT_NE(std::string::npos,
            progress.find("Number of images: 1\nReading SIFTImage #0\n\tReading ImageBuffer\n\t\t1x2\n"
                          "\tReading Gaussian Space\n\t\tnumOctaves = 1\n\tReading keypoint IDs\n"
                          "Reading Knowledgebase\n"));
  EXPECT_NE(std::string::npos, progress.find("Check: imageDatabase.size() == 1; keypointIDs.size() == 1\n"
                                             "Linking imageDatabase[0]\n"));
  ASSERT_EQ(1u, loaded.imageDatabase.size());
  SIFTImage& back = *loaded.imageDatabase[0];
  EXPECT_EQ(4, back.id);
  EXPECT_EQ(5, loaded.nextImageID);
  ASSERT_EQ(2, back.buffer.width);
  ASSERT_EQ(1, back.buffer.height);
  EXPECT_EQ(7, back.buffer.pixels[0]);
  EXPECT_EQ(9, back.buffer.pixels[1]);
  EXPECT_EQ(image->gaussianSpace, back.gaussianSpace);
  EXPECT_EQ((std::vector<int>{12, 13}), idsOf(back.keypoints));
  // Equal pointers in equal order: the image lists the loaded knowledge base's own keypoints.
  EXPECT_EQ(loaded.knowledgeBase.keypoints, back.keypoints);
  removeTree(dir);
}

TEST(DatabaseFile, NewServiceWritesItsHeaderAndAnEmptyKnowledgeBase) {
  const std::string dir = testutil::makeTempDir();
  const std::string file = dir + "/empty.db";
  SiftTavorin service;
  ASSERT_TRUE(service.saveToFile(file.c_str(), true));
  std::istringstream lines(readFile(file));
  std::vector<std::string> all;
  // getline yields no extra empty entry for the final newline, so the 14 entries are exactly the
  // lines of the file.
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(14u, all.size());
  // Flag, next image ID and image count come first, then the keypoint counter. That counter is
  // read from the running process because earlier tests may have moved it. Two parameters follow
  // as name and value lines, and five zeros end the file.
  EXPECT_EQ((std::vector<std::string>{"1", "0", "0", std::to_string(keypointID), "2", "probOfMatch",
                                      "0.90000000", "errorThreshold", "16.00000000", "0", "0", "0",
                                      "0", "0"}),
            all);
  removeTree(dir);
}

// Damages one good file in many ways and compares a snapshot from before each load with one from
// after it. Failed saves are checked at the end against the directory listing.
TEST(DatabaseFile, MalformedFilesAndFailedSavesLeaveTheServiceUnchanged) {
  const std::string dir = testutil::makeTempDir();
  const std::string good = dir + "/good.db";
  SiftTavorin service;
  unsigned imageID = 0;
  ASSERT_EQ(0, service.train_addNewObject(testutil::samplePath("coffee.pgm"), imageID));
  ASSERT_EQ(1, service.train_addNewObject(testutil::samplePath("cat.pgm"), imageID));
  ASSERT_TRUE(service.saveToFile(good.c_str(), true));
  const std::string text = readFile(good);
  // A test image with its keypoints, which a failed load must keep too.
  std::vector<SiftMatch*> matches;
  // Has to come after the save above, because saving clears the test state and the snapshots would
  // then hold no test image to lose.
  service.findAllObjectsInImage(testutil::samplePath("scene.pgm"), matches);
  deleteMatches(matches);
  ASSERT_NE(nullptr, service.testImage.buffer.pixels);

  // Positions in the good file: the first image's size line and its pixels.
  const size_t sizeLine = text.find('\n', text.find('\n', text.find('\n', text.find('\n') + 1) + 1) + 1) + 1;
  // The size line starts after four newlines: flag, next image ID, image count and first image ID.
  // The check guards the fixed offsets below, as "300 270\n" is 8 bytes long.
  ASSERT_EQ(0u, text.compare(sizeLine, 8, "300 270\n"));
  const size_t pixels = sizeLine + 8;
  // This is the newline that closes the keypoint counter line. A cut at kbStart + 1 therefore
  // keeps the counter and drops everything after it.
  const size_t kbStart = text.find("\n2\nprobOfMatch\n");
  ASSERT_NE(std::string::npos, kbStart);
  // Edits a fresh copy each time, so the cases do not add up. A length of 0 inserts instead of
  // replacing. The header begins "1\n2\n2\n0\n", which puts the flag at offset 0, the next image
  // ID at 2, the image count at 4 and the first image ID at 6.
  auto replaceAt = [&](size_t at, size_t length, const std::string& with) {
    std::string t = text;
    return t.replace(at, length, with);
  };
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"flag 2", replaceAt(0, 1, "2")},
      {"flag -1", replaceAt(0, 1, "-1")},
      {"flag not a number", replaceAt(0, 1, "x")},
      {"negative next image ID", replaceAt(2, 1, "-2")},
      {"image count not a number", replaceAt(4, 1, "two")},
      {"negative image count", replaceAt(4, 1, "-1")},
      {"image ID not below the next image ID", replaceAt(6, 1, "2")},
      {"negative width", replaceAt(sizeLine, 3, "-300")},
      {"size beyond the pixel limit", replaceAt(sizeLine, 7, "65536 65536")},
      {"pixel not a number", replaceAt(pixels, 1, "z")},
      {"negative pixel", replaceAt(pixels, 0, "-")},
      {"truncated in the pixels", text.substr(0, pixels + 1000)},
      {"truncated before the knowledge base", text.substr(0, kbStart + 1)},
      {"truncated in the knowledge base", text.substr(0, kbStart + (text.size() - kbStart) / 2)},
      {"truncated at the last line", text.substr(0, text.size() - 3)},
  };
  for (const Case& c : cases) {
    const std::string bad = dir + "/bad.db";
    writeFile(bad, c.content);
    // Taken again for each case, so a failure is reported for the file that caused it.
    const Snapshot before(service);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.loadFile(bad.c_str())) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(before == Snapshot(service)) << c.what;
    EXPECT_NE(std::string::npos, err.find(bad)) << c.what << ": " << err;
    // The heading belongs to an accepted file: a refused one must be detected before any progress
    // is printed.
    EXPECT_EQ(std::string::npos, out.find("Loading SiftTavorin database")) << c.what;
  }
  testing::internal::CaptureStderr();
  const Snapshot before(service);
  EXPECT_FALSE(service.loadFile((dir + "/missing.db").c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("missing.db"));
  EXPECT_TRUE(before == Snapshot(service));

  // The good file still loads, and a value above 255 keeps its low 8 bits.
  const std::string edited = dir + "/edited.db";
  std::string high = text;
  // The first pixel can have one to three digits, so its end is found by the blank after it.
  const size_t firstPixelEnd = text.find(' ', pixels);
  // 513 is 2 * 256 + 1, so its low 8 bits are 1. That is the value expected in memory and, through
  // resaved, in the next save.
  high.replace(pixels, firstPixelEnd - pixels, "513");
  writeFile(edited, high);
  std::string resaved = text;
  resaved.replace(pixels, firstPixelEnd - pixels, "1");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(service.loadFile(edited.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, service.imageDatabase[0]->buffer.pixels[0]);
  EXPECT_EQ(2u, service.imageDatabase.size());

  // A save into a directory that does not exist fails and creates nothing.
  const std::vector<std::string> files = listDir(dir);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.saveToFile((dir + "/no-such-dir/x.db").c_str(), true));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("no-such-dir"));
  EXPECT_EQ(files, listDir(dir));
  // A save over an existing file replaces it whole, with no leftovers.
  ASSERT_TRUE(service.saveToFile(good.c_str(), true));
  EXPECT_EQ(files, listDir(dir));
  // Apart from the edited pixel the new file must equal the first one byte for byte, so loading
  // and saving again may not reorder or reformat anything.
  EXPECT_EQ(resaved, readFile(good));
  removeTree(dir);
}

TEST(DatabaseFile, ALoadedLastImageIDIsNeverCountedPast) {
  const std::string dir = testutil::makeTempDir();
  const std::string file = dir + "/last.db";
  SiftTavorin writer;
  ASSERT_TRUE(writer.saveToFile(file.c_str(), true));
  std::string text = readFile(file);
  ASSERT_EQ(0u, text.find("1\n0\n0\n"));
  // Offset 2 is the next image ID, the "0" after the flag line. It becomes the largest 32-bit int,
  // which cannot be counted up without overflow.
  writeFile(file, text.replace(2, 1, "2147483647"));

  SiftTavorin service;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(service.loadFile(file.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(2147483647, service.nextImageID);

  // Every ID below the counter may be in use: storing is refused, nothing is
  // stored and the counter stays, so the service still saves and loads.
  std::vector<unsigned char> pixels(64 * 64, 128);
  ImageBuffer image;
  image.width = 64;
  image.height = 64;
  image.pixels = pixels.data();
  // A marker value: a refused call must not write an image ID to its caller, so 77 has to survive
  // both calls.
  unsigned id = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, service.train_addNewObject(image, id));
  EXPECT_EQ(-1, service.train_removeObject(image, id, 0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("no image ID is left"));
  EXPECT_EQ(77u, id);
  EXPECT_TRUE(service.imageDatabase.empty());
  EXPECT_EQ(2147483647, service.nextImageID);
  ASSERT_TRUE(service.saveToFile(file.c_str(), true));
  SiftTavorin reloaded;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(reloaded.loadFile(file.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(2147483647, reloaded.nextImageID);
  removeTree(dir);
}

// The loader has to limit the length of a single token. Otherwise a source without blanks would
// make it collect characters for as long as the source delivers them.
TEST(DatabaseFile, AFileWithoutBlanksIsRefusedWithoutReadingItWhole) {
  // An endless token (a device) or an overlong one: refused, not grown.
  SiftTavorin service;
  testing::internal::CaptureStderr();
  // The device delivers zero bytes without end, so a loader that waited for a blank or the end of
  // the file would not return.
  EXPECT_FALSE(service.loadFile("/dev/zero"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("/dev/zero"));
  const std::string dir = testutil::makeTempDir();
  const std::string file = dir + "/long.db";
  // Forty zeros still spell the number 0, a valid flag, so it must be their length that gets them
  // refused, as the message check below confirms.
  writeFile(file, std::string(40, '0') + "\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.loadFile(file.c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("longer than 31"));
  removeTree(dir);
}

// The header's size is held against what is left of the file before memory is reserved for it. The
// second case keeps the check from being too strict: three pixels in a file that really has them
// must load.
TEST(DatabaseFile, AnImageSizeTheFileCannotHoldIsRefusedBeforeAllocating) {
  const std::string dir = testutil::makeTempDir();
  struct Case {
    const char* text;
    bool loads;
  } cases[] = {
      {"1\n1\n1\n0\n16384 16384\n1 2 3 \n", false},  // 2^28 pixels promised by 36 bytes
      {"1\n1\n1\n0\n3 1\n1 2 3\n0\n0\n", true},      // a size the file holds
  };
  for (const Case& c : cases) {
    SiftTavorin written;
    ASSERT_TRUE(written.saveToFile((dir + "/kb.db").c_str(), false));
    // Borrows a real knowledge-base section from an empty service, so that in the accepted case
    // nothing after the image record can make the load fail.
    const std::string kbSection = readFile(dir + "/kb.db").substr(2);  // after "0\n"
    const std::string file = dir + "/size.db";
    writeFile(file, c.text + kbSection);
    SiftTavorin service;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.loads, service.loadFile(file.c_str())) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (!c.loads) {
      EXPECT_NE(std::string::npos, err.find("more than the rest of the file holds")) << err;
    }
  }
  removeTree(dir);
}

TEST(DatabaseFile, SavingThroughALinkOrIntoAPipeKeepsThem) {
  const std::string dir = testutil::makeTempDir();
  SiftTavorin service;
  const std::string plain = dir + "/plain.db";
  ASSERT_TRUE(service.saveToFile(plain.c_str(), true));
  // The reference for both parts below: the service does not change between the saves, so each
  // target must receive these same bytes.
  const std::string expected = readFile(plain);

  // A link names the file that is replaced; the link itself stays.
  const std::string real = dir + "/real.db";
  const std::string link = dir + "/link.db";
  writeFile(real, "old\n");
  // The target is relative and resolves against the directory of the link, not the working
  // directory of the test.
  ASSERT_EQ(0, symlink("real.db", link.c_str()));
  ASSERT_TRUE(service.saveToFile(link.c_str(), true));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(expected, readFile(real));

  // A pipe is written into, not replaced by a regular file.
  const std::string pipe = dir + "/pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  // The reading end must be open before the save, since opening a pipe for writing normally waits
  // for a reader. O_NONBLOCK lets this open return although there is no writer yet.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Nobody reads during the save, so the whole text has to fit into the pipe's buffer. An empty
  // service's few short lines do; a trained one could block here.
  EXPECT_TRUE(service.saveToFile(pipe.c_str(), true));
  ASSERT_EQ(0, lstat(pipe.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::string got;
  char chunk[4096];
  // Drains the pipe after the writer has closed it: read returns 0 once the buffered bytes are
  // used up, which ends the loop.
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
  close(reader);
  EXPECT_EQ(expected, got);
  EXPECT_EQ((std::vector<std::string>{"link.db", "pipe", "plain.db", "real.db"}), listDir(dir));
  removeTree(dir);
}
