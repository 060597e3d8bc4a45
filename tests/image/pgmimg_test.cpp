/*
 * Exercises PGMImg from both sides: as a reader and writer of ASCII PGM files, and as an in-memory
 * picture that is cropped, scaled, moved, rotated and drawn on. The file tests use a fixture that
 * owns a temporary directory and capture standard output, because what is printed on failure is
 * part of what they check. The in-memory tests build small pictures with setImage and flatten them
 * again with pixelsOf, so expected results can be written as plain row-by-row lists. Random
 * pictures are seeded first, which keeps failures repeatable.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/PGMImg.h"
#include "records/keypoint.h"
#include "records/keypointpair.h"
#include "util/testutil.h"

namespace {

// Angles go to rotate in radians, so kPi is a half turn.
const double kPi = 3.141592653589793;

// Fills img with w x h values given row by row.
void setImage(PGMImg& img, int w, int h, const std::vector<int>& values) {
  // ASSERT_EQ leaves only this helper, not the calling test, which would run on with the image as
  // it was.
  ASSERT_EQ(static_cast<int>(values.size()), w * h);
  // Crop corners are inclusive, hence w - 1 and h - 1. Cropping a default-constructed image is
  // what gives it a buffer, here filled with 0.
  img.cropImage(0, 0, w - 1, h - 1, 0);
  // Column is i % w and row is i / w: with w = 3, value 4 goes to (1, 1).
  for (int i = 0; i < w * h; ++i) img.setPixel(i % w, i / w, static_cast<unsigned char>(values[i]));
}

// Reads in the same row-by-row order that setImage writes, so the two vectors compare directly. An
// empty image gives an empty vector. The shape is lost, so tests that care check width and height
// separately.
std::vector<int> pixelsOf(PGMImg& img) {
  std::vector<int> v;
  for (int y = 0; y < img.getHeight(); ++y)
    for (int x = 0; x < img.getWidth(); ++x) v.push_back(img.getPixel(x, y));
  return v;
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class PGMFiles : public testing::Test {
protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }
  // Runs even when the test body stops at a failed ASSERT, so the directory does not pile up.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary that is destroyed at the end of its statement, so the file is
  // flushed and closed before the path is returned. An existing file of that name is replaced.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened
  // reads as an empty string.
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(PGMFiles, ReadsCommentedFileAndWritesItBackExactly) {
  const std::string in = write("in.pgm", "P2\n# made by hand\n3 2\n255\n0 50 100 150 200 250\n");
  PGMImg img;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(img.fromFile(in));
  const std::string out = dir_ + "/out.pgm";
  EXPECT_TRUE(img.toFile(out));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(img.getWidth(), 3);
  EXPECT_EQ(img.getHeight(), 2);
  EXPECT_EQ(img.fileName, in);
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{0, 50, 100, 150, 200, 250}));
  // The comment line is not carried over. Every value is followed by a space, the last of a row
  // included, and each row ends its line.
  EXPECT_EQ(readAll(out), "P2\n3 2\n255\n0 50 100 \n150 200 250 \n");
}

TEST_F(PGMFiles, ValuesKeepTheirLowEightBitsAndMaxValIsWrittenBackUnscaled) {
  PGMImg img;
  ASSERT_TRUE(img.fromFile(write("in.pgm", "P2 2 2 100 300 -1 100 7")));
  // 300 is 256 + 44 and so becomes 44; -1 becomes 255. Neither is clamped to the file's maximum of
  // 100.
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{44, 255, 100, 7}));
  const std::string out = dir_ + "/out.pgm";
  ASSERT_TRUE(img.toFile(out));
  EXPECT_EQ(readAll(out), "P2\n2 2\n100\n44 255 \n100 7 \n");
}

TEST_F(PGMFiles, SampleRoundTripsThroughAFile) {
  PGMImg a, b;
  ASSERT_TRUE(a.fromFile(testutil::samplePath("camera.pgm")));
  const std::string out = dir_ + "/copy.pgm";
  ASSERT_TRUE(a.toFile(out));
  ASSERT_TRUE(b.fromFile(out));
  EXPECT_EQ(b.getWidth(), a.getWidth());
  EXPECT_EQ(b.getHeight(), a.getHeight());
  // Compared after width and height, since equal pixel lists alone could not tell a 2 x 3 picture
  // from a 3 x 2 one.
  EXPECT_EQ(pixelsOf(b), pixelsOf(a));
}

TEST_F(PGMFiles, WritingToAnUnwritablePathFailsSilently) {
  PGMImg img;
  setImage(img, 2, 1, {1, 2});
  testing::internal::CaptureStdout();
  // A missing parent directory makes the open fail whatever rights the test runs with, even as
  // root.
  EXPECT_FALSE(img.toFile(dir_ + "/no/such/dir/out.pgm"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Every malformed file empties an image that held a picture before and prints
// exactly one line; "@" in a message stands for the file's path.
TEST_F(PGMFiles, MalformedFilesLeaveTheImageEmptyWithOneMessage) {
  struct Case {
    const char* name;
    const char* content;  // null: the file does not exist
    const char* message;
  };
  // Sizes are judged before the maximum value: "sizes missing" lacks both, yet gets the size
  // message. 16385 x 16384 is just over the pixel limit, while 16384 x 16384 meets it exactly and
  // fails later for want of values. The padded case has a body long enough in bytes for six values
  // but holds only five, so a length estimate alone would miss it.
  const Case cases[] = {
      {"missing", nullptr, "@ is not ASCII PGM file\n"},
      {"empty", "", "@ is not ASCII PGM file\n"},
      {"binary magic", "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06", "@ is not ASCII PGM file\n"},
      {"magic glued to comment", "P2#x\n1 1 255 0\n", "@ is not ASCII PGM file\n"},
      {"16-bit", "P2\n2 2\n65535\n1 2 3 4\n", "Unable to process non 8-bit PGM file\n"},
      {"maxVal beyond int", "P2\n1 1\n99999999999999999999\n0\n",
       "Unable to process non 8-bit PGM file\n"},
      {"maxVal 0", "P2\n1 1\n0\n0\n", "@: maximum grey value is not a positive number\n"},
      {"maxVal negative", "P2\n1 1\n-5\n0\n", "@: maximum grey value is not a positive number\n"},
      {"maxVal missing", "P2\n1 1\n", "@: maximum grey value is not a positive number\n"},
      {"width 0", "P2\n0 2\n255\n", "@: width or height is not a positive number\n"},
      {"width negative", "P2\n-3 2\n255\n1 2 3 4 5 6\n",
       "@: width or height is not a positive number\n"},
      {"height not a number", "P2\n3 x\n255\n", "@: width or height is not a positive number\n"},
      {"sizes missing", "P2\n# only a comment\n", "@: width or height is not a positive number\n"},
      {"product above limit", "P2\n16385 16384\n255\n0\n", "@: more than 268435456 pixels\n"},
      {"side overflows", "P2\n4294967296 4294967296\n255\n0\n", "@: more than 268435456 pixels\n"},
      {"huge claim, tiny body", "P2\n16384 16384\n255\n1 2 3\n",
       "@: fewer pixel values than width x height\n"},
      {"one value short", "P2\n3 2\n255\n1 2 3 4 5\n", "@: fewer pixel values than width x height\n"},
      {"short but padded", "P2\n3 2\n255\n1    2    3    4    5     \n",
       "@: fewer pixel values than width x height\n"},
      {"word among values", "P2\n3 2\n255\n1 2 x 4 5 6\n", "@: pixel value is not an integer\n"},
      {"fraction", "P2\n3 2\n255\n1 2 3.5 4 5 6\n", "@: pixel value is not an integer\n"},
      {"comment among values", "P2\n3 2\n255\n1 2 # 3\n4 5 6 7\n",
       "@: pixel value is not an integer\n"},
      {"value beyond int", "P2\n3 2\n255\n1 2 99999999999 4 5 6\n",
       "@: pixel value is not an integer\n"},
  };
  const std::string good = write("good.pgm", "P2\n2 1\n255\n10 20\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null content creates no file, so the path handed to fromFile does not exist.
    const std::string path =
        c.content ? write("bad.pgm", c.content) : dir_ + "/does-not-exist.pgm";
    std::string expected = c.message;
    // Only a leading "@" is replaced; the 8-bit message carries no path and is compared as it
    // stands.
    if (expected[0] == '@') expected = path + expected.substr(1);
    PGMImg img;
    // Loading a valid picture first shows that the failed load clears old contents rather than
    // finding the image already empty.
    ASSERT_TRUE(img.fromFile(good));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.fromFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(img.getWidth(), 0);
    EXPECT_EQ(img.getHeight(), 0);
    EXPECT_EQ(img.maxVal, 0);
    EXPECT_EQ(img.pixels, nullptr);
    // The name of the failed file is kept although the picture is gone.
    EXPECT_EQ(img.fileName, path);
  }
}

TEST(PGMImgPixels, AddressingChecksOnlyTheLinearIndex) {
  PGMImg img;
  setImage(img, 3, 2, {1, 2, 3, 4, 5, 6});
  // The index is x + width * y, checked against the pixel count only. (3, 0) gives index 3, which
  // holds 4; (-1, 0) gives -1 and (0, 2) gives 6, both outside, so they read as 0.
  EXPECT_EQ(img.getPixel(3, 0), 4);  // past the row end: the next row
  EXPECT_EQ(img.getPixel(-1, 0), 0);
  EXPECT_EQ(img.getPixel(0, 2), 0);
  img.setPixel(-1, 1, 9);  // index 2
  img.setPixel(0, 2, 9);   // outside: skipped
  // The index of this point does not fit in an int; the write must still be skipped.
  img.setPixel(INT_MAX, INT_MAX, 9);
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{1, 2, 9, 4, 5, 6}));
  PGMImg empty;
  EXPECT_EQ(empty.getPixel(0, 0), 0);
  // Nothing to assert: with no buffer, the call just has to return.
  empty.setPixel(0, 0, 1);
}

TEST(PGMImgDrawing, LineIsTheSameFromEitherEnd) {
  struct Line {
    int x0, y0, x1, y1;
    std::vector<int> expected;  // 5 x 3, 1 where drawn
  };
  // In the first line y grows by a half per column: x = 1 lies at 0.5 and is drawn in row 1, x = 3
  // lies at 1.5 and is drawn in row 2. Halves go to the larger coordinate from both ends, which is
  // what makes the reversed line identical. The second line is steep and steps along y; the third
  // is a single point.
  const Line lines[] = {
      {0, 0, 4, 2, {1, 0, 0, 0, 0, /**/ 0, 1, 1, 0, 0, /**/ 0, 0, 0, 1, 1}},
      {1, 0, 2, 2, {0, 1, 0, 0, 0, /**/ 0, 0, 1, 0, 0, /**/ 0, 0, 1, 0, 0}},
      {3, 1, 3, 1, {0, 0, 0, 0, 0, /**/ 0, 0, 0, 1, 0, /**/ 0, 0, 0, 0, 0}},
  };
  for (const Line& l : lines) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(testing::Message() << l.x0 << "," << l.y0 << " " << l.x1 << "," << l.y1
                                      << (reversed ? " reversed" : ""));
      PGMImg img;
      img.cropImage(0, 0, 4, 2, 0);
      if (reversed)
        img.drawLine(l.x1, l.y1, l.x0, l.y0, 1);
      else
        img.drawLine(l.x0, l.y0, l.x1, l.y1, 1);
      EXPECT_EQ(pixelsOf(img), l.expected);
    }
  }
}

