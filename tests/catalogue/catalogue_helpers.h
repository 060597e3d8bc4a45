#ifndef TAVORIN_TESTS_CATALOGUE_HELPERS_H
#define TAVORIN_TESTS_CATALOGUE_HELPERS_H

// Shared by the catalogue tests: sample images as catalogue images, the
// records of their extraction, and a temporary folder per test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "image/PGMImg.h"
#include "service/KeypointExtractor.h"
#include "service/service_helpers.h"
#include "util/testutil.h"

namespace cataloguetest {

// A decoded sample photograph that owns its pixels.
struct Sample {
  std::string label;
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;

  CatalogueImage image() const {
    CatalogueImage i;
    i.label = label;
    i.buffer.width = width;
    i.buffer.height = height;
    i.buffer.pixels = const_cast<unsigned char*>(pixels.data());
    return i;
  }
};

inline Sample sample(const std::string& name) {
  PGMImg pgm;
  EXPECT_TRUE(pgm.fromFile(testutil::samplePath(name))) << name;
  ImageBuffer b;
  convertPGMImgToImageBuffer(pgm, b);
  Sample s;
  s.label = "samples/" + name;
  s.width = b.width;
  s.height = b.height;
  s.pixels.assign(b.pixels, b.pixels + static_cast<size_t>(b.width) * b.height);
  std::free(b.pixels);
  return s;
}

// A supply over samples; the vector behind it must outlive the call.
struct Images {
  std::vector<Sample> samples;
  std::vector<CatalogueImage> images;

  explicit Images(const std::vector<std::string>& names) {
    for (const std::string& n : names) samples.push_back(sample(n));
    for (const Sample& s : samples) images.push_back(s.image());
  }
  ImageSupply supply() const { return ImageSupply::of(images); }
};

class TempDir : public ::testing::Test {
protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }
  void TearDown() override {
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<Catalogue> openFile(const std::string& name, bool forChanges = true) {
    CatalogueResult<std::unique_ptr<Catalogue>> r = Catalogue::open(path(name), forChanges);
    EXPECT_TRUE(r.ok()) << r.error.message;
    return std::move(r.value);
  }

  std::string dir_;
};

// The records of an image's extraction, as tavorin.extract hands them out:
// frames in single precision, descriptor values 0..255.
inline KeypointRecords recordsOf(const CatalogueImage& image) {
  KeypointExtractor extractor;
  std::vector<keypoint*> keypoints;
  std::string error;
  EXPECT_TRUE(extractor.extract(image.buffer, keypoints, nullptr, &error)) << error;
  KeypointRecords r;
  for (keypoint* k : keypoints) {
    r.marks.push_back(KeypointMark{static_cast<float>(k->imageX), static_cast<float>(k->imageY),
                                   static_cast<float>(k->imageScale), static_cast<float>(k->imageOrientation)});
    for (double v : k->desc) r.descriptors.push_back(static_cast<unsigned char>(v));
    delete k;
  }
  return r;
}

using servicetest::readFile;
using servicetest::writeFile;

}  // namespace cataloguetest

#endif
