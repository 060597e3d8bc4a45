// The tools' image files: PGM decoding (plain and raw, comments, maximum
// grey values, 16 bits, malformed files), PNG and JPEG round trips, and the
// picture drawing and writing, EXIF orientation and colour decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavorin-exif.h"
#include "tavorin-images.h"
#include "util/testutil.h"

using tavorin_tool::GreyImage;
using tavorin_tool::Picture;

namespace {

// Gives each file test a temporary directory of its own. Google Test builds a new fixture for each
// TEST_F, so names such as "in.pgm" in one test can't meet leftovers of another.
class ImageFiles : public ::testing::Test {
protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }
  void TearDown() override {
    // The single quotes keep a path with spaces as one shell argument. TearDown also runs after a
    // failed ASSERT in the test body, so the directory is removed then too.
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // Writes the string's full length, NUL bytes included, in binary mode. The stream closes when
  // the method returns, so the bytes are on file before the caller opens the path. Writing to a
  // name again replaces the old content, which the case loops below rely on.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }
  // Builds the name and creates nothing, so a test can also use it for a file that must be
  // missing.
  std::string path(const std::string& name) { return dir_ + "/" + name; }

  std::string dir_;
};

// One well-formed PGM and what it must decode to, with the pixels row by row from the top. The
// bytes are a std::string because raw files may hold NUL bytes, and those are appended as single
// chars since a literal would end at the first one.
struct DecodeCase {
  const char* what;
  std::string bytes;
  int width, height;
  std::vector<unsigned char> pixels;
};

TEST_F(ImageFiles, PgmVariantsDecodeToTheirGreyValues) {
  // Two big-endian samples: 0xffff is the maximum and gives 255, while 0x8080 is 32896 = 128 * 257
  // and gives exactly 128.
  std::string raw16 = std::string("P5 2 1 65535\n") + '\xff' + '\xff' + '\x80' + '\x80';
  // Grey values are stretched from the file's maximum to 255: with maximum 15 the value 7 becomes
  // 7 * 17 = 119, and with maximum 100 the byte 0x64 (100) becomes 255.
  const DecodeCase cases[] = {
      {"plain", "P2\n3 2\n255\n0 50 100\n150 200 250\n", 3, 2, {0, 50, 100, 150, 200, 250}},
      {"comments between every field",
       "P2 # magic\n# a line\n2 # width\n1\n# maxval next\n255 # end\n7 9\n", 2, 1, {7, 9}},
      {"maximum 15 scaled to 0..255", "P2 3 1 15 0 7 15", 3, 1, {0, 119, 255}},
      {"raw", std::string("P5\n2 2\n255\n") + '\x00' + '\x10' + '\x80' + '\xff', 2, 2,
       {0, 16, 128, 255}},
      {"raw with a comment in the header", std::string("P5\n#c\n1 1\n255\n") + 'A', 1, 1,
       {65}},
      {"raw, 16 bits big-endian", raw16, 2, 1, {255, 128}},
      {"raw, maximum 100", std::string("P5 2 1 100\n") + '\x00' + '\x64', 2, 1, {0, 255}},
  };
  for (const DecodeCase& c : cases) {
    GreyImage image;
    std::string error;
    ASSERT_TRUE(tavorin_tool::readGreyImage(write("in.pgm", c.bytes), image, error))
        << c.what << ": " << error;
    EXPECT_EQ(image.width, c.width) << c.what;
    EXPECT_EQ(image.height, c.height) << c.what;
    EXPECT_EQ(image.pixels, c.pixels) << c.what;
  }
}

// Checks the wording as well as the refusal, so a file turned down for the wrong reason fails the
// test.
TEST_F(ImageFiles, MalformedPgmIsRefusedWithTheReason) {
  // Pixel positions in the messages count from 0: after "1 2 3" the missing value is pixel 3 of 4.
  // In the "too large" case each side is 2^40 - 1, which fits in 64 bits while the product of the
  // two does not.
  const struct {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"P2\n2 2\n255\n1 2 3\n", "at pixel 3 of 4"},
      {"P2\n2 1\n255\n1 x\n", "at pixel 1 of 2"},
      {"P2\n2 1\n15\n1 16\n", "above the maximum 15"},
      {"P2\n0 4\n255\n", "has no pixels"},
      {"P2\n2 2\n0\n0 0 0 0", "outside 1..65535"},
      {"P2\n2 2\n70000\n0 0 0 0", "outside 1..65535"},
      {"P2\n2\n", "header is incomplete"},
      {"P2\n1099511627775 1099511627775 255\n", "too large"},
      {std::string("P5\n2 2\n255\n") + "ab", "truncated (2 of 4 bytes)"},
      {"P5\n2 2\n255", "not followed by pixel data"},
      {"P7\n", "not a PGM, PNG or JPEG"},
      {"", "not a PGM, PNG or JPEG"},
  };
  for (const auto& c : cases) {
    GreyImage image;
    std::string error;
    EXPECT_FALSE(tavorin_tool::readGreyImage(write("bad.pgm", c.bytes), image, error))
        << c.bytes;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.bytes << " gave: " << error;
    // A refused file must leave the image empty, with no size or pixels from the part that was
    // read before the error.
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.pixels.empty());
  }
  GreyImage image;
  std::string error;
  EXPECT_FALSE(tavorin_tool::readGreyImage(path("missing.pgm"), image, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // On Linux a directory can be opened for reading and fails at the read itself, so it needs a
  // check apart from the missing file.
  EXPECT_FALSE(tavorin_tool::readGreyImage(dir_, image, error));
  EXPECT_EQ(error, "is a directory");
}

// The steps of 7 across and 13 down differ, so swapped axes or a shifted row change the pixels.
// Values wrap at 256: in a picture 37 wide, pixel (36, 1) is 252 + 13 = 265, stored as 9.
GreyImage gradient(int width, int height) {
  GreyImage image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.pixels.push_back(static_cast<unsigned char>((x * 7 + y * 13) % 256));
  return image;
}

TEST_F(ImageFiles, WrittenFilesReadBackAsTheSamePixels) {
  GreyImage original = gradient(37, 23);
  std::string error;
  ASSERT_TRUE(tavorin_tool::writePgm(path("a.pgm"), original, error)) << error;
  ASSERT_TRUE(tavorin_tool::writePng(path("grey.png"), original, 1, error)) << error;
  ASSERT_TRUE(tavorin_tool::writePng(path("rgb.png"), original, 3, error)) << error;
  // PGM and PNG are lossless, and three equal channels must come back as that same grey, so the
  // comparison is exact for the three files.
  for (const char* name : {"a.pgm", "grey.png", "rgb.png"}) {
    GreyImage back;
    ASSERT_TRUE(tavorin_tool::readGreyImage(path(name), back, error)) << name << ": " << error;
    EXPECT_EQ(back.width, original.width) << name;
    EXPECT_EQ(back.height, original.height) << name;
    EXPECT_EQ(back.pixels, original.pixels) << name;
  }
  // JPEG is lossy; a flat image survives quality 100 within one grey level.
  GreyImage flat;
  flat.width = 16;
  flat.height = 16;
  flat.pixels.assign(256, 77);
  ASSERT_TRUE(tavorin_tool::writeJpeg(path("flat.jpg"), flat, 100, error)) << error;
  GreyImage back;
  ASSERT_TRUE(tavorin_tool::readGreyImage(path("flat.jpg"), back, error)) << error;
  // Asserted before the loop, because a loop over an empty result would check nothing and pass.
  ASSERT_EQ(back.pixels.size(), flat.pixels.size());
  for (unsigned char v : back.pixels) EXPECT_NEAR(v, 77, 1);
}

TEST(Picture, LinesIncludeBothEndsAndClipAtTheBorder) {
  GreyImage grey;
  grey.width = 8;
  grey.height = 4;
  grey.pixels.assign(32, 100);
  Picture picture = Picture::fromGrey(grey, 0.5);
  // The factor 0.5 darkens the grey: 100 becomes 50 in each channel. Undrawn pixels therefore
  // can't be taken for red, which needs 255 in the first channel and 0 in the second.
  EXPECT_EQ(picture.rgb[0], 50);
  const unsigned char red[3] = {255, 0, 0};
  picture.drawLine(1, 1, 5, 1, red);
  for (int x = 0; x < 8; ++x) {
    // Row 1 starts at pixel 8 and each pixel takes three bytes, so x = 1 has its red at byte 27.
    bool drawn = picture.rgb[3 * (8 + x)] == 255 && picture.rgb[3 * (8 + x) + 1] == 0;
    EXPECT_EQ(drawn, x >= 1 && x <= 5) << x;
  }
  // Far outside, and crossing the picture from far away: no write outside.
  Picture copy = picture;
  picture.drawLine(-1e9, -1e9, -1e9 + 5, -1e9, red);
  // 1e300 fits no integer type, so such coordinates have to be clipped while they are still
  // doubles; converting them first would be undefined behaviour.
  picture.drawLine(1e300, 0, 2e300, 0, red);
  EXPECT_EQ(picture.rgb, copy.rgb);
  // A line from far away across the picture is drawn across all of it.
  picture.drawLine(-1e12, 2, 1e12, 2, red);
  // Pixels 16 to 23 are row 2. Stepping from -1e12 to 1e12 pixel by pixel would take 2e12 steps,
  // so the line has to be cut to the picture before it is walked.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(picture.rgb[3 * (16 + x)], 255) << x;
  EXPECT_EQ(picture.rgb.size(), copy.rgb.size());
}

TEST(Picture, OutlinesCloseAndMarkTheirFirstCorner) {
  GreyImage grey;
  grey.width = 20;
  grey.height = 20;
  grey.pixels.assign(400, 100);
  Picture picture = Picture::fromGrey(grey, 1.0);
  const unsigned char green[3] = {0, 255, 0};
  // Corners are x, y pairs in drawing order: (4, 4), (15, 4), (15, 15), (4, 15). The side x = 4 is
  // drawn only if the last corner is joined back to the first.
  const double corners[8] = {4, 4, 15, 4, 15, 15, 4, 15};
  picture.drawOutline(corners, green);
  // Tests the green channel, which is 100 in the background and 255 where something was drawn.
  auto isGreen = [&](int x, int y) { return picture.rgb[3 * (y * 20 + x) + 1] == 255; };
  for (int t = 4; t <= 15; ++t) {
    EXPECT_TRUE(isGreen(t, 4) && isGreen(t, 15) && isGreen(4, t) && isGreen(15, t)) << t;
    EXPECT_TRUE(isGreen(t, 5) && isGreen(5, t)) << "two pixels wide";
  }
  EXPECT_TRUE(isGreen(2, 2) && isGreen(6, 6)) << "the first corner's block";
  // (17, 17) and (13, 13) lie two pixels either side of the corner (15, 15), as (6, 6) and (2, 2)
  // do of the first corner, so they would be green if that corner had a block too. (10, 10) shows
  // that the inside is not filled.
  EXPECT_FALSE(isGreen(17, 17) || isGreen(10, 10) || isGreen(13, 13));
  // A diamond so large that the picture lies inside it and no side crosses it. The step passes if
  // the call returns without touching memory outside the picture.
  const double far[8] = {1e300, 0, 0, 1e300, -1e300, 0, 0, -1e300};
  picture.drawOutline(far, green);  // clipped, no block off the picture
}

TEST_F(ImageFiles, PicturesArePngUnlessNamedPgm) {
  Picture picture = Picture::fromGrey(gradient(5, 3), 1.0);
  std::string error;
  ASSERT_TRUE(picture.write(path("out.png"), error)) << error;
  // The capital ending must select PGM just as ".pgm" would.
  ASSERT_TRUE(picture.write(path("out.PGM"), error)) << error;
  std::ifstream png(path("out.png"), std::ios::binary), pgm(path("out.PGM"), std::ios::binary);
  std::string pngStart(8, '\0'), pgmStart(2, '\0');
  png.read(&pngStart[0], 8);
  pgm.read(&pgmStart[0], 2);
  // These eight bytes are the signature that starts a PNG file.
  EXPECT_EQ(pngStart, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(pgmStart, "P5");
  GreyImage back;
  ASSERT_TRUE(tavorin_tool::readGreyImage(path("out.PGM"), back, error)) << error;
  EXPECT_EQ(back.pixels, gradient(5, 3).pixels);  // grey stays grey through luma
  // A directory that does not exist must come back as false, not as a silent success.
  EXPECT_FALSE(picture.write(dir_ + "/no/such/dir/out.png", error));
}

// An upright picture with a bright block near its top-left corner on a
// smooth ramp: every turn and mirror of it is told apart.
GreyImage upright(int width, int height) {
  GreyImage image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool block = x >= 4 && x < 14 && y >= 3 && y < 9;
      // The ramp peaks at 20 + 94 + 31 = 145 in the 48 x 32 picture, so it doesn't wrap and stays
      // well below the block's 250.
      image.pixels.push_back(static_cast<unsigned char>(block ? 250 : 20 + 2 * x + y));
    }
  return image;
}

// The image a camera stores for the orientation tag, from where the tag's
// definition puts the stored row 0 and column 0 in the upright view:
// stored pixel (x, y) shows at upright position shown(x, y).
GreyImage storedFor(const GreyImage& up, int orientation) {
  // Orientations 5 to 8 exchange rows and columns, so a 48 x 32 view is stored 32 wide and 48
  // high.
  const bool swap = orientation >= 5;
  GreyImage s;
  s.width = swap ? up.height : up.width;
  s.height = swap ? up.width : up.height;
  s.pixels.resize(up.pixels.size());
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      // Orientation 1 has no case below and keeps this plain copy.
      int ux = x, uy = y;
      switch (orientation) {
        case 2: ux = s.width - 1 - x; break;                              // row 0 top, column 0 right
        case 3: ux = s.width - 1 - x; uy = s.height - 1 - y; break;       // bottom, right
        case 4: uy = s.height - 1 - y; break;                             // bottom, left
        case 5: ux = y; uy = x; break;                                    // left, top
        // With the 48 x 32 view, s.height is 48: stored (0, 0) takes upright (47, 0), the top
        // right corner, and stored (0, 47) takes upright (0, 0).
        case 6: ux = s.height - 1 - y; uy = x; break;                     // right, top
        case 7: ux = s.height - 1 - y; uy = s.width - 1 - x; break;       // right, bottom
        case 8: ux = y; uy = s.width - 1 - x; break;                      // left, bottom
      }
      s.pixels[static_cast<size_t>(y) * s.width + x] =
          up.pixels[static_cast<size_t>(uy) * up.width + ux];
    }
  return s;
}