TEST(PGMImgDrawing, MatchPictureStacksBothImagesWithMarkersAndLines) {
  PGMImg top, bottom;
  top.cropImage(0, 0, 9, 9, 200);
  bottom.cropImage(0, 0, 19, 4, 100);
  keypoint stored(1), test(2);
  stored.imageX = 5, stored.imageY = 5, stored.imageScale = 0.5, stored.imageOrientation = 0;
  test.imageX = 5, test.imageY = 2, test.imageScale = 0.5, test.imageOrientation = 0;
  // The test keypoint comes first and belongs to the bottom image; the stored one belongs to the
  // top image.
  keypointPair pair(&test, &stored);
  std::vector<keypointPair*> pairs{&pair};
  PGMImg picture(&top, &bottom, &pairs);
  EXPECT_EQ(picture.getWidth(), 20);
  EXPECT_EQ(picture.getHeight(), 15);
  EXPECT_EQ(picture.maxVal, 255);
  // Markers are squares of corners (4, 4)..(5, 5) in top and (4, 1)..(5, 2) in bottom.
  EXPECT_EQ(top.getPixel(4, 4), 0);
  // The markers are drawn into the source images themselves, so building a match picture changes
  // top and bottom.
  EXPECT_EQ(bottom.getPixel(4, 2), 0);
  EXPECT_EQ(picture.getPixel(4, 5), 0);
  // The bottom image starts at row 10, so this is its pixel (4, 1).
  EXPECT_EQ(picture.getPixel(4, 11), 0);
  EXPECT_EQ(picture.getPixel(0, 0), 200);
  EXPECT_EQ(picture.getPixel(12, 0), 0);   // beyond top's width
  EXPECT_EQ(picture.getPixel(19, 14), 100);
  // The line joins (5, 5) to (5, 2 + 10). Its ends lie on marker corners yet read 127, so lines
  // are drawn over the markers.
  for (int y = 5; y <= 12; ++y) EXPECT_EQ(picture.getPixel(5, y), 127) << y;

  PGMImg empty;
  // One empty source is enough to make the whole picture empty.
  PGMImg none(&top, &empty, &pairs);
  EXPECT_EQ(none.getWidth(), 0);
  EXPECT_EQ(none.pixels, nullptr);
}

