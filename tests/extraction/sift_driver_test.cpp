#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "extraction/sift.h"
#include "util/testutil.h"

using SiftEngine::Sift;
typedef std::vector<std::vector<std::vector<int>>> Gss;

namespace {

struct Image {
  int width, height;
  std::vector<float> px;
};

// A smooth random texture with plenty of keypoints.
Image texture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> px(0, w - 1), py(0, h - 1), size(1.5, 5.0), amp(-0.3, 0.3);
  Image im{w, h, std::vector<float>(static_cast<size_t>(w) * h, 0.5f)};
  for (int i = 0; i < w * h / 80; ++i) {
    const double cx = px(rng), cy = py(rng), s = size(rng), a = amp(rng);
    const int x0 = std::max(0, int(cx - 4 * s)), x1 = std::min(w - 1, int(cx + 4 * s));
    const int y0 = std::max(0, int(cy - 4 * s)), y1 = std::min(h - 1, int(cy + 4 * s));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        im.px[y * w + x] += static_cast<float>(a * std::exp(-0.5 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (s * s)));
  }
  // Quantise like an 8-bit image, so a PGM file of it holds the same samples.
  for (float& p : im.px) p = static_cast<float>(std::min(255, std::max(0, int(p * 255 + 0.5)))) / 255.0f;
  return im;
}

void writePgm(const std::string& path, const Image& im) {
  std::ofstream out(path.c_str(), std::ios::binary);
  SiftEngine::insertPgm(out, im.px.data(), im.width, im.height);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One driver call with captured output.
struct DriverRun {
  std::unique_ptr<Sift> sift;
  int count = -1;
  std::vector<double> records;
  Gss gss;
  std::string out, err;
  size_t recordCount() const { return records.size() / 134; }
};

DriverRun run(std::vector<std::string> args, const Image* image = nullptr, bool nullCount = false,
        bool nullRecords = false) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  DriverRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Sift* s = siftdriver(static_cast<int>(args.size()), argv.data(), nullCount ? nullptr : &r.count,
                       nullRecords ? nullptr : &r.records, r.gss,
                       image ? const_cast<float*>(image->px.data()) : nullptr, image ? image->width : 0,
                       image ? image->height : 0);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.sift.reset(s);
  return r;
}

class SiftDriver : public testing::Test {
protected:
  void SetUp() override { dir = testutil::makeTempDir(); }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

const Image& smallImage() {
  static const Image im = texture(64, 48, 7);
  return im;
}

}  // namespace

// ---------------------------------------------------------------------------
// Option phase

TEST(SiftDriverOptions, ErrorsOfTheOptionPhase) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sift", "--levels", "0", "a.pgm"}, "The number of levels cannot be smaller than one."},
      {{"sift", "-S", "-3", "a.pgm"}, "The number of levels cannot be smaller than one."},
      {{"sift", "--octaves", "abc", "a.pgm"}, "Invalid argument 'abc'."},
      {{"sift", "-O", "0", "a.pgm"}, "The number of octaves cannot be smaller than one."},
      {{"sift", "--threshold", "x1", "a.pgm"}, "Invalid argument 'x1'."},
      {{"sift", "--magnif=big", "a.pgm"}, "Invalid argument 'big'."},
      {{"sift", "-f", "", "a.pgm"}, "Invalid argument ''."},
      {{"sift", "--output", "x.key", "a.pgm", "b.pgm"}, "--output cannot be used with multiple images or --binary."},
      {{"sift", "-o", "x.key", "--binary", "a.pgm"}, "--output cannot be used with multiple images or --binary."},
      {{"sift", "-o", "x.key", "-p", "/tmp/", "a.pgm"}, "--output cannot be used in combination with --prefix."},
      {{"sift", "--bogus", "a.pgm"}, "Invalid option '--bogus'."},
      {{"sift", "a.pgm", "-t"}, "Invalid option '-t'."},
      {{"sift"}, "No input image specfied."},
      {{"sift", "--verbose", "--image-provided"}, "No input image specfied."},
      {{"sift", "--levels", "2000000000", "a.pgm"}, "The number of levels is too large."},
  };
  for (const Case& c : cases) {
    DriverRun r = run(c.args);
    EXPECT_EQ(r.sift, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.out, "") << c.message;
    // The option parser prints its own diagnostic before ours for unknown options.
    const std::string line = "sift: error: " + c.message + "\n";
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    EXPECT_FALSE(siftdriverShowedHelp());
  }
}

