// An extraction that fails is a failure for the caller: with memory refused
// (a request above a ceiling fails, as on a machine out of memory), training
// returns -1 and stores nothing, recognition reports the failure and matches
// nothing, and the service works again once memory is there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_probe.h"
#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

const std::size_t kCeiling = 64u << 20;  // an extraction of 2000 x 2000 pixels asks for far more at once

// A textured 8-bit image, malloc'ed (freed with free): its size is what counts.
ImageBuffer texture(int w, int h) {
  ImageBuffer b;
  b.width = w;
  b.height = h;
  b.pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.pixels[static_cast<size_t>(y) * w + x] =
          static_cast<unsigned char>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
  return b;
}

// A sample photograph, malloc'ed.
ImageBuffer sample(const char* name) {
  PGMImg img;
  EXPECT_TRUE(img.fromFile(testutil::samplePath(name)));
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(img, buffer);
  return buffer;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(ExtractionFaults, RefusedMemoryFailsTrainingAndRecognitionAndStoresNothing) {
  if (!probe::canRefuse()) GTEST_SKIP() << "the sanitizer owns the allocator: memory cannot be refused here";
  ImageBuffer big = texture(2000, 2000), small = sample("coffee.pgm");
  const probe::Outcome out = probe::runRefusing(kCeiling, [&] {
    SiftTavorin service;
    bool ok = true;
    // Training of every family that takes an image: -1, nothing stored.
    unsigned imageID = 77;
    ok &= service.train_addNewObject(big, imageID) == -1 && imageID == 77;
    ok &= startsWith(service.lastError(), "extraction failed: out of memory");
    ok &= service.imageDatabase.empty() && service.knowledgeBase.objects.empty() && service.nextImageID == 0;
    // A small image still trains, and then a big one added to it fails alone.
    const int object = service.train_addNewObject(small, imageID);
    ok &= object == 0 && imageID == 0 && service.lastError().empty();
    const size_t keypoints = service.knowledgeBase.keypoints.size();
    SiftMatch match;
    ok &= service.train_addToObject(object, big, imageID, match) == -1;
    ok &= service.train_addNewModel(object, big, imageID) == -1;
    ok &= service.imageDatabase.size() == 1 && service.nextImageID == 1 &&
          service.knowledgeBase.keypoints.size() == keypoints;
    // Recognition: no matches, the reason known, no keypoints.
    std::vector<SiftMatch*> matches;
    service.findAllObjectsInImage(big, matches);
    ok &= matches.empty() && startsWith(service.lastError(), "extraction failed: ");
    ok &= service.testImage.keypoints.empty();
    service.findAllObjectsInImage(small, matches);
    ok &= !matches.empty() && service.lastError().empty();
    for (SiftMatch* m : matches) delete m;
    return ok;
  });
  std::free(big.pixels);
  std::free(small.pixels);
  EXPECT_TRUE(out.finished) << out.failure;
  EXPECT_TRUE(out.result);
  EXPECT_GT(out.largestRequest, kCeiling);  // the refusal did happen
}

}  // namespace
