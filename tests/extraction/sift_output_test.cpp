// The driver's keypoint text must be the stream's own text, byte for byte:
// the fast number formatter against the stream on many values, and whole
// keypoint files against text rebuilt from the records with the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-simd.h"
#include "util/testutil.h"

namespace {

// The oracle for formatFixed. The stream widens the float to double, which is exact, so the
// rounding works on the float's true value and not on its short decimal form.
std::string streamFixed(float v, int decimals) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(decimals) << v;
  return os.str();
}

TEST(SiftDriverText, FixedNotationMatchesTheStream) {
  testutil::seed(11);
  std::mt19937& rng = testutil::rng();
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.125f, 0.375f, 0.625f, 1.125f, 2.5f, 0.0625f,
                               0.03125f, 1.0e-45f, -1.0e-45f, 1.0e-38f, 0.004999f, 0.005f, 0.0049999999f, -0.005f,
                               0.0005f, 6.2831855f, 3.1415927f, 639.995f, 479.995f, 9.995f, 99.995f,
                               std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                               9.0e12f, 9.007199e12f, 9.0072e15f, 9.0e15f, 1.0e16f, 4294967296.0f, 1.8446744e19f};
  // Halves at every decimal place (exact ties where the float can hold them),
  // their neighbours one unit in the last place away, and decimal boundaries.
  for (int k = 0; k < 4000; ++k) {
    // Adds half of a power of two to k / 8. For k = 3 this is 0.375 + 0.0625 = 0.4375, an exact
    // tie at three decimals, where the tie rule decides; the neighbours pushed below must round
    // clearly down or up.
    const float base = static_cast<float>(k) / 8.0f + 0.5f / static_cast<float>(1 << (k % 12));
    values.push_back(base);
    values.push_back(std::nextafter(base, 0.0f));
    values.push_back(std::nextafter(base, 1e9f));
    values.push_back(-base);
    for (int d = 1; d <= 3; ++d) {
      // Decimal halves that a float mostly cannot hold: k = 2, d = 2 gives 2.5 / 100 = 0.025,
      // stored slightly to one side. The formatter must round by the stored value, not by the
      // decimal it looks like.
      const float b = (static_cast<float>(k) + 0.5f) / static_cast<float>(std::pow(10.0, d));
      values.push_back(b);
      values.push_back(std::nextafter(b, 0.0f));
      values.push_back(std::nextafter(b, 1e9f));
    }
  }
  // Random bit patterns over every exponent, and values in the keypoint range.
  for (int k = 0; k < 200000; ++k) {
    // Reinterpreting raw bits spreads the values over all exponents, so subnormals, infinities and
    // NaNs turn up as well.
    const uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
    values.push_back(std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng));
  }
  long fast = 0;
  for (float v : values) {
    for (int d = 0; d <= 6; ++d) {
      char text[32];
      // Returns the number of characters written, or a negative number when it leaves the value to
      // the stream.
      const int n = SiftEngine::Detail::formatFixed(text, v, d);
      if (n < 0) {
        // Left to the stream: only non-finite values and huge ones.
        EXPECT_TRUE(!std::isfinite(v) || std::fabs(static_cast<double>(v)) * std::pow(10.0, d) >= 9.0e15) << v;
        continue;
      }
      ++fast;
      // The text is compared by its returned length and need not end in a null. The bound keeps it
      // well inside the 32-byte buffer.
      ASSERT_LE(n, 21);
      ASSERT_EQ(std::string(text, static_cast<size_t>(n)), streamFixed(v, d))
          << std::hexfloat << v << " decimals " << d;
    }
  }
  // About 452,000 values at seven precisions make some 3.16 million attempts. Without this floor,
  // a formatter that declined nearly everything would still pass.
  EXPECT_GT(fast, 2000000);
}

// Fixed notation alone is accepted. Each refused stream differs from a default one in a single
// setting (width, base or sign), so each condition is tested by itself.
TEST(SiftDriverText, PlainStreamConditions) {
  std::ostringstream os;
  os << std::fixed;
  EXPECT_TRUE(SiftEngine::Detail::plainNumberStream(os));
  std::ostringstream wide;
  wide.width(5);
  EXPECT_FALSE(SiftEngine::Detail::plainNumberStream(wide));
  std::ostringstream hex;
  hex << std::hex;
  EXPECT_FALSE(SiftEngine::Detail::plainNumberStream(hex));
  std::ostringstream plus;
  plus << std::showpos;
  EXPECT_FALSE(SiftEngine::Detail::plainNumberStream(plus));
}