TEST(SiftDriverOptions, InvalidCallerArguments) {
  const Image& im = smallImage();
  Image empty{0, 5, {}};
  struct Case {
    std::vector<std::string> args;
    const Image* image;
    bool nullCount, nullRecords;
  } cases[] = {
      {{"sift", "img", "--image-provided"}, nullptr, false, false},
      {{"sift", "img", "--image-provided"}, &empty, false, false},
      {{"sift", "img", "--image-provided"}, &im, true, false},
      {{"sift", "img", "--image-provided"}, &im, false, true},
  };
  for (const Case& c : cases) {
    DriverRun r = run(c.args, c.image, c.nullCount, c.nullRecords);
    EXPECT_EQ(r.sift, nullptr);
    EXPECT_EQ(r.err.rfind("sift: error: Invalid argument", 0), 0u) << r.err;
  }
  int count = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(siftdriver(0, nullptr, &count), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sift: error: No input image specfied.\n");
  EXPECT_EQ(count, 0);
}

TEST(SiftDriverOptions, HelpPrintsOnlyTheUsageText) {
  const std::string usage =
      "prog [--verbose|=v] [--help|-h]\n"
      "     [--output|-o NAME] [--prefix|-p PREFIX] [--binary|-b] [--save-gss] \n"
      "     [--no-descriptors] [--no-orientations] \n"
      "     [--levels|-S NUMBER] [--octaves|-O NUMBER] [--first-octave|-f NUMBER] \n"
      "     [--threshold|-t NUMBER] [--edge-threshold|-e NUMBER] \n"
      "     [--floating-point] [--unnormalized] \n"
      "     IMAGE [IMAGE2 ...]\n"
      "\n"
      "* Options *\n"
      " --verbose             Be verbose\n"
      " --help                Print this message\n"
      " --output=NAME         Write to this file\n"
      " --prefix=PREFIX       Derive output filename prefixing this string to the input file\n"
      " --binary              Write descriptors to a separate file in binary format\n"
      " --keypoints=FILE      Reads keypoint frames from here; do not run SIFT detector\n"
      " --save-gss            Save Gaussian scale space on disk\n"
      " --octaves=O           Number of octaves\n"
      " --levels=S            Number of levels per octave\n"
      " --first-octave=MINO   Index of the first octave\n"
      " --threshold=THR       Keypoint strength threhsold\n"
      " --magnif=MAG          Keypoint magnification\n"
      " --edge-threshold=THR  On-edge threshold\n"
      " --no-descriptors      Do not compute descriptors\n"
      " --no-orientations     Do not compute orientations\n"
      " --stable-order        Do not reorder keypoints\n"
      " --unnormalzied        Do not normalize descriptors\n"
      " --floating-point      Save floating point descriptors\n"
      "\n"
      " * Examples *\n"
      "prog [OPTS...] image.pgm\n"
      "prog [OPTS...] image.pgm --output=file.key\n"
      "prog [OPTS...] image.pgm --keypoints=frames.key\n"
      "prog [OPTS...] *.pgm --prefix=/tmp/\n"
      "prog [OPTS...] *.pgm --prefix=/tmp/ --binary\n"
      "\n"
      " * This build: has slow accurate math (fp datatype is 'float') *\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"prog", "--help"},
                                        std::vector<std::string>{"prog", "-v", "-h", "a.pgm", "-S", "0"}}) {
    DriverRun r = run(args);
    EXPECT_EQ(r.sift, nullptr);
    EXPECT_TRUE(siftdriverShowedHelp());
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
}

// ---------------------------------------------------------------------------
// The service's call