// Stores the upright picture turned for each tag value, then expects the readers to undo the turn.
// The sizes are asserted first because the pixel loops index the result by the size of the
// original.
TEST_F(ImageFiles, ExifOrientationTurnsJpegsUpright) {
  const GreyImage up = upright(48, 32);
  std::string error;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string file = path("o" + std::to_string(orientation) + ".jpg");
    ASSERT_TRUE(tavorin_tool::writeJpeg(file, storedFor(up, orientation), 100, error,
                                        orientation)) << error;
    GreyImage back;
    ASSERT_TRUE(tavorin_tool::readGreyImage(file, back, error)) << error;
    ASSERT_EQ(up.width, back.width) << orientation;
    ASSERT_EQ(up.height, back.height) << orientation;
    int worst = 0;
    for (size_t i = 0; i < up.pixels.size(); ++i)
      worst = std::max(worst, std::abs(up.pixels[i] - back.pixels[i]));
    // The limit leaves room for JPEG ringing around the block's hard edges. A picture left
    // mirrored or upside down would set the block's 250 against a ramp of at most 145, a
    // difference of 105 or more.
    EXPECT_LE(worst, 16) << "orientation " << orientation << ": JPEG loss only";

    // The picture to draw on is turned the same way (the JPEG holds grey in
    // colour channels, so its colour decode is grey within rounding).
    Picture picture;
    ASSERT_TRUE(tavorin_tool::readPicture(file, picture, error)) << error;
    ASSERT_EQ(back.width, picture.width);
    ASSERT_EQ(back.height, picture.height);
    for (size_t i = 0; i < back.pixels.size(); ++i)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(back.pixels[i], picture.rgb[3 * i + c], 1) << i;
  }
}