TEST(SiftDriverText, DescriptorTextMatchesTheStream) {
  std::vector<float> descr(128);
  // These values are exact in binary, and 512 times them is a whole number: 2i, plus 128 where i
  // is a multiple of 3. At i = 126 that is 380, which no longer fits a byte and is stored as 380 -
  // 256 = 124.
  for (int i = 0; i < 128; ++i) descr[i] = static_cast<float>(i * 2) / 512.0f + (i % 3 == 0 ? 0.25f : 0.0f);
  std::vector<double> records;
  int count = 0;
  std::ostringstream fast;
  insertDescriptor(fast, descr.data(), false, false, &count, &records);
  std::ostringstream expected;
  // Built from the records, so this compares only the text with the recorded values; the values
  // themselves are checked in DescriptorBytesMatchTheTruncationFormula.
  for (int i = 0; i < 128; ++i) expected << ' ' << static_cast<unsigned>(records[i]);
  EXPECT_EQ(fast.str(), expected.str());
  // A decorated stream keeps its own formatting.
  std::ostringstream hex;
  hex << std::hex;
  insertDescriptor(hex, descr.data(), false, false, &count, &records);
  std::ostringstream hexExpected;
  hexExpected << std::hex;
  // The second call appended its 128 values to the same records, hence the offset.
  for (int i = 0; i < 128; ++i) hexExpected << ' ' << static_cast<unsigned>(records[128 + i]);
  EXPECT_EQ(hex.str(), hexExpected.str());
}

TEST(SiftDriverScaleSpace, SampleBytesMatchTheOneSampleConversion) {
  // The first test is written as a negation so that NaN, which fails every comparison, becomes 0
  // along with the negatives. Adding 0.5 before the truncation rounds halves up: 0.5 gives 127.5 +
  // 0.5 = 128.
  auto reference = [](float v) {
    if (!(v > 0)) v = 0;
    if (v > 1) v = 1;
    return static_cast<int>(v * 255.0f + 0.5f);
  };
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.0f / 255.0f, 0.5f / 255.0f,
                               std::nextafter(0.5f / 255.0f, 0.0f), std::nextafter(1.0f, 2.0f),
                               std::nextafter(1.0f, 0.0f), 1e-45f, -1e-45f,
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  for (int k = 0; k <= 255; ++k) {
    // The point where the byte should step from k to k + 1, with the floats on either side of it;
    // a version that rounds or multiplies differently would slip here first. For k = 255 the point
    // lies above 1 and tests the clamp.
    const float b = (k + 0.5f) / 255.0f;
    values.insert(values.end(), {b, std::nextafter(b, 0.0f), std::nextafter(b, 1.0f), k / 255.0f});
  }
  testutil::seed(12);
  for (int k = 0; k < 100000; ++k) {
    const uint32_t bits = static_cast<uint32_t>(testutil::rng()());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
    values.push_back(std::uniform_real_distribution<float>(-0.1f, 1.1f)(testutil::rng()));
  }
  // Every version (the dispatched one, the portable loop, the SSE2 lanes), at
  // every length and start, so both the four-wide part and the rest run.
  std::vector<std::pair<const char*, void (*)(const float*, int, int*)>> versions = {
      {"dispatched", SiftEngine::Detail::samplesToBytes}, {"portable", SiftEngine::Detail::samplesToBytesPortable}};
#if TAVORIN_X86_KERNELS
  // The SSE2 function is named only in builds with the x86 kernels; elsewhere the other two
  // versions are still compared.
  versions.push_back({"sse2", SiftEngine::Detail::samplesToBytesSse2});
#endif
  for (const auto& version : versions)
    for (size_t start = 0; start < 7; ++start) {
      // The length shrinks as start grows, so the seven runs cover every remainder modulo 4 as
      // well as different alignments of the input.
      const int n = static_cast<int>(values.size() - start);
      // No sample converts to -1, so a slot that a version fails to write is noticed.
      std::vector<int> out(static_cast<size_t>(n), -1);
      version.second(values.data() + start, n, out.data());
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(out[i], reference(values[start + i])) << version.first << " " << std::hexfloat << values[start + i];
    }
}