TEST_F(SiftDriver, ServiceVectorIsSilentAndHandsBackRecordsAndScaleSpace) {
  const Image& im = smallImage();
  DriverRun r = run({"sift", "bogusImage", "-o", "/tmp/siftTavorin.key", "--image-provided"}, &im);
  ASSERT_NE(r.sift, nullptr) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_GT(r.count, 10);
  EXPECT_EQ(r.records.size(), 134u * r.count);
  for (size_t i = 0; i < r.recordCount(); ++i) {
    const double* rec = &r.records[134 * i];
    EXPECT_GE(rec[3], 0);
    EXPECT_LT(rec[3], 2 * M_PI);
    EXPECT_EQ(rec[5], std::floor(rec[5]));
    for (int j = 6; j < 134; ++j) ASSERT_TRUE(rec[j] >= 0 && rec[j] <= 255 && rec[j] == std::floor(rec[j]));
  }
  // floor(log2 48) - (-1) - 3 = 3 octaves of 3 levels: 128x96, 64x48, 32x24.
  ASSERT_EQ(r.gss.size(), 3u);
  const int widths[] = {128, 64, 32}, heights[] = {96, 48, 24};
  for (int o = 0; o < 3; ++o) {
    ASSERT_EQ(r.gss[o].size(), 3u);
    for (const std::vector<int>& level : r.gss[o]) {
      ASSERT_EQ(level.size(), 2u + widths[o] * heights[o]);
      EXPECT_EQ(level[0], widths[o]);
      EXPECT_EQ(level[1], heights[o]);
      for (size_t i = 2; i < level.size(); ++i) ASSERT_TRUE(level[i] >= 0 && level[i] <= 255);
    }
  }
  // Level s of the scale space, rounded to 0-255.
  const float* L = r.sift->getLevel(0, 1);
  for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(r.gss[1][1][2 + i], int(std::min(1.0f, std::max(0.0f, L[i])) * 255.0f + 0.5f));
  struct stat st;
  ASSERT_EQ(lstat("/tmp/siftTavorin.key", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SiftDriver, KeypointFileParsesBackToTheRecords) {
  // The scratch path of the service is shared with other runs; the same
  // vector with a private path shows the file's format.
  const Image& im = smallImage();
  const std::string key = path("scratch.key");
  DriverRun r = run({"sift", "bogusImage", "-o", key, "--image-provided"}, &im);
  ASSERT_NE(r.sift, nullptr) << r.err;
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> text = lines(readFile(key));
  ASSERT_EQ(text.size(), static_cast<size_t>(r.count));
  for (size_t i = 0; i < text.size(); ++i) {
    const double* rec = &r.records[134 * i];
    std::istringstream in(text[i]);
    std::string xs, ys, ss, ts;
    in >> xs >> ys >> ss >> ts;
    // Fixed point with 2, 2, 2 and 3 decimals.
    EXPECT_EQ(xs.size() - xs.find('.'), 3u) << text[i];
    EXPECT_EQ(ts.size() - ts.find('.'), 4u) << text[i];
    EXPECT_NEAR(std::stod(xs), rec[0], 0.0051);
    EXPECT_NEAR(std::stod(ys), rec[1], 0.0051);
    EXPECT_NEAR(std::stod(ss), rec[2], 0.0051);
    EXPECT_NEAR(std::stod(ts), rec[3], 0.00051);
    for (int j = 0; j < 128; ++j) {
      int v = -1;
      in >> v;
      ASSERT_EQ(v, rec[6 + j]) << "line " << i << " value " << j;
    }
    std::string rest;
    EXPECT_FALSE(in >> rest);
    EXPECT_EQ(text[i].find("  "), std::string::npos);
  }
}

TEST_F(SiftDriver, OctaveCountFollowsTheImageSize) {
  struct Case {
    int w, h;
    size_t octaves;
  } cases[] = {{640, 480, 6}, {20, 20, 2}, {4, 4, 1}, {1, 1, 1}, {3, 200, 1}};
  for (const Case& c : cases) {
    Image im{c.w, c.h, std::vector<float>(static_cast<size_t>(c.w) * c.h, 0.5f)};
    DriverRun r = run({"sift", "img", "-o", path("o.key"), "--image-provided"}, &im);
    ASSERT_NE(r.sift, nullptr) << r.err;
    EXPECT_EQ(r.gss.size(), c.octaves) << c.w << "x" << c.h;
    EXPECT_EQ(r.count, 0);
  }
}

// ---------------------------------------------------------------------------
// Options that shape the records

TEST_F(SiftDriver, NoOrientationsAndNoDescriptors) {
  const Image& im = smallImage();
  DriverRun full = run({"sift", "i", "-o", path("a.key"), "--image-provided"}, &im);
  ASSERT_NE(full.sift, nullptr);
  const size_t keypoints = full.sift->keypoints.size();

  DriverRun noOri = run({"sift", "i", "-o", path("b.key"), "--image-provided", "--no-orientations"}, &im);
  ASSERT_NE(noOri.sift, nullptr);
  EXPECT_EQ(static_cast<size_t>(noOri.count), keypoints);
  ASSERT_EQ(noOri.records.size(), 134 * keypoints);
  for (size_t i = 0; i < keypoints; ++i) EXPECT_EQ(noOri.records[134 * i + 3], 0.0);

  DriverRun noDesc = run({"sift", "i", "-o", path("c.key"), "--image-provided", "--no-descriptors"}, &im);
  ASSERT_NE(noDesc.sift, nullptr);
  EXPECT_EQ(noDesc.count, 0);
  EXPECT_EQ(noDesc.records.size(), 6u * full.count);
  for (size_t i = 0; i < static_cast<size_t>(full.count); ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(noDesc.records[6 * i + j], full.records[134 * i + j]);
  const std::vector<std::string> text = lines(readFile(path("c.key")));
  ASSERT_EQ(text.size(), static_cast<size_t>(full.count));
  std::istringstream fields(text[0]);
  std::string f;
  int n = 0;
  while (fields >> f) ++n;
  EXPECT_EQ(n, 4);
}

TEST_F(SiftDriver, BinaryDescriptorsBytesAndBigEndianFloats) {
  const Image& im = smallImage();
  writePgm(path("img.pgm"), im);
  DriverRun bytes = run({"sift", path("img.pgm"), "--binary"});
  ASSERT_NE(bytes.sift, nullptr) << bytes.err;
  const std::string desc = readFile(path("img.desc"));
  ASSERT_EQ(desc.size(), 128u * bytes.count);
  for (size_t i = 0; i < desc.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(desc[i]), bytes.records[134 * (i / 128) + 6 + i % 128]);
  // The keypoint lines hold only the frames.
  const std::vector<std::string> text = lines(readFile(path("img.key")));
  ASSERT_EQ(text.size(), static_cast<size_t>(bytes.count));
  EXPECT_EQ(std::count(text[0].begin(), text[0].end(), ' '), 3);

  DriverRun floats = run({"sift", path("img.pgm"), "--binary", "--floating-point"});
  ASSERT_NE(floats.sift, nullptr);
  EXPECT_EQ(floats.count, bytes.count);
  const std::string fdesc = readFile(path("img.desc"));
  ASSERT_EQ(fdesc.size(), 512u * floats.count);
  for (size_t i = 0; i < fdesc.size() / 4; ++i) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&fdesc[4 * i]);
    const uint32_t bits = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    float v;
    std::memcpy(&v, &bits, 4);
    ASSERT_EQ(v, static_cast<float>(floats.records[134 * (i / 128) + 6 + i % 128])) << i;
  }
  // Floating-point records hold the descriptor values, whose bytes are the default records.
  for (size_t i = 0; i < 128; ++i) {
    const int byte = static_cast<int16_t>(static_cast<int>(512.0f * static_cast<float>(floats.records[6 + i]))) & 0xff;
    EXPECT_EQ(byte, bytes.records[6 + i]);
  }
}

TEST_F(SiftDriver, FileNames) {
  const Image& im = smallImage();
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("pre").c_str(), 0700), 0);
  struct Case {
    std::string image;
    std::vector<std::string> options;
    std::string key;
  } cases[] = {
      {"photo.PGM", {}, "photo.key"},
      {"dir/photo.pgm", {"--prefix", path("pre") + "/"}, "pre/photo.key"},
      {"photo.jpg.pgm", {}, "photo.jpg.key"},
      {"photo.png", {}, "photo.png.key"},
      {"other.pgm", {"--output", path("result.txt")}, "result.txt"},
  };
  for (const Case& c : cases) {
    writePgm(path(c.image), im);
    std::vector<std::string> args = {"sift", path(c.image)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    DriverRun r = run(args);
    ASSERT_NE(r.sift, nullptr) << r.err;
    EXPECT_TRUE(exists(path(c.key))) << c.key;
    EXPECT_EQ(lines(readFile(path(c.key))).size(), static_cast<size_t>(r.count)) << c.key;
  }
  // The descriptor file takes the keypoint file's stem.
  DriverRun b = run({"sift", path("photo.PGM"), "--binary"});
  ASSERT_NE(b.sift, nullptr);
  EXPECT_TRUE(exists(path("photo.desc")));
}

