// The service's extraction bridge: reentrant (two services on two threads
// answer as each does alone), the same keypoints on any thread count and
// with or without scale spaces kept, and images far above 30 megapixels
// recognised as their smaller versions are.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/KeypointExtractor.h"
#include "service/SiftTavorin.h"
#include "service/service_helpers.h"

namespace {

using servicetest::deleteMatches;
using servicetest::readSample;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through predefined macros. The flag is read at run time by the
// 30-megapixel test, which skips itself when it is true.
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature instead. The call sits in a nested #if because a
// preprocessor without __has_feature could not parse it in the same condition that tests whether
// it is defined.
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

// Every field of every match, in order, as one string to compare.
std::string answers(const std::vector<SiftMatch*>& matches) {
  std::string s;
  for (const SiftMatch* m : matches) {
    // The doubles are appended as raw bytes, so two strings are equal only if these values agree
    // to the last bit. std::to_string would round to six decimals and hide small differences
    // between runs.
    const double fields[] = {m->probOfMatch, m->error, m->scale, m->orientation, m->columnTranslation,
                             m->rowTranslation};
    s += std::to_string(m->objectID) + "/" + std::to_string(m->modelID) + ":";
    s.append(reinterpret_cast<const char*>(fields), sizeof fields);
  }
  return s;
}

// A keypoint's frame and descriptor, bit for bit.
std::string frames(const std::vector<keypoint*>& keypoints) {
  std::string s;
  for (const keypoint* k : keypoints) {
    // The two indices are widened to double so that the array has one element type and no padding,
    // whose undefined bytes would otherwise enter the comparison.
    const double f[] = {k->imageX, k->imageY, k->imageScale, k->imageOrientation,
                        static_cast<double>(k->scaleIndex), static_cast<double>(k->octave)};
    s.append(reinterpret_cast<const char*>(f), sizeof f);
    s.append(reinterpret_cast<const char*>(k->desc.data()), k->desc.size() * sizeof(double));
  }
  return s;
}

TEST(ServiceExtraction, TwoServicesInTwoThreadsAnswerAsEachAlone) {
  // Both services are trained one after the other on this thread, with the same files in the same
  // order, so their object IDs agree and their answers can be compared directly.
  SiftTavorin first, second;
  servicetest::trainFiveObjects(first);
  servicetest::trainFiveObjects(second);
  // The second recognises on three threads of its own: the same answers.
  second.extractor.setThreads(3);
  ImageBuffer scene = readSample("scene.pgm");
  std::vector<SiftMatch*> matches;
  // The reference answer is taken before a thread starts. It must not be empty, or the comparisons
  // below would also hold for two services that find nothing.
  first.findAllObjectsInImage(scene, matches);
  const std::string alone = answers(matches);
  deleteMatches(matches);
  ASSERT_FALSE(alone.empty());

  const int rounds = 20;
  // Each thread appends to its own vector, so no lock is needed. This thread reads the vectors
  // only after both joins.
  std::vector<std::string> got[2];
  auto recognise = [&](SiftTavorin* service, std::vector<std::string>* out) {
    for (int r = 0; r < rounds; ++r) {
      std::vector<SiftMatch*> m;
      // Both threads read the same scene buffer at once, which is why its pixels are freed only
      // after the joins.
      service->findAllObjectsInImage(scene, m);
      out->push_back(answers(m));
      for (SiftMatch* x : m) delete x;
    }
  };
  std::thread a(recognise, &first, &got[0]);
  std::thread b(recognise, &second, &got[1]);
  a.join();
  b.join();
  for (const std::vector<std::string>& g : got) {
    ASSERT_EQ(g.size(), static_cast<size_t>(rounds));
    for (int r = 0; r < rounds; ++r) EXPECT_EQ(g[static_cast<size_t>(r)], alone) << "round " << r;
  }
  std::free(scene.pixels);
}

TEST(ServiceExtraction, ThreadCountsAndKeptScaleSpacesChangeNoKeypoint) {
  ImageBuffer image = readSample("rocket.pgm");
  SiftTavorin service;
  std::vector<keypoint*> one;
  GaussianSpace space;
  // The reference run uses the extractor's initial setting, which is checked below to be one
  // thread.
  service.detectKeypoints(image, one, space);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(service.extractor.getThreads(), 1);
  for (int threads : {2, 4, 7}) {
    SCOPED_TRACE(threads);
    service.extractor.setThreads(threads);
    EXPECT_EQ(service.extractor.getThreads(), threads);
    std::vector<keypoint*> many;
    // A fresh space is needed in each round: detectKeypoints appends its octaves to the list it is
    // given, so a reused one would grow and no longer equal the reference.
    GaussianSpace more;
    service.detectKeypoints(image, many, more);
    EXPECT_EQ(frames(many), frames(one));
    EXPECT_EQ(more, space);
    testutil::deleteAll(many);
  }
  // Without scale spaces: stored images keep none, keypoints are the same.
  service.extractor.setScaleSpaceKept(false);
  unsigned imageID = 0;
  // The detectKeypoints calls above stored nothing, so this is the first object and gets ID 0, and
  // its image is entry 0 of the database.
  ASSERT_EQ(service.train_addNewObject(image, imageID), 0);
  EXPECT_TRUE(service.imageDatabase[0]->gaussianSpace.empty());
  EXPECT_EQ(frames(service.imageDatabase[0]->keypoints), frames(one));
  // An image without pixels: nothing appended, the reason known.
  ImageBuffer none = {0, 0, nullptr};
  std::vector<keypoint*> nothing;
  service.detectKeypoints(none, nothing, space);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(service.lastError(), "extraction failed: the image holds no pixels");
  // A successful extraction must clear the error left by the refused one. It also fills the list
  // named nothing, whose keypoints therefore have to be deleted below.
  service.detectKeypoints(image, nothing, space);
  EXPECT_TRUE(service.lastError().empty());
  testutil::deleteAll(nothing);
  testutil::deleteAll(one);
  std::free(image.pixels);
}

// Bilinear upscale of an 8-bit image by an integer factor (pixel centres kept).
ImageBuffer upscale(const ImageBuffer& in, int factor) {
  // The result has its own malloc'ed pixels, which the caller releases with free; the input is
  // only read.
  ImageBuffer out;
  out.width = in.width * factor;
  out.height = in.height * factor;
  out.pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(out.width) * out.height));
  for (int y = 0; y < out.height; ++y) {
    // An output row's centre is mapped back into the input and clamped to its rows. With factor
    // 10, row 14 gives 14.5 / 10 - 0.5 = 0.95, a mix of 5% of row 0 and 95% of row 1, while row 0
    // gives -0.45 and is clamped to 0.
    const double sy = std::min(std::max((y + 0.5) / factor - 0.5, 0.0), in.height - 1.0);
    // On the last input row y0 + 1 would lie outside the image, so y1 falls back to y0; fy is 0
    // there and the result does not change.
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < out.width; ++x) {
      const double sx = std::min(std::max((x + 0.5) / factor - 0.5, 0.0), in.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.width - 1);
      const double fx = sx - x0;
      auto at = [&](int xx, int yy) { return static_cast<double>(in.pixels[static_cast<size_t>(yy) * in.width + xx]); };
      const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
      // The cast truncates, so adding 0.5 rounds to nearest. v is a weighted mean of bytes and
      // stays within 0 to 255, so the sum cannot exceed 255.5 and still fits.
      out.pixels[static_cast<size_t>(y) * out.width + x] = static_cast<unsigned char>(v + 0.5);
    }
  }
  return out;
}

