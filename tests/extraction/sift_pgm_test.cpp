/*
 * Feeds string streams and small arrays to the PGM reader and writer and to the driver's helpers
 * for path names, extensions and descriptors, so no test touches a file. The tests mostly walk
 * tables of inputs and expected results. PGM input goes through read(), which turns a thrown
 * message into a string, so success and failure are both checked by comparing text. A successful
 * read leaves a new array in the buffer, which the test must delete[]; a failed one must leave the
 * buffer's three fields as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "extraction/basename.h"
#include "extraction/sift-driver.h"
#include "extraction/sift.h"

using SiftEngine::PgmBuffer;

namespace {

// Reads text as a PGM stream; returns the error message, or "" on success.
std::string read(const std::string& text, PgmBuffer& buffer) {
  std::istringstream in(text);
  try {
    SiftEngine::extractPgm(in, buffer);
  } catch (const SiftEngine::Exception& e) {
    return e.msg;
  }
  return "";
}

}  // namespace

TEST(SiftPgm, ReadsPlainAndRawWithComments) {
  struct Case {
    std::string text;
    int w, h;
    std::vector<float> samples;
  } cases[] = {
      {"P2\n3 2\n255\n0 51 255\n1 2 3\n", 3, 2, {0, 0.2f, 1, 1 / 255.f, 2 / 255.f, 3 / 255.f}},
      {"P2\n# width next\n2 # height\n1\n# max\n15\n0 15\n", 2, 1, {0, 1}},
      {"P 2 2 1 15 3 15", 2, 1, {3 / 15.f, 1}},
      // Raw samples are byte / 255 whatever the header's maximum says.
      {std::string("P5\n2 1\n15\n") + char(3) + char(15), 2, 1, {3 / 255.f, 15 / 255.f}},
      {std::string("P 5\n2 1\n255\n") + char(255) + char(0), 2, 1, {1, 0}},
  };
  for (const Case& c : cases) {
    PgmBuffer b = {0, 0, nullptr};
    // ASSERT rather than EXPECT: after a failed read b.data is still null, and the loop below
    // would index it.
    ASSERT_EQ(read(c.text, b), "") << c.text;
    EXPECT_EQ(b.width, c.w);
    EXPECT_EQ(b.height, c.h);
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_FLOAT_EQ(b.data[i], c.samples[i]) << c.text << " " << i;
    delete[] b.data;
  }
}

// The buffer starts as 7 x 8 with the address of a stack float, so a reader that wrote its fields
// early, or freed the old array, would show up. One comment line between header fields is
// accepted, but two in a row or one of 1100 characters is an error. Pixel numbers count from 0:
// "x" is the eighth sample, hence pixel=7. The size limit is tested closely: 16385 * 16384 is
// 16384 pixels above 2^28, while 70000 * 70000 does not even fit in 32 bits.
TEST(SiftPgm, ErrorsLeaveTheBufferAlone) {
  const std::string raw = "P5\n4 3\n255\n";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "File is not in PGM format"},
      {"P3\n1 1\n255\n0\n", "File is not in PGM format"},
      {"Q2\n1 1\n255\n0\n", "File is not in PGM format"},
      {"P2\n1 1\n256\n0\n", "Only <= 8-bit per channel PGM files are supported"},
      {"P2\n# one\n# two\n1 1\n255\n0\n", "PGM header parsing error"},
      {"P2\n1 1\n", "PGM header parsing error"},
      {"P2\n1 1\n255", "PGM header parsing error"},
      {"P2\n# " + std::string(1100, 'c') + "\n1 1\n255\n0\n", "PGM header parsing error"},
      {"P2\n1 1\n0\n0\n", "PGM header parsing error"},
      {"P2\n4 3\n255\n0 1 2 3 4 5 6 x 8 9 10 11\n", "PGM parsing error file (width=4 height=3 maxval=255 at pixel=7)"},
      {"P2\n0 3\n255\n", "PGM image size out of range (width=0 height=3; at most 2^28 pixels)"},
      {"P2\n-2 3\n255\n", "PGM image size out of range (width=-2 height=3; at most 2^28 pixels)"},
      {"P5\n70000 70000\n255\n", "PGM image size out of range (width=70000 height=70000; at most 2^28 pixels)"},
      {"P5\n16385 16384\n255\n", "PGM image size out of range (width=16385 height=16384; at most 2^28 pixels)"},
  };
  for (const Case& c : cases) {
    float sentinel = 0;
    PgmBuffer b = {7, 8, &sentinel};
    EXPECT_EQ(read(c.text, b), c.message) << c.text.substr(0, 40);
    EXPECT_EQ(b.width, 7);
    EXPECT_EQ(b.height, 8);
    EXPECT_EQ(b.data, &sentinel);
  }
  // A short raw file: the read fails and the message names the stream position.
  PgmBuffer b = {7, 8, nullptr};
  // Five of the twelve bytes that the header promises.
  const std::string msg = read(raw + "abcde", b);
  // rfind with position 0 can match only at the start, making this a prefix test; the number after
  // "pixel=" is left open.
  EXPECT_EQ(msg.rfind("PGM parsing error file (width=4 height=3 maxval=255 at pixel=", 0), 0u) << msg;
  EXPECT_EQ(b.data, nullptr);
}

TEST(SiftPgm, WritesRawClampedAndTruncated) {
  const float im[] = {1.5f, -0.2f, 0.5f, 1.0f, 0.0f, NAN};
  std::ostringstream out;
  SiftEngine::insertPgm(out, im, 3, 2);
  // 1.5 clamps to 255 and -0.2 to 0; 0.5 * 255 = 127.5 is cut to 127, not rounded to 128; NaN
  // becomes 0.
  const std::string expect = std::string("P5\n3 2\n255\n") + char(255) + char(0) + char(127) + char(255) + char(0) + char(0);
  EXPECT_EQ(out.str(), expect);
  std::ostringstream empty;
  SiftEngine::insertPgm(empty, im, 0, 0);
  EXPECT_EQ(empty.str(), "P5\n0 0\n255\n");

  // What is written reads back as byte / 255.
  PgmBuffer b = {0, 0, nullptr};
  ASSERT_EQ(read(out.str(), b), "");
  EXPECT_EQ(b.data[2], 127 / 255.f);
  delete[] b.data;
}

TEST(SiftPgm, BufferFromArrayCopies) {
  float data[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  PgmBuffer b = {0, 0, nullptr};
  float* p = SiftEngine::createPgmBufferFromArray(3, 2, data, b);
  EXPECT_EQ(p, b.data);
  EXPECT_NE(p, data);
  EXPECT_EQ(b.width, 3);
  EXPECT_EQ(b.height, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], data[i]);
  delete[] b.data;
}

TEST(SiftDriverFiles, PathBasename) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"a/b/", "b"}, {"a", "a"}, {"", "."}, {nullptr, "."}, {"/", "/"}, {"//", ""},
               {"///", ""},   {"/usr/lib", "lib"}, {"dir/photo.pgm", "photo.pgm"}, {"/x//", "x"}};
  for (const Case& c : cases) EXPECT_STREQ(pathBasename(c.path), c.base) << (c.path ? c.path : "(null)");

  // Long paths are cut to 4095 characters, never overrunning the buffer.
  const std::string longName(5000, 'x');
  EXPECT_EQ(std::strlen(pathBasename(longName.c_str())), 4095u);
  const std::string longPath = "dir/" + std::string(4200, 'y') + "/tail";
  // The cut to 4095 comes before the search for the last slash: of these 4209 characters "/tail"
  // is lost, leaving 4095 - 4 = 4091 after "dir/".
  const char* base = pathBasename(longPath.c_str());
  EXPECT_EQ(std::strlen(base), 4091u);  // the text after "dir/", cut before "/tail"
}

TEST(SiftDriverFiles, RemoveExtensionIgnoresCase) {
  struct Case {
    const char *name, *ext, *result;
  } cases[] = {{"photo.PGM", ".pgm", "photo"}, {"photo.jpg.pgm", ".pgm", "photo.jpg"},
               {"photo.png", ".pgm", "photo.png"}, {"a.key", ".KEY", "a"},
               {"x", ".pgm", "x"}, {".pgm", ".pgm", ""}, {"name", "", "name"}, {"\xe9.PGM", ".pgm", "\xe9"}};
  for (const Case& c : cases) EXPECT_EQ(removeExtension(c.name, c.ext), c.result) << c.name;
  EXPECT_TRUE(ciIsEqual('A', 'a'));
  EXPECT_FALSE(ciIsEqual('A', 'b'));
  // As a signed char this byte is negative, so it checks that case folding copes with values
  // outside ASCII.
  EXPECT_TRUE(ciIsEqual('\xe9', '\xe9'));
}

TEST(SiftDriverFiles, DescriptorByteEncoding) {
  struct Case {
    float value;
    int byte;
  } cases[] = {{0.25f, 128}, {0.5f, 0}, {0.6f, 51}, {-0.1f, 205}, {300 / 512.f, 44},
               {0.0f, 0},    {1000.f, 0}, {-1000.f, 0}, {NAN, 0}, {0.2f, 102}};
  const int n = sizeof cases / sizeof cases[0];
  float descr[128] = {0};
  for (int i = 0; i < n; ++i) descr[i] = cases[i].value;
  // Starting from 5 and from one existing record shows that a call adds to both and resets
  // neither.
  int count = 5;
  std::vector<double> records = {42};
  std::ostringstream text;
  insertDescriptor(text, descr, false, false, &count, &records);
  EXPECT_EQ(count, 6);
  ASSERT_EQ(records.size(), 129u);
  EXPECT_EQ(records[0], 42);
  std::istringstream back(text.str());
  for (int i = 0; i < 128; ++i) {
    const int expect = i < n ? cases[i].byte : 0;
    EXPECT_EQ(records[1 + i], expect) << i;
    // If the text ran out early, v would stay -1, which no expected byte equals.
    int v = -1;
    back >> v;
    EXPECT_EQ(v, expect) << i;
  }
  EXPECT_EQ(text.str().substr(0, 9), " 128 0 51");

  std::ostringstream bin;
  insertDescriptor(bin, descr, true, false, &count, &records);
  ASSERT_EQ(bin.str().size(), 128u);
  for (int i = 0; i < n; ++i) EXPECT_EQ(static_cast<unsigned char>(bin.str()[i]), cases[i].byte);

  // write = false: counted and recorded, nothing written.
  std::ostringstream none;
  insertDescriptor(none, descr, false, false, &count, &records, false);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(count, 8);
  // Three calls so far, each appending 128 values after the initial 42.
  EXPECT_EQ(records.size(), 1u + 3 * 128);
}

TEST(SiftDriverFiles, FloatingPointDescriptorsBigEndian) {
  float descr[128] = {0};
  descr[0] = 1.0f;
  descr[1] = -2.5f;
  descr[2] = 0.125f;
  int count = 0;
  std::vector<double> records;
  std::ostringstream bin;
  insertDescriptor(bin, descr, true, true, &count, &records);
  const std::string s = bin.str();
  ASSERT_EQ(s.size(), 512u);
  // IEEE single precision, high byte first: 1.0 is 3F800000, -2.5 is C0200000 and 0.125 is
  // 3E000000.
  const unsigned char expect[] = {0x3F, 0x80, 0, 0, 0xC0, 0x20, 0, 0, 0x3E, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<unsigned char>(s[i]), expect[i]) << i;
  // In floating-point mode the record holds the value itself, not the wrapped byte.
  EXPECT_EQ(records[1], -2.5);
  EXPECT_EQ(count, 1);

  std::ostringstream text;
  // insertDescriptor follows the number format already set on the stream, so the caller chooses
  // the precision.
  text << std::fixed << std::setprecision(3);
  insertDescriptor(text, descr, false, true, &count, &records);
  EXPECT_EQ(text.str().substr(0, 20), " 1.000 -2.500 0.125 ");
}