TEST_F(SiftDriver, TwoImagesWithPrefixAndTheLastEngine) {
  Image a = texture(64, 48, 1), b = texture(40, 56, 2);
  writePgm(path("a.pgm"), a);
  writePgm(path("b.pgm"), b);
  ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
  DriverRun r = run({"sift", "--prefix", path("out") + "/", path("a.pgm"), path("b.pgm")});
  ASSERT_NE(r.sift, nullptr) << r.err;
  EXPECT_EQ(r.sift->width, 40);
  EXPECT_EQ(r.sift->height, 56);
  const size_t na = lines(readFile(path("out/a.key"))).size();
  const size_t nb = lines(readFile(path("out/b.key"))).size();
  EXPECT_GT(na, 0u);
  EXPECT_GT(nb, 0u);
  EXPECT_EQ(na + nb, static_cast<size_t>(r.count));
  EXPECT_EQ(r.gss.size(), 3u + 3u);  // both images' octaves, appended
}

TEST_F(SiftDriver, ProvidedImageIsProcessedOnce) {
  const Image& im = smallImage();
  DriverRun one = run({"sift", path("x"), "--image-provided"}, &im);
  DriverRun two = run({"sift", path("x"), path("y"), "--image-provided"}, &im);
  ASSERT_NE(two.sift, nullptr) << two.err;
  EXPECT_EQ(two.count, one.count);
  EXPECT_EQ(two.records, one.records);
  EXPECT_EQ(two.gss.size(), one.gss.size());
  EXPECT_TRUE(exists(path("x.key")));
  EXPECT_FALSE(exists(path("y.key")));
}

