// How an extraction's results leave the engine: the extractor's records and
// scale space (octave by octave) exactly the driver's (all octaves at once),
// the service's keypoints exactly the records, files written over an old
// file exactly a fresh file's, and a provided image is only read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "extraction/extractor.h"
#include "extraction/sift-driver.h"
#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

// Indexed as octave, then level, then sample, so gss[o][s] is one level's whole plane of int
// samples.
typedef std::vector<std::vector<std::vector<int>>> Levels;

struct Image {
  int width = 0, height = 0;
  std::vector<float> samples;  // byte / 255 rounded to float, as the service makes them
  ImageBuffer bytes = {0, 0, nullptr};
};

// The lambda runs once, on the first call; later calls return the same object. Tests that pass a
// writable sample pointer take a copy first, so no test can change what the next one sees.
const Image& sample() {
  static Image im = [] {
    Image i;
    PGMImg pgm;
    pgm.fromFile(testutil::samplePath("rocket.pgm"));
    convertPGMImgToImageBuffer(pgm, i.bytes);
    i.width = i.bytes.width;
    i.height = i.bytes.height;
    // The quotient is taken in double and only then narrowed to float.
    // ServiceKeypointsAreTheRecords compares a run on these samples with a service run on the
    // bytes for exact equality, so even a last-bit difference in this conversion would matter.
    for (int k = 0; k < i.width * i.height; ++k)
      i.samples.push_back(static_cast<float>(i.bytes.pixels[k] / 255.0));
    return i;
  }();
  return im;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that need the file to exist must check for emptiness.
std::string readFile(const std::string& name) {
  std::ifstream in(name.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening truncates, so an empty text leaves a file of zero bytes. The stream closes on return,
// which puts the bytes on disk before the driver runs.
void writeFile(const std::string& name, const std::string& text) {
  std::ofstream out(name.c_str(), std::ios::binary);
  out << text;
}

// Records as an extractor's taker receives them.
struct Collector {
  // The values of all accepted calls end to end; sizes holds one entry per accepted call, so its
  // length is the number of records taken.
  std::vector<double> all;
  std::vector<size_t> sizes;
  // The number of calls to accept before throwing; -1 never throws. The check comes before
  // anything is stored, so with 3 the fourth call throws and sizes stays at 3.
  int throwAfter = -1;
  // The returned function captures this, so the Collector must stay alive and in place while the
  // extraction runs. Takers made from one Collector share its contents and its throw count.
  SiftEngine::RecordTaker taker() {
    return [this](const double* values, size_t n) {
      if (throwAfter >= 0 && static_cast<int>(sizes.size()) == throwAfter) throw std::runtime_error("sink full");
      all.insert(all.end(), values, values + n);
      sizes.push_back(n);
    };
  }
};

// Owns the engine that siftdriver returns and deletes it at the end of the scope. It is passed by
// reference, because a copy would hold the same pointer and delete it a second time.
struct Extraction {
  SiftEngine::Sift* sift = nullptr;
  int count = -1;
  std::vector<double> records;
  Levels gss;
  ~Extraction() { delete sift; }
};

// The pointers lead into the strings of words, so words must outlive the result and must not be
// resized or edited meanwhile. The closing null is not counted: callers pass words.size() as the
// argument count.
std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return argv;
}

// Takes words by value, so the driver gets writable pointers into a private copy and the caller's
// list stays as it was for later use.
void runDriver(std::vector<std::string> words, Image& im, Extraction& r) {
  std::vector<char*> argv = argvOf(words);
  r.sift = siftdriver(static_cast<int>(words.size()), argv.data(), &r.count, &r.records, r.gss, im.samples.data(),
                      im.width, im.height);
}

class Handback : public ::testing::Test {
protected:
  void SetUp() override { dir = testutil::makeTempDir(); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// The extractor walks the octaves one at a time, the driver builds them all
// first: the same records, count and scale space for every option.
TEST_F(Handback, ExtractorGivesTheDriversRecords) {
  // One option set as driver words, where a value directly follows its flag. The thread count goes
  // to the extractor alone; the driver gets no word for it.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int threads;
  };
  const std::vector<Case> cases = {{"service", {}, 1},
                                   {"threads", {}, 3},
                                   {"no descriptors", {"--no-descriptors"}, 1},
                                   {"no orientations", {"--no-orientations"}, 1},
                                   {"neither", {"--no-orientations", "--no-descriptors"}, 2},
                                   {"floating point", {"--floating-point"}, 1},
                                   {"unnormalized", {"--unnormalized"}, 2},
                                   {"other parameters", {"-S", "2", "-f", "0", "-t", "0.002", "-e", "6",
                                                         "--magnif", "2.5", "-O", "3"}, 4}};
  Image im = sample();
  // One extractor serves all cases in turn, so anything it carries over from a case with other
  // options or another thread count would show up as a difference in the next.
  SiftEngine::Extractor extractor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"sift", "bogusImage", "-o", path("vector.key"), "--image-provided"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    Extraction byDriver;
    runDriver(words, im, byDriver);
    ASSERT_NE(byDriver.sift, nullptr);
    ASSERT_GT(byDriver.records.size(), 0u);

    SiftEngine::ExtractionOptions o;
    // Translates the driver's words into the extractor's fields. The loop visits values as well as
    // flags, which is harmless because no value equals a flag: for "-S", "2" the first step sets
    // levels to 2 and the second matches nothing. Each flag read with i + 1 must have its value in
    // the list.
    for (size_t i = 0; i < c.options.size(); ++i) {
      const std::string& w = c.options[i];
      if (w == "--no-descriptors") o.descriptors = false;
      if (w == "--no-orientations") o.orientations = false;
      if (w == "--floating-point") o.floatingPoint = true;
      if (w == "--unnormalized") o.normalize = false;
      if (w == "-S") o.levels = std::stoi(c.options[i + 1]);
      if (w == "-f") o.firstOctave = std::stoi(c.options[i + 1]);
      if (w == "-O") o.octaves = std::stoi(c.options[i + 1]);
      if (w == "-t") o.threshold = std::stof(c.options[i + 1]);
      if (w == "-e") o.edgeThreshold = std::stof(c.options[i + 1]);
      if (w == "--magnif") o.magnif = std::stof(c.options[i + 1]);
    }
    extractor.setThreads(c.threads);
    Collector sink;
    Levels gss;
    // A marker that shows whether a successful run writes to the error string; it must not.
    std::string error = "untouched";
    ASSERT_TRUE(extractor.run(o, im.samples.data(), im.width, im.height, sink.taker(), &gss, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(sink.all, byDriver.records);  // bit for bit: equal doubles, no NaN in records
    EXPECT_EQ(gss, byDriver.gss);
    const bool descriptors = std::find(c.options.begin(), c.options.end(), "--no-descriptors") == c.options.end();
    // A record is 6 leading values (x, y, scale, orientation, scale index, octave) plus 128
    // descriptor values, 134 in all, or just the 6 without descriptors.
    for (size_t n : sink.sizes) ASSERT_EQ(n, descriptors ? 134u : 6u);
    EXPECT_EQ(static_cast<int>(sink.sizes.size()), descriptors ? byDriver.count : static_cast<int>(sink.sizes.size()));
  }
}

TEST_F(Handback, AThrowingTakerEndsTheExtractionAsAFailure) {
  Image im = sample();
  SiftEngine::Extractor extractor;
  Collector sink;
  sink.throwAfter = 3;
  Levels gss(1);  // what the caller held before stays
  std::string error;
  EXPECT_FALSE(extractor.run(SiftEngine::ExtractionOptions(), im.samples.data(), im.width, im.height, sink.taker(),
                             &gss, &error));
  EXPECT_EQ(error, "sink full");
  EXPECT_EQ(sink.sizes.size(), 3u);
  EXPECT_EQ(gss.size(), 1u);
  // Empty and oversized images are failures before anything is computed.
  const float one = 0.5f;
  EXPECT_FALSE(extractor.run(SiftEngine::ExtractionOptions(), &one, 0, 1, sink.taker(), nullptr, &error));
  EXPECT_EQ(error, "the image holds no pixels");
  // 2^15 x 2^14 is 2^29 pixels, twice the limit, while the buffer holds a single float: the size
  // has to be refused before any sample is read.
  EXPECT_FALSE(extractor.run(SiftEngine::ExtractionOptions(), &one, 1 << 15, 1 << 14, sink.taker(), nullptr, &error));
  EXPECT_EQ(error, "the image of 32768 x 16384 pixels is larger than 2^28 pixels");
  // The sink would still throw on any further call, so an unchanged count together with the
  // messages above shows that the taker was not reached.
  EXPECT_EQ(sink.sizes.size(), 3u);
}

// A scale space given back is filled again in place: the same values, in the
// same vectors.
TEST_F(Handback, RecycledScaleSpaceIsRefilled) {
  Image im = sample();
  SiftEngine::Extractor extractor;
  Collector sink;
  Levels first, second;
  ASSERT_TRUE(extractor.run(SiftEngine::ExtractionOptions(), im.samples.data(), im.width, im.height, sink.taker(),
                            &first, nullptr));
  // A deep copy, needed because recycle empties first.
  const Levels expected = first;
  // The buffer addresses have to be collected before recycle, while first still holds its levels.
  std::vector<const int*> places;
  for (const auto& octave : first)
    for (const auto& level : octave) places.push_back(level.data());
  extractor.recycle(first);
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(extractor.run(SiftEngine::ExtractionOptions(), im.samples.data(), im.width, im.height, sink.taker(),
                            &second, nullptr));
  EXPECT_EQ(second, expected);
  size_t reused = 0;
  // Live buffers have distinct addresses, so each level of second adds at most 1. Since second
  // equals expected it has as many levels as first had, and the sum reaches places.size() only if
  // every level sits in an old buffer.
  for (const auto& octave : second)
    for (const auto& level : octave) reused += std::count(places.begin(), places.end(), level.data());
  EXPECT_EQ(reused, places.size());
}

TEST_F(Handback, ServiceKeypointsAreTheRecords) {
  Image im = sample();
  Extraction r;
  runDriver({"sift", "bogusImage", "-o", path("r.key"), "--image-provided"}, im, r);
  ASSERT_NE(r.sift, nullptr);
  ASSERT_EQ(r.records.size(), 134u * r.count);

  SiftTavorin service;
  std::vector<keypoint*> keypoints;
  GaussianSpace space;
  // Read before the service runs, since earlier tests in the process may have advanced the
  // numbering. The first keypoint must get exactly this value, so reading it must not use up a
  // number.
  const int firstID = getKeypointID();
  service.detectKeypoints(im.bytes, keypoints, space);
  ASSERT_EQ(keypoints.size(), static_cast<size_t>(r.count));
  EXPECT_EQ(space, r.gss);
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const keypoint& k = *keypoints[i];
    // Records lie end to end, so keypoint 2 starts at value 268. Image and model fields are both
    // held to the same record value.
    const double* rec = r.records.data() + 134 * i;
    ASSERT_EQ(k.id, firstID + static_cast<int>(i));
    ASSERT_EQ(k.imageX, rec[0]);
    ASSERT_EQ(k.modelX, rec[0]);
    ASSERT_EQ(k.imageY, rec[1]);
    ASSERT_EQ(k.modelY, rec[1]);
    ASSERT_EQ(k.imageScale, rec[2]);
    ASSERT_EQ(k.modelScale, rec[2]);
    ASSERT_EQ(k.imageOrientation, rec[3]);
    ASSERT_EQ(k.modelOrientation, rec[3]);
    ASSERT_EQ(k.scaleIndex, static_cast<int>(rec[4]));
    ASSERT_EQ(k.octave, static_cast<int>(rec[5]));
    ASSERT_EQ(k.desc, std::vector<double>(rec + 6, rec + 134));
  }
  // The caller owns the keypoints the service hands out.
  for (keypoint* k : keypoints) delete k;
}

TEST_F(Handback, ProvidedImageIsOnlyRead) {
  Image im = sample();
  const std::vector<float> before = im.samples;
  Extraction r;
  runDriver({"sift", "bogusImage", "-o", path("p.key"), "--image-provided"}, im, r);
  ASSERT_NE(r.sift, nullptr);
  EXPECT_EQ(im.samples, before);
  SiftEngine::Extractor extractor;
  ASSERT_TRUE(extractor.run(SiftEngine::ExtractionOptions(), im.samples.data(), im.width, im.height,
                            [](const double*, size_t) {}, nullptr, nullptr));
  EXPECT_EQ(im.samples, before);
}

// Every output file written over an old one of the caller ends up exactly
// as one written fresh: old bytes past the new end are cut off.
TEST_F(Handback, FilesWrittenOverOldOnesEqualFreshOnes) {
  const Image& im = sample();
  {
    // The inner scope closes the file before the driver opens it.
    std::ofstream out(path("img.pgm").c_str(), std::ios::binary);
    out << "P5\n" << im.width << " " << im.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(im.bytes.pixels), static_cast<std::streamsize>(im.width) * im.height);
  }
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"text", {}, {"img.key"}},
      {"binary", {"--binary"}, {"img.key", "img.desc"}},
      {"floating point", {"--floating-point"}, {"img.key"}},
      {"scale space", {"--save-gss", "-O", "2"}, {"img.key", "img.-1.0.pgm", "img.0.2.pgm"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"sift", path("img.pgm")};
    words.insert(words.end(), c.options.begin(), c.options.end());
    // Removes what an earlier case left, such as its img.key, so that the first run really creates
    // its files.
    for (const std::string& f : c.files) std::remove(path(f).c_str());
    std::vector<std::string> fresh;
    {
      // A fresh copy for each run, because argv gives the driver writable pointers into these
      // strings.
      std::vector<std::string> w = words;
      std::vector<char*> argv = argvOf(w);
      int count = 0;
      std::vector<double> records;
      delete siftdriver(static_cast<int>(w.size()), argv.data(), &count, &records);
      for (const std::string& f : c.files) fresh.push_back(readFile(path(f)));
    }
    // readFile returns an empty string for a missing file too, so this also catches a wrong file
    // name, which would otherwise compare equal to itself.
    for (const std::string& f : fresh) ASSERT_FALSE(f.empty());
    // Old content: much longer, a little shorter with other bytes, empty.
    for (int kind = 0; kind < 3; ++kind) {
      for (size_t i = 0; i < c.files.size(); ++i) {
        // For a fresh file of 1000 bytes the old one holds 7097 bytes of 'z', then 993 of '#',
        // then none. The long one shows a missing cut at the end, the short one shows old bytes
        // left in place. The subtraction needs outputs of at least 7 bytes.
        const std::string old = kind == 0   ? std::string(fresh[i].size() * 3 + 4097, 'z')
                                : kind == 1 ? std::string(fresh[i].size() - 7, '#')
                                            : std::string();
        writeFile(path(c.files[i]), old);
      }
      std::vector<std::string> w = words;
      std::vector<char*> argv = argvOf(w);
      int count = 0;
      std::vector<double> records;
      delete siftdriver(static_cast<int>(w.size()), argv.data(), &count, &records);
      for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(readFile(path(c.files[i])), fresh[i]) << c.files[i];
    }
  }
}

}  // namespace