TEST(PGMImgGeometry, HalfSizeDropsTheLastRowAndColumn) {
  PGMImg img;
  std::vector<int> v(25);
  // Pixel (x, y) holds 10x + 50y.
  for (int i = 0; i < 25; ++i) v[i] = i * 10;
  setImage(img, 5, 5, v);
  img.halfSize(1, 0);
  ASSERT_EQ(img.getWidth(), 2);
  ASSERT_EQ(img.getHeight(), 2);
  // Block at (0, 0): 0, 10, 50, 60 -> 30; every block step adds 20 across, 100 down.
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{30, 50, 130, 150}));
  img.halfSize(1.9, 0);  // truncated to one level
  // (30 + 50 + 130 + 150) / 4 = 90.
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{90}));
}

TEST(PGMImgGeometry, DoubleSizeTurnsEachPixelIntoABlock) {
  PGMImg img;
  setImage(img, 2, 1, {7, 8});
  img.doubleSize(1, 0);
  ASSERT_EQ(img.getWidth(), 4);
  ASSERT_EQ(img.getHeight(), 2);
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{7, 7, 8, 8, 7, 7, 8, 8}));
}

TEST(PGMImgGeometry, TranslateAddsTheBandOnTheFreedSide) {
  PGMImg img;
  std::vector<int> v(16);
  for (int i = 0; i < 16; ++i) v[i] = i + 1;
  setImage(img, 4, 4, v);
  // Translating enlarges the picture instead of pushing pixels out: moving left by 3 keeps all 4
  // columns and adds 3 filled ones on the right.
  img.translate(-3, 0, 99);
  ASSERT_EQ(img.getWidth(), 7);
  ASSERT_EQ(img.getHeight(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(img.getPixel(x, y), x < 4 ? v[x + 4 * y] : 99);
  img.translate(1, 2, 5);
  ASSERT_EQ(img.getWidth(), 8);
  ASSERT_EQ(img.getHeight(), 6);
  EXPECT_EQ(img.getPixel(0, 2), 5);
  EXPECT_EQ(img.getPixel(3, 1), 5);
  EXPECT_EQ(img.getPixel(1, 2), 1);
  // The old origin now lies at (1, 2), so the former corner (3, 3), value 16, is at (4, 5).
  EXPECT_EQ(img.getPixel(4, 5), 16);
}

TEST(PGMImgGeometry, CropBeyondTheBorderKeepsTheFill) {
  PGMImg img;
  setImage(img, 2, 2, {1, 2, 3, 4});
  img.cropImage(-1, -1, 1, 1, 9);
  ASSERT_EQ(img.getWidth(), 3);
  ASSERT_EQ(img.getHeight(), 3);
  // The new corner is (-1, -1), so the old pixel (0, 0) lands at (1, 1) and the added row and
  // column hold the fill.
  EXPECT_EQ(pixelsOf(img), (std::vector<int>{9, 9, 9, 9, 1, 2, 9, 3, 4}));
}

TEST(PGMImgGeometry, RotateByZeroKeepsAndByPiTurnsAboutTheCentre) {
  testutil::seed(7);
  std::uniform_int_distribution<int> grey(0, 255);
  std::vector<int> v(16);
  for (int& g : v) g = grey(testutil::rng());
  PGMImg same, turned;
  setImage(same, 4, 4, v);
  setImage(turned, 4, 4, v);
  same.rotate(0, 0);
  EXPECT_EQ(pixelsOf(same), v);
  turned.rotate(kPi, 0);
  // Row 0 and column 0 are not checked, as their source would be at coordinate 4, outside the 4 x
  // 4 picture.
  EXPECT_EQ(turned.getPixel(3, 3), v[1 + 4 * 1]);
  // About (2, 2): (x, y) takes (4 - x, 4 - y) wherever that lies inside.
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x) EXPECT_EQ(turned.getPixel(x, y), v[(4 - x) + 4 * (4 - y)]);
}

// Rotating a quarter turn, shifting and halving a random 8 x 8 picture puts
// every value where the composed transforms say. Pixels whose source lies on
// the rotation's border strip are left out.
TEST(PGMImgGeometry, RotateTranslateHalfSizeSequenceMovesPixelsWhereExpected) {
  testutil::seed(11);
  std::uniform_int_distribution<int> grey(0, 255);
  std::vector<int> v(64);
  for (int& g : v) g = grey(testutil::rng());
  PGMImg img;
  setImage(img, 8, 8, v);
  const int fill = 77;
  img.rotate(kPi / 2, fill);
  img.translate(2, -1, fill);
  img.halfSize(1, 0);
  ASSERT_EQ(img.getWidth(), 5);   // (8 + 2) / 2
  ASSERT_EQ(img.getHeight(), 4);  // (8 + 1) / 2

  // Clockwise on screen about (4, 4): (x, y) takes (y, 8 - x).
  auto rotated = [&](int x, int y) -> std::optional<int> {
    // Column 0 would take its values from row 8, which does not exist; nullopt marks it as unknown
    // instead of assuming the fill.
    if (x < 1) return std::nullopt;
    return v[y + 8 * (8 - x)];
  };
  auto shifted = [&](int x, int y) -> std::optional<int> {
    // The move by (2, -1) adds two filled columns on the left and one filled row, y = 8, at the
    // bottom. Halving 9 rows to 4 then drops that row.
    if (x < 2 || y > 7) return fill;
    return rotated(x - 2, y);
  };
  int checked = 0;
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 5; ++bx) {
      int sum = 0;
      bool known = true;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          std::optional<int> s = shifted(2 * bx + dx, 2 * by + dy);
          // One unknown pixel rules out the block's average, so the block is skipped below.
          known = known && s.has_value();
          sum += s.value_or(0);
        }
      if (!known) continue;
      EXPECT_EQ(img.getPixel(bx, by), sum / 4) << bx << "," << by;
      ++checked;
    }
  }
  // Of 20 blocks, the 4 with bx = 1 cover the unknown column and are skipped. The count keeps the
  // test from passing by skipping more than that.
  EXPECT_EQ(checked, 16);
}