// Tag value 1 means already upright, so it must change nothing. Quality 90 is lossy, but both
// files compress the same pixels in the same way, so their decoded pixels must match exactly.
TEST_F(ImageFiles, JpegsWithoutATurnDecodeAsBefore) {
  const GreyImage image = upright(40, 24);
  std::string error, plainBytes, taggedBytes;
  ASSERT_TRUE(tavorin_tool::writeJpeg(path("plain.jpg"), image, 90, error)) << error;
  ASSERT_TRUE(tavorin_tool::writeJpeg(path("one.jpg"), image, 90, error, 1)) << error;
  GreyImage plain, tagged;
  ASSERT_TRUE(tavorin_tool::readGreyImage(path("plain.jpg"), plain, error)) << error;
  ASSERT_TRUE(tavorin_tool::readGreyImage(path("one.jpg"), tagged, error)) << error;
  EXPECT_EQ(plain.pixels, tagged.pixels);
  EXPECT_EQ(plain.width, tagged.width);
}

TEST(ExifOrientation, MalformedSegmentsCountAsUpright) {
  // Wraps a segment between the start-of-image marker and a start-of-scan header. The explicit
  // lengths keep the zero bytes that would otherwise end the literals.
  auto jpeg = [](const std::string& segment) {
    return std::string("\xff\xd8", 2) + segment + std::string("\xff\xda\x00\x02", 4);
  };
  // Builds an APP1 segment around a TIFF body. Its big-endian length counts its own two bytes but
  // not the marker: a body of 22 bytes makes a payload of 28 and a length of 30.
  auto tiff = [](const std::string& body) {
    const std::string payload = std::string("Exif\0\0", 6) + body;
    const size_t length = payload.size() + 2;
    return std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xff) + payload;
  };
  // Big-endian: header, directory at 8 with one entry, orientation SHORT 1 value 6.
  const std::string bigEndian = tiff(std::string("MM\0\x2a\0\0\0\x08\0\x01"
                                                 "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 22));
  const std::string segment = tavorin_tool::exifOrientationSegment(8);
  // Damages copies of a good segment. After 4 bytes of marker and length and 6 of "Exif\0\0", the
  // TIFF data starts at byte 10 and its first directory entry at byte 20, so the copy cut to 20
  // bytes ends just before that entry.
  std::string valueNine = segment, asLong = segment, truncated = segment.substr(0, 20);
  // Byte 28 is the low byte of the little-endian value; 9 is outside the valid 1..8.
  valueNine[4 + 24] = 9;
  // Byte 22 is the low byte of the entry's type; TIFF type 4 is LONG, where the orientation must
  // be SHORT, type 3.
  asLong[4 + 18] = 4;
  // The three well-formed cases show that the reader does find tags, so the 1 expected elsewhere
  // can't come from a reader that finds nothing. "\x04" and "ab" are separate literals because a
  // and b are hex digits and would extend the escape.
  const struct {
    const char* what;
    std::string bytes;
    int orientation;
  } cases[] = {
      {"little-endian, orientation 8", jpeg(segment), 8},
      {"big-endian, orientation 6", jpeg(bigEndian), 6},
      {"after another segment", jpeg(std::string("\xff\xe0\x00\x04" "ab", 6) + segment), 8},
      {"not a JPEG", segment, 1},
      {"after the image data", std::string("\xff\xd8\xff\xda\x00\x02", 6) + segment, 1},
      {"value 9", jpeg(valueNine), 1},
      {"a LONG value", jpeg(asLong), 1},
      {"a segment longer than the file", jpeg(truncated), 1},
      {"a directory beyond the segment", jpeg(tiff(std::string("II\x2a\0\xff\0\0\0", 8))), 1},
      {"no TIFF header", jpeg(tiff("XX")), 1},
      {"an empty file", std::string(), 1},
  };
  for (const auto& c : cases) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // The size goes along with the pointer because the data may end anywhere, even at byte 0 for
    // the empty file.
    EXPECT_EQ(c.orientation, tavorin_tool::jpegOrientation(data, c.bytes.size())) << c.what;
  }
}