TEST_F(SiftDriver, SaveGssWritesEveryKeptLevel) {
  Image im = texture(32, 24, 5);
  DriverRun r = run({"sift", "img", "-o", path("g.key"), "--image-provided", "--save-gss"}, &im);
  ASSERT_NE(r.sift, nullptr) << r.err;
  ASSERT_EQ(r.gss.size(), 2u);  // floor(log2 24) + 1 - 3
  for (int o = -1; o <= 0; ++o) {
    for (int s = 0; s < 3; ++s) {
      const std::string name = path("g." + std::to_string(o) + "." + std::to_string(s) + ".pgm");
      std::ifstream in(name.c_str(), std::ios::binary);
      ASSERT_TRUE(in) << name;
      SiftEngine::PgmBuffer b = {0, 0, nullptr};
      SiftEngine::extractPgm(in, b);
      const std::vector<int>& level = r.gss[o + 1][s];
      EXPECT_EQ(b.width, level[0]);
      EXPECT_EQ(b.height, level[1]);
      // The file truncates, the handed-back levels round.
      for (int i = 0; i < b.width * b.height; ++i) ASSERT_NEAR(b.data[i] * 255.0f, level[2 + i], 1.0001f);
      delete[] b.data;
    }
  }
  EXPECT_FALSE(exists(path("g.-1.-1.pgm")));
  EXPECT_FALSE(exists(path("g.0.3.pgm")));
}

// ---------------------------------------------------------------------------
// Keypoints read from a file

TEST_F(SiftDriver, KeypointsFromAFile) {
  const Image& im = smallImage();
  {
    std::ofstream f(path("frames.txt").c_str());
    f << "30.5 20.25 4.0 1.0 extra words 9 9\n"
      << "10 12 2.0 0.5\n"
      << "500 20 3.0 0.0\n"  // outside the image
      << "40 30 3.0 2.0\n"
      << "20 20 1.0 0.0";  // no line end: ignored
  }
  const double sigmasSorted[] = {2.0, 3.0, 3.0, 4.0};
  const double sigmasFile[] = {4.0, 2.0, 3.0, 3.0};
  for (bool stable : {false, true}) {
    std::vector<std::string> args = {"sift", "i", "-o", path("k.key"), "--image-provided", "--keypoints",
                                     path("frames.txt"), "--no-descriptors"};
    if (stable) args.push_back("--stable-order");
    DriverRun r = run(args, &im);
    ASSERT_NE(r.sift, nullptr) << r.err;
    // Descriptors are output for file frames even with --no-descriptors.
    ASSERT_EQ(r.count, 4);
    ASSERT_EQ(r.records.size(), 4u * 134);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.records[134 * i + 2], stable ? sigmasFile[i] : sigmasSorted[i]);
    // The frame outside the image has an all-zero descriptor; the others not.
    for (int i = 0; i < 4; ++i) {
      const bool outside = r.records[134 * i] == 500;
      double sum = 0;
      for (int j = 6; j < 134; ++j) sum += r.records[134 * i + j];
      EXPECT_EQ(sum == 0, outside) << i;
    }
    const std::vector<std::string> text = lines(readFile(path("k.key")));
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[stable ? 0 : 3].substr(0, 25), "30.50  20.25  4.00  1.000");
    EXPECT_EQ(r.records[134 * (stable ? 0 : 3) + 3], 1.0);
  }
  {
    std::ofstream f(path("bad.txt").c_str());
    f << "1 2 3 4\nx y z w\n";
  }
  DriverRun bad = run({"sift", "i", "-o", path("k.key"), "--image-provided", "--keypoints", path("bad.txt")}, &im);
  EXPECT_EQ(bad.sift, nullptr);
  EXPECT_EQ(bad.err, "\nError processing 'i': Error reading keypoints file.\n");
  EXPECT_EQ(bad.count, 0);

  DriverRun missing = run({"sift", "i", "-o", path("k.key"), "--image-provided", "--keypoints", path("none.txt")}, &im);
  EXPECT_EQ(missing.sift, nullptr);
  EXPECT_EQ(missing.err, "\nError processing 'i': Could not open keypoints file '" + path("none.txt") + "'.\n");
}