TEST(PGMImgGeometry, RefusedOperationsLeaveTheImageUnchanged) {
  keypoint nanKey(1), hugeKey(2);
  nanKey.imageX = std::nan("");
  // The position is inside the picture, so the size alone has to cause the refusal.
  hugeKey.imageX = hugeKey.imageY = 1, hugeKey.imageScale = 1e300, hugeKey.imageOrientation = 0;
  // Inclusive corners make "crop over limit" 16385 x 16384, the size the file reader also refuses.
  // Doubling 14 times would turn 3 x 2 into 6 * 2^28 pixels.
  const std::vector<std::pair<const char*, std::function<void(PGMImg&)>>> ops = {
      {"crop x1 < x0", [](PGMImg& i) { i.cropImage(2, 0, 1, 1, 0); }},
      {"crop y1 < y0", [](PGMImg& i) { i.cropImage(0, 1, 1, 0, 0); }},
      {"crop over int", [](PGMImg& i) { i.cropImage(INT_MIN, 0, INT_MAX, 0, 0); }},
      {"crop over limit", [](PGMImg& i) { i.cropImage(0, 0, 16384, 16383, 0); }},
      {"double far", [](PGMImg& i) { i.doubleSize(40, 0); }},
      {"double over limit", [](PGMImg& i) { i.doubleSize(14, 0); }},
      {"translate INT_MIN", [](PGMImg& i) { i.translate(INT_MIN, 0, 0); }},
      {"translate over limit", [](PGMImg& i) { i.translate(0, 1 << 28, 0); }},
      {"rotate NaN", [](PGMImg& i) { i.rotate(std::nan(""), 0); }},
      {"NaN keypoint", [&](PGMImg& i) { i.drawKeypoint(&nanKey); }},
      {"huge keypoint", [&](PGMImg& i) { i.drawKeypoints({&hugeKey, nullptr}); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.first);
    PGMImg img;
    setImage(img, 3, 2, {1, 2, 3, 4, 5, 6});
    const unsigned char* before = img.pixels;
    op.second(img);
    // The same address shows that the buffer was not replaced, not even by an equal copy.
    EXPECT_EQ(img.pixels, before);
    EXPECT_EQ(img.getWidth(), 3);
    EXPECT_EQ(img.getHeight(), 2);
    EXPECT_EQ(pixelsOf(img), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  }
}

}  // namespace
