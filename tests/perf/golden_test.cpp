// Frozen outputs of extraction and recognition. The fingerprints were taken
// from the straightforward engine; the exact path (which every case here asks
// for), and any faster search or matching, must reproduce them bit for bit:
// every record the driver hands back, every sample of the scale space, and
// every recognition result for the scene.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "service/service_helpers.h"
#include "util/testutil.h"

namespace {

using testutil::Fingerprint;


struct ExtractionCase {
  const char* image;
  int count;
  uint64_t records;
  uint64_t scaleSpace;
};

// The service's argument vector on the exact path, with the scratch file in a
// fresh directory.
struct Extraction {
  int count = 0;
  std::vector<double> records;
  std::vector<std::vector<std::vector<int>>> gss;
  bool ran = false;

  explicit Extraction(const std::string& image) {
    PGMImg pgm;
    if (!pgm.fromFile(testutil::samplePath(image))) return;
    ImageBuffer buffer;
    convertPGMImgToImageBuffer(pgm, buffer);
    const size_t n = static_cast<size_t>(buffer.width) * buffer.height;
    std::vector<SiftEngine::pixel_t> values(n);
    for (size_t i = 0; i < n; ++i)
      values[i] = static_cast<SiftEngine::pixel_t>(buffer.pixels[i] / 255.0);
    std::free(buffer.pixels);
    const std::string dir = testutil::makeTempDir();
    std::string keyFile = dir + "/scratch.key";
    std::vector<std::string> args = {"sift", "bogusImage", "-o", keyFile, "--image-provided", "--exact"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    SiftEngine::Sift* engine = siftdriver(static_cast<int>(args.size()), argv.data(), &count,
                                          &records, gss, values.data(), buffer.width, buffer.height);
    ran = engine != nullptr;
    delete engine;
    std::remove(keyFile.c_str());
    std::remove(dir.c_str());
  }

  uint64_t recordFingerprint() const {
    Fingerprint f;
    f.addValue(records.size());
    f.add(records.data(), records.size() * sizeof(double));
    return f.value();
  }
  uint64_t scaleSpaceFingerprint() const {
    Fingerprint f;
    f.addValue(gss.size());
    for (const auto& octave : gss) {
      f.addValue(octave.size());
      for (const auto& level : octave) {
        f.addValue(level.size());
        f.add(level.data(), level.size() * sizeof(int));
      }
    }
    return f.value();
  }
};

const ExtractionCase kExtractions[] = {
    {"astronaut.pgm", 714, 0xb9b5dc0bf7ff48bfull, 0xe398c9000222212aull},
    {"camera.pgm", 367, 0xee96969919838ee6ull, 0x668f1454f7747bb9ull},
    {"cat.pgm", 979, 0xbb9c46cd8d251c47ull, 0xc8c458827ed111cfull},
    {"coffee.pgm", 430, 0x21b9d65e74fc3534ull, 0xb5c5d08b3a6e1fd4ull},
    {"gravel.pgm", 8940, 0x1e1652b4411fa88bull, 0x148d3ddf0e28cae4ull},
    {"rocket.pgm", 206, 0xcfc1ef45faa1574eull, 0x2d49217413e2cfd0ull},
    {"scene.pgm", 7295, 0x88abcfb4b403929eull, 0xb71a8719869a2f29ull},
};

TEST(Golden, ExtractionOfEverySampleStaysBitIdentical) {
  for (const ExtractionCase& c : kExtractions) {
    SCOPED_TRACE(c.image);
    Extraction e(c.image);
    ASSERT_TRUE(e.ran);
    EXPECT_EQ(e.count, c.count);
    EXPECT_EQ(e.recordFingerprint(), c.records);
    EXPECT_EQ(e.scaleSpaceFingerprint(), c.scaleSpace);
  }
}

// Extraction threads split the row loops only: every count gives the same bits.
TEST(Golden, ExtractionIsTheSameOnEveryThreadCount) {
  for (int threads : {2, 3, 4, 7}) {
    SCOPED_TRACE(threads);
    SiftEngine::setExtractionThreads(threads);
    for (const ExtractionCase& c : kExtractions) {
      if (std::string(c.image) != "scene.pgm" && std::string(c.image) != "rocket.pgm") continue;
      SCOPED_TRACE(c.image);
      Extraction e(c.image);
      ASSERT_TRUE(e.ran);
      EXPECT_EQ(e.count, c.count);
      EXPECT_EQ(e.recordFingerprint(), c.records);
      EXPECT_EQ(e.scaleSpaceFingerprint(), c.scaleSpace);
    }
  }
  SiftEngine::setExtractionThreads(0);
  EXPECT_EQ(SiftEngine::getExtractionThreads(), 1);
}

// Every result of recognising the scene against the five trained objects:
// how many, and each one's object, model, probability, error and pose.
TEST(Golden, RecognitionOfTheSceneStaysBitIdentical) {
  SiftTavorin service;
  service.extractor.setExactArithmetic(true);
  servicetest::trainFiveObjects(service);
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(testutil::samplePath("scene.pgm"), matches);
  Fingerprint f;
  f.addValue(matches.size());
  for (SiftMatch* m : matches) {
    f.addValue(m->objectID);
    f.addValue(m->modelID);
    f.addValue(m->probOfMatch);
    f.addValue(m->error);
    f.addValue(m->scale);
    f.addValue(m->orientation);
    f.addValue(m->columnTranslation);
    f.addValue(m->rowTranslation);
    delete m;
  }
  EXPECT_EQ(matches.size(), 2u);
  EXPECT_EQ(f.value(), 0x5fd06f064da03633ull);
}

}  // namespace
