// The tavorin command's image decoding on corrupt JPEG Huffman tables: the
// decoder it uses writes past its tables when one declares more than 256
// codes, so such files are refused before decoding. Real JPEGs still decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tavorin-images.h"
#include "util/testutil.h"

namespace {

std::string huffmanSegment(int totalCodes) {
  std::string seg = {'\xFF', '\xC4'};
  std::string table(1, '\x00');  // class 0, table 0
  int left = totalCodes;
  for (int i = 0; i < 16; ++i) {
    const int c = left > 255 ? 255 : left;
    table.push_back(static_cast<char>(c));
    left -= c;
  }
  table.append(static_cast<size_t>(totalCodes), '\x01');
  const size_t length = table.size() + 2;
  seg.push_back(static_cast<char>(length >> 8));
  seg.push_back(static_cast<char>(length & 0xff));
  return seg + table;
}

class ImageDecoding : public ::testing::Test {
protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  bool decode(const std::string& bytes, tavorin_tool::GreyImage& img, std::string& error) {
    const std::string path = dir_ + "/image";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return tavorin_tool::readGreyImage(path, img, error);
  }

  std::string dir_;
};

TEST_F(ImageDecoding, HuffmanTablesDeclaringTooManyCodesAreRefused) {
  const std::string soi = {'\xFF', '\xD8'}, eoi = {'\xFF', '\xD9'};
  const std::string filledSoi = {'\xFF', '\xFF', '\xFF', '\xD8'};  // fill bytes are allowed
  for (int codes : {257, 1000, 16 * 255}) {
    tavorin_tool::GreyImage img;
    std::string error;
    EXPECT_FALSE(decode(soi + huffmanSegment(codes) + eoi, img, error)) << codes;
    EXPECT_NE(std::string::npos, error.find("Huffman")) << codes << ": " << error;
    EXPECT_FALSE(decode(filledSoi + huffmanSegment(codes) + eoi, img, error)) << codes;
    EXPECT_NE(std::string::npos, error.find("Huffman")) << codes << ": " << error;
    EXPECT_TRUE(img.pixels.empty());
  }
}

TEST_F(ImageDecoding, PngChunksLongerThanTheFileAreRefused) {
  // A real PNG of a sample, then the same bytes with its first data chunk
  // declaring 2 GB: refused before the decoder grows a buffer to that size.
  tavorin_tool::GreyImage sample;
  std::string error;
  ASSERT_TRUE(tavorin_tool::readGreyImage(testutil::samplePath("cat.pgm"), sample, error)) << error;
  const std::string path = dir_ + "/cat.png";
  for (int channels : {1, 3}) {
    ASSERT_TRUE(tavorin_tool::writePng(path, sample, channels, error)) << error;
    std::ifstream in(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tavorin_tool::GreyImage back;
    ASSERT_TRUE(decode(png, back, error)) << error;
    EXPECT_EQ(sample.pixels, back.pixels);

    const size_t idat = png.find("IDAT");
    ASSERT_NE(std::string::npos, idat);
    std::string hostile = png;
    hostile.replace(idat - 4, 4, std::string("\x80\x00\x00\x00", 4));
    EXPECT_FALSE(decode(hostile, back, error));
    EXPECT_NE(std::string::npos, error.find("chunk")) << error;
    EXPECT_TRUE(back.pixels.empty());
  }
}

TEST_F(ImageDecoding, RealJpegsStillDecode) {
  // A sample written as JPEG by the tools' own encoder, at two qualities.
  tavorin_tool::GreyImage sample;
  std::string error;
  ASSERT_TRUE(tavorin_tool::readGreyImage(testutil::samplePath("coffee.pgm"), sample, error)) << error;
  for (int quality : {50, 95}) {
    const std::string path = dir_ + "/coffee.jpg";
    ASSERT_TRUE(tavorin_tool::writeJpeg(path, sample, quality, error)) << error;
    tavorin_tool::GreyImage back;
    ASSERT_TRUE(tavorin_tool::readGreyImage(path, back, error)) << quality << ": " << error;
    EXPECT_EQ(sample.width, back.width);
    EXPECT_EQ(sample.height, back.height);
  }
}

}  // namespace