TEST_F(ImageFiles, ColourFilesGiveTheirColourToPicturesAndLumaToGrey) {
  Picture colourful;
  colourful.width = 3;
  colourful.height = 2;
  // Six pixels, row by row: red, green and blue, then two mixed colours and the grey 7, 7, 7,
  // whose luma must be exactly 7.
  colourful.rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 200, 100, 50, 7, 7, 7};
  std::string error;
  ASSERT_TRUE(colourful.write(path("c.png"), error)) << error;
  Picture back;
  ASSERT_TRUE(tavorin_tool::readPicture(path("c.png"), back, error)) << error;
  EXPECT_EQ(colourful.rgb, back.rgb);
  GreyImage grey;
  ASSERT_TRUE(tavorin_tool::readGreyImage(path("c.png"), grey, error)) << error;
  ASSERT_EQ(6u, grey.pixels.size());
  EXPECT_EQ(7, grey.pixels[5]);
  EXPECT_GT(grey.pixels[1], grey.pixels[0]);  // green is brighter than red
  EXPECT_GT(grey.pixels[0], grey.pixels[2]);  // and red than blue

  ASSERT_TRUE(tavorin_tool::writePgm(path("g.pgm"), gradient(4, 3), error)) << error;
  ASSERT_TRUE(tavorin_tool::readPicture(path("g.pgm"), back, error)) << error;
  // 4 x 3 pixels give 36 channel bytes, and i / 3 is the pixel that byte i belongs to. The picture
  // still held the 3 x 2 colours, so the read must replace both size and content.
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(gradient(4, 3).pixels[i / 3], back.rgb[i]) << "grey stays grey";
  ASSERT_TRUE(tavorin_tool::writePng(path("g.png"), gradient(4, 3), 1, error)) << error;
  ASSERT_TRUE(tavorin_tool::readPicture(path("g.png"), back, error)) << error;
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(gradient(4, 3).pixels[i / 3], back.rgb[i]) << "grey stays grey";
  EXPECT_FALSE(tavorin_tool::readPicture(path("missing.png"), back, error));
  // The picture held 36 bytes from the read before, so this shows that a failed read clears it.
  EXPECT_TRUE(back.rgb.empty());
}