TEST(SiftDriverText, DescriptorBytesMatchTheTruncationFormula) {
  // Multiplies by 512, truncates towards zero to 16 bits and keeps the low byte: 0.6 gives 307.2,
  // then 307, then 51; -0.1 gives -51.2, then -51, then 205.
  auto reference = [](float d) {
    const float product = 512.0f * d;
    // The range check comes first because converting an out-of-range float to int is undefined.
    // The bounds are open at -32769 and 32768, as truncation still brings everything between them
    // into 16 bits. NaN fails both comparisons and, like any value out of range, becomes -32768,
    // whose low byte is 0.
    const int16_t v = (product > -32769.0f && product < 32768.0f) ? static_cast<int16_t>(static_cast<int>(product))
                                                                   : static_cast<int16_t>(-32768);
    return static_cast<double>(static_cast<uint16_t>(v) & 0xff);
  };
  // Many of these sit around the 16-bit limits: 64 x 512 is 32768, just out of range, while 63.998
  // gives 32766.976 and keeps the low byte 254.
  const float special[] = {0.0f, -0.0f, 0.25f, 0.5f, 0.6f, -0.1f, 1.0f, 63.998f, 64.0f, -64.0f, -64.001f,
                           -63.999f, 63.99999f, 1e9f, -1e9f, 1e-40f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  testutil::seed(13);
  for (int trial = 0; trial < 3000; ++trial) {
    float descr[128];
    for (int i = 0; i < 128; ++i) {
      // The source is drawn anew for each element, so ordinary, out-of-range and non-finite values
      // stand side by side, and a version handling several at once cannot let one affect its
      // neighbours.
      const unsigned pick = testutil::rng()() % 4;
      if (pick == 0) descr[i] = special[testutil::rng()() % (sizeof special / sizeof special[0])];
      else if (pick == 1) descr[i] = std::uniform_real_distribution<float>(-70.0f, 70.0f)(testutil::rng());
      else if (pick == 2) descr[i] = std::uniform_real_distribution<float>(0.0f, 0.5f)(testutil::rng());
      else {
        const uint32_t bits = static_cast<uint32_t>(testutil::rng()());
        std::memcpy(&descr[i], &bits, sizeof bits);
      }
    }
    std::vector<double> records;
    int count = 0;
    std::ostringstream none;
    // Only the records are looked at here; the stream is needed for the call and its content is
    // not checked.
    insertDescriptor(none, descr, false, false, &count, &records, false);
    ASSERT_EQ(records.size(), 128u);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(records[i], reference(descr[i])) << std::hexfloat << descr[i];
    // Every version of the encoding, bytes and values alike.
    std::vector<std::pair<const char*, void (*)(const float*, unsigned char*, double*)>> versions = {
        {"portable", SiftEngine::Detail::encodeDescriptorPortable}};
#if TAVORIN_X86_KERNELS
    versions.push_back({"sse2", SiftEngine::Detail::encodeDescriptorSse2});
#endif
    for (const auto& version : versions) {
      unsigned char bytes[128];
      double values[128];
      version.second(descr, bytes, values);
      for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(values[i], reference(descr[i])) << version.first << " " << std::hexfloat << descr[i];
        ASSERT_EQ(bytes[i], static_cast<unsigned char>(reference(descr[i]))) << version.first;
      }
    }
  }
}

// A decimal comma and digit grouping: the driver must leave such a locale's
// text to the stream.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The grouping string holds sizes as character codes, and the last one repeats, so this puts a
  // separator after every single digit: 123.45 becomes 1.2.3,45. Any number of 10 or more then
  // shows whether grouping was applied.
  std::string do_grouping() const override { return "\1"; }
};