long long availableBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long long kb = 0;
  std::string unit;
  // Reads triples of key, number and unit, and stops at the first text that does not fit this
  // pattern.
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  // Without a readable MemAvailable entry the answer is 0, which makes the caller skip its test
  // rather than risk running out of memory.
  return 0;
}

// 6400 x 4800 is above the 29.8 megapixels at which an int size once
// overflowed and the image silently gave no keypoints.
TEST(ServiceExtraction, ASceneOf6400By4800FindsTheCatAndTheCoffeeCup) {
  if (kSanitized) GTEST_SKIP() << "30 megapixels take too long under the sanitizers";
  // 8 GB is 8,589,934,592 bytes, beyond a 32-bit int, hence the long long literal.
  const long long need = 8LL << 30;
  if (availableBytes() < need) GTEST_SKIP() << "needs 8 GB of available memory, the machine has "
                                            << (availableBytes() >> 20) << " MB";
  SiftTavorin service;
  servicetest::trainFiveObjects(service);
  service.extractor.setThreads(4);
  ImageBuffer scene = readSample("scene.pgm");
  ImageBuffer big = upscale(scene, 10);
  std::free(scene.pixels);
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(big, matches);
  std::free(big.pixels);
  EXPECT_TRUE(service.lastError().empty()) << service.lastError();
  EXPECT_GT(service.testImage.keypoints.size(), 1000u);
  const std::vector<int> found = servicetest::reportedObjects(matches);
  for (const char* object : {"coffee.pgm", "cat.pgm"}) {
    const int id = servicetest::objectIndex(object);
    EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << object;
    const SiftMatch* m = servicetest::bestOf(matches, id);
    // The expectation above does not end the test, so a missing object is passed over here and the
    // other one is still checked.
    if (!m) continue;
    // The pose of the small scene, ten times larger (pixel centres kept).
    for (const auto& t : servicetest::sceneTruth()) {
      if (t.first != object) continue;
      servicetest::Pose p = t.second;
      p.scale *= 10;
      // Scaling by 10 about pixel centres moves coordinate u to (u + 0.5) * 10 - 0.5 = 10u + 4.5,
      // so a translation of 100 becomes 1004.5. The tolerance of 30 pixels below is likewise 3
      // pixels of the small scene.
      p.columnTranslation = p.columnTranslation * 10 + 4.5;
      p.rowTranslation = p.rowTranslation * 10 + 4.5;
      EXPECT_NEAR(m->scale / p.scale, 1.0, 0.02) << object;
      EXPECT_NEAR(m->columnTranslation, p.columnTranslation, 30.0) << object;
      EXPECT_NEAR(m->rowTranslation, p.rowTranslation, 30.0) << object;
    }
  }
  deleteMatches(matches);
}

}  // namespace