// A corrupt JPEG whose scan reads a Huffman table the file never defined:
// the decoder's fresh state must not carry what the heap held before, or the
// same file decodes or is refused at random (and grey and colour disagree).
// CTest runs this case once more with glibc filling fresh allocations
// (MALLOC_PERTURB_), where the decoder without zeroed state decodes it.
TEST(CorruptJpeg, IsRefusedWhateverTheHeapHeld) {
  const std::string file = std::string(TAVORIN_FIXTURES_DIR) + "/undefined-huffman-table.jpg";
  GreyImage grey;
  std::string error;
  EXPECT_FALSE(tavorin_tool::readGreyImage(file, grey, error));
  // A wrong fixture path would also make the read return false; the message proves that the file
  // was found and refused by the decoder.
  EXPECT_NE(std::string::npos, error.find("Corrupt JPEG")) << error;
  Picture picture;
  EXPECT_FALSE(tavorin_tool::readPicture(file, picture, error));
  EXPECT_NE(std::string::npos, error.find("Corrupt JPEG")) << error;
}

// Shrinking averages the source area of each output pixel, partly covered
// pixels by their share.
TEST(Shrink, AveragesTheCoveredArea) {
  GreyImage row;
  row.width = 3;
  row.height = 1;
  row.pixels = {0, 90, 180};
  GreyImage out = tavorin_tool::shrink(row, 2.0 / 3.0);
  EXPECT_EQ(2, out.width);
  // One row times 2/3 truncates to 0, but the result must keep at least one row.
  EXPECT_EQ(1, out.height);
  EXPECT_EQ((std::vector<unsigned char>{30, 150}), out.pixels);  // (0 + 45) / 1.5, (45 + 180) / 1.5

  GreyImage square;
  square.width = square.height = 4;
  square.pixels = {0, 4, 8, 8, 4, 0, 8, 8, 1, 1, 2, 2, 1, 1, 2, 2};
  // Each output pixel covers a 2 x 2 block: the first is (0 + 4 + 4 + 0) / 4 = 2, a value that
  // picking a single source pixel could not give.
  out = tavorin_tool::shrink(square, 0.5);
  EXPECT_EQ((std::vector<unsigned char>{2, 8, 1, 2}), out.pixels);

  GreyImage flat;
  flat.width = 7;
  flat.height = 5;
  flat.pixels.assign(35, 77);
  // Equal pixels must stay 77 at awkward factors, which fails if the shares don't add up to the
  // covered area or the result is rounded down. Sizes truncate but stay at least 1: 0.33 gives 2 x
  // 1, and 0.01 gives 1 x 1.
  for (double f : {0.99, 0.7, 0.33, 0.01}) {
    out = tavorin_tool::shrink(flat, f);
    EXPECT_EQ(std::max(1, int(7 * f)), out.width) << f;
    EXPECT_EQ(std::max(1, int(5 * f)), out.height) << f;
    for (unsigned char v : out.pixels) EXPECT_EQ(77, v) << f;
  }
  EXPECT_EQ(flat.pixels, tavorin_tool::shrink(flat, 1.0).pixels);
}

}  // namespace