class SiftDriverFile : public testing::Test {
protected:
  void SetUp() override {
    dir = testutil::makeTempDir();
    std::ifstream in(testutil::samplePath("rocket.pgm").c_str(), std::ios::binary);
    SiftEngine::extractPgm(in, image);
  }
  // extractPgm allocates the samples and the fixture owns them, so they are released here, after
  // every engine that run created is gone.
  void TearDown() override {
    delete[] image.data;
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Runs the driver on the sample with the service's vector plus extra
  // options; returns the key file's bytes.
  std::string run(const std::vector<std::string>& extra, int& count, std::vector<double>& records) {
    std::vector<std::string> args = {"sift", "bogusImage", "-o", dir + "/out.key", "--image-provided"};
    // All words must be in place before their addresses are taken, since growing the vector can
    // move the strings and leave argv pointing at old memory.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::vector<std::vector<int>>> gss;
    SiftEngine::Sift* sift = siftdriver(static_cast<int>(args.size()), argv.data(), &count, &records, gss,
                                        image.data, image.width, image.height);
    EXPECT_NE(sift, nullptr);
    // The engine is deleted before the key file is read back.
    delete sift;
    std::ifstream in((dir + "/out.key").c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The key file text of the records as the stream writes it.
  static std::string expectedText(const std::vector<double>& records, size_t perRecord, const char* sep,
                                  const std::locale& loc, bool floatingPoint = false) {
    std::ostringstream os;
    // The locale has to be set before the first number is written, because it governs the decimal
    // sign and the grouping.
    os.imbue(loc);
    os << std::fixed;
    // The bound admits whole records only, so a trailing partial one would never be read past its
    // end.
    for (size_t i = 0; i + perRecord <= records.size(); i += perRecord) {
      const double* r = &records[i];
      // Position and scale take two decimals and the angle three. The precision stays in force, so
      // floating-point descriptor values also get three. The casts restore the floats that the
      // records hold as doubles.
      os << std::setprecision(2) << static_cast<float>(r[0]) << sep << static_cast<float>(r[1]) << sep
         << static_cast<float>(r[2]) << sep << std::setprecision(3) << static_cast<float>(r[3]);
      // Starts at 6 because values 4 and 5, the scale index and the octave, are in the records but
      // not in the text. With 6 values per record the loop does nothing.
      for (size_t j = 6; j < perRecord; ++j) {
        if (floatingPoint) os << ' ' << static_cast<float>(r[j]);
        else os << ' ' << static_cast<unsigned>(r[j]);
      }
      os << "\n";
    }
    return os.str();
  }

  std::string dir;
  SiftEngine::PgmBuffer image = {0, 0, nullptr};
};

TEST_F(SiftDriverFile, KeypointFileIsTheStreamsText) {
  struct Case {
    std::vector<std::string> extra;
    size_t perRecord;
    bool floatingPoint;
  } cases[] = {{{}, 134, false}, {{"--no-descriptors"}, 6, false}, {{"--floating-point"}, 134, true},
               {{"--unnormalized"}, 134, false}};
  for (const Case& c : cases) {
    int count = 0;
    std::vector<double> records;
    const std::string text = run(c.extra, count, records);
    // Guards against an empty comparison: there must be more than 100 records.
    ASSERT_GT(records.size(), 100 * c.perRecord);
    // Compares inside EXPECT_TRUE so that a failure names the option and does not print two whole
    // key files.
    EXPECT_TRUE(text == expectedText(records, c.perRecord, " ", std::locale::classic(), c.floatingPoint))
        << (c.extra.empty() ? "default" : c.extra[0]);
  }
}

TEST_F(SiftDriverFile, FramesFromAFileUseTwoSpaces) {
  const std::string frames = dir + "/frames.txt";
  {
    std::ofstream out(frames.c_str());
    // Five frames, among them one with a negative coordinate, one far outside the image and one
    // with a tiny scale. None may be dropped, so the count below has to be 5.
    out << "10 20 2.5 0.125\n100.125 40.005 7.75 6.2831855\n-3 5 1.6 -0.0004\n1e30 2 3 4\n55 66 0.001 3\n";
  }
  int count = 0;
  std::vector<double> records;
  const std::string text = run({"--keypoints", frames, "--stable-order"}, count, records);
  EXPECT_EQ(count, 5);
  // The double space separates only the four frame values; descriptor values still follow a single
  // one.
  EXPECT_TRUE(text == expectedText(records, 134, "  ", std::locale::classic())) << text;
}

TEST_F(SiftDriverFile, OtherLocalesKeepTheStreamsText) {
  // The locale takes ownership of the facet and deletes it with its last copy.
  const std::locale comma(std::locale::classic(), new CommaPunct);
  // A new stream adopts the global locale of that moment, so this must be set before the driver
  // opens its key file. It is put back right after the run, before any check, so later tests do
  // not inherit it.
  const std::locale previous = std::locale::global(comma);
  int count = 0;
  std::vector<double> records;
  const std::string text = run({}, count, records);
  std::locale::global(previous);
  const std::string expected = expectedText(records, 134, " ", comma);
  // Shows that the locale really changes the text; without a comma in it, the equality below would
  // prove nothing.
  EXPECT_NE(expected.find(','), std::string::npos);
  EXPECT_TRUE(text == expected);
}

}  // namespace