// ---------------------------------------------------------------------------
// Errors while processing an image

TEST_F(SiftDriver, ImageErrorsStopTheRun) {
  const Image& im = smallImage();
  writePgm(path("good.pgm"), im);
  {
    std::ofstream f(path("bad.pgm").c_str());
    f << "P7\n";
  }
  DriverRun missing = run({"sift", path("none.pgm")});
  EXPECT_EQ(missing.sift, nullptr);
  EXPECT_EQ(missing.err, "\nError processing '" + path("none.pgm") + "': Could not open '" + path("none.pgm") + "'.\n");

  // Records of the first image stay; the image after the bad one is not processed.
  DriverRun r = run({"sift", path("good.pgm"), path("bad.pgm"), path("never.pgm")});
  EXPECT_EQ(r.sift, nullptr);
  EXPECT_EQ(r.err, "\nError processing '" + path("bad.pgm") + "': PGM read error: File is not in PGM format\n");
  EXPECT_GT(r.count, 0);
  EXPECT_EQ(r.records.size(), 134u * r.count);

  // Allocation failure of an absurd first octave is reported, not thrown.
  DriverRun huge = run({"sift", path("good.pgm"), "--first-octave", "-40"});
  EXPECT_EQ(huge.sift, nullptr);
  EXPECT_EQ(huge.err.rfind("\nError processing '", 0), 0u) << huge.err;
}

// ---------------------------------------------------------------------------
// Output files never follow planted links or write into foreign files

TEST_F(SiftDriver, PlantedSymlinkIsNotFollowed) {
  const Image& im = smallImage();
  {
    std::ofstream f(path("victim").c_str());
    f << "keep me";
  }
  ASSERT_EQ(symlink(path("victim").c_str(), path("link.key").c_str()), 0);
  DriverRun r = run({"sift", "i", "-o", path("link.key"), "--image-provided", "--verbose"}, &im);
  // The keypoint file is simply skipped; the records are produced all the same.
  ASSERT_NE(r.sift, nullptr) << r.err;
  EXPECT_GT(r.count, 0);
  EXPECT_EQ(readFile(path("victim")), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(path("link.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(r.out.find("Could not open output file '" + path("link.key") + "'."), std::string::npos);

  // A link at the descriptor or scale-space path is an error.
  ASSERT_EQ(symlink(path("victim").c_str(), path("img.desc").c_str()), 0);
  writePgm(path("img.pgm"), im);
  DriverRun d = run({"sift", path("img.pgm"), "--binary"});
  EXPECT_EQ(d.sift, nullptr);
  EXPECT_EQ(d.err, "\nError processing '" + path("img.pgm") + "': Could not open descriptors file '" +
                       path("img.desc") + "'.\n");
  ASSERT_EQ(symlink(path("victim").c_str(), path("g.-1.0.pgm").c_str()), 0);
  DriverRun g = run({"sift", "i", "-o", path("g.key"), "--image-provided", "--save-gss"}, &im);
  EXPECT_EQ(g.sift, nullptr);
  EXPECT_EQ(g.err, "\nError processing 'i': Could not open '" + path("g.-1.0.pgm") + "'\n");
  EXPECT_EQ(readFile(path("victim")), "keep me");
}

TEST_F(SiftDriver, ExistingFilesOnlyWhenRegularAndOwned) {
  const Image& im = smallImage();
  // An existing own file is truncated and rewritten.
  {
    std::ofstream f(path("own.key").c_str());
    f << std::string(100000, 'z');
  }
  DriverRun own = run({"sift", "i", "-o", path("own.key"), "--image-provided"}, &im);
  ASSERT_NE(own.sift, nullptr);
  EXPECT_EQ(lines(readFile(path("own.key"))).size(), static_cast<size_t>(own.count));

  // A FIFO or a directory at the path: skipped without blocking.
  ASSERT_EQ(mkfifo(path("fifo.key").c_str(), 0600), 0);
  DriverRun fifo = run({"sift", "i", "-o", path("fifo.key"), "--image-provided"}, &im);
  EXPECT_NE(fifo.sift, nullptr);
  ASSERT_EQ(mkdir(path("dir.key").c_str(), 0700), 0);
  DriverRun dirRun = run({"sift", "i", "-o", path("dir.key"), "--image-provided"}, &im);
  EXPECT_NE(dirRun.sift, nullptr);

  // A second hard link: could be someone else's file reached through a link.
  {
    std::ofstream f(path("linked").c_str());
    f << "keep";
  }
  ASSERT_EQ(link(path("linked").c_str(), path("hard.key").c_str()), 0);
  DriverRun hard = run({"sift", "i", "-o", path("hard.key"), "--image-provided"}, &im);
  EXPECT_NE(hard.sift, nullptr);
  EXPECT_EQ(readFile(path("linked")), "keep");

  // Another user's file (only a privileged test run can make one).
  if (geteuid() == 0) {
    {
      std::ofstream f(path("foreign.key").c_str());
      f << "theirs";
    }
    ASSERT_EQ(chown(path("foreign.key").c_str(), 65534, 65534), 0);
    DriverRun foreign = run({"sift", "i", "-o", path("foreign.key"), "--image-provided"}, &im);
    EXPECT_NE(foreign.sift, nullptr);
    EXPECT_EQ(readFile(path("foreign.key")), "theirs");
  }
}

// ---------------------------------------------------------------------------
// The sift command

TEST_F(SiftDriver, SiftCommandVerboseProgress) {
  const std::string cmd = std::string(SIFT_TOOL_PATH) + " --verbose --prefix " + dir + "/ " +
                          testutil::samplePath("camera.pgm") + " > " + path("out.txt") + " 2> " + path("err.txt");
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path("err.txt")), "");
  const std::vector<std::string> out = lines(readFile(path("out.txt")));
  const std::string key = path("camera.key");
  const std::vector<std::string> expect = {
      "sift: loading PGM image '" + testutil::samplePath("camera.pgm") + "' ... read 256 x 256 pixels",
      "sift: computing Gaussian scale space",
      "sift:   number of octaves     : 6",
      "sift:   first octave          : -1",
      "sift:   levels per octave     : 3",
      "sift: Gaussian scale space completed",
      "sift: running detector  ",
      "sift:   threshold             : 0.00666667",
      "sift:   edge-threshold        : 10",
      "*",  // the detector's keypoint count
      "sift: computing orientations and descriptors",
      "sift:   write keypoints to    : '" + key + "'",
      "sift:   floating point descr. : no",
      "sift:   binary descr.         : no",
      "sift:   unnormalized descr.   : no",
      "sift:   descr. magnif.        : 1.5",
      "sift: job completed",
  };
  ASSERT_EQ(out.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    if (expect[i] == "*") {
      EXPECT_EQ(out[i].rfind("sift: detector completed with ", 0), 0u) << out[i];
      EXPECT_EQ(out[i].substr(out[i].size() - 10), " keypoints");
    } else {
      EXPECT_EQ(out[i], expect[i]);
    }
  }
  EXPECT_FALSE(lines(readFile(key)).empty());

  // Exit status 1 after an error, 0 after --help.
  EXPECT_EQ(WEXITSTATUS(std::system((std::string(SIFT_TOOL_PATH) + " " + path("none.pgm") + " 2>/dev/null").c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(std::system((std::string(SIFT_TOOL_PATH) + " --help >/dev/null").c_str())), 0);
}
