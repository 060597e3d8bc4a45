// The peer comparison's images and single runs (see peer_images.h).
#include "peer_images.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "extraction/extractor.h"
#include "extraction/sift-driver.h"
#include "tavorin-images.h"

#ifdef TAVORIN_OPENCV_PEER
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace peer {

namespace {

// Returns a Grey of width 0 when extractPgm throws. image() hands that on for every kind, so
// callers test the width before they use the pixels.
Grey readScene() {
  Grey g;
  std::ifstream in(bench::samplePath("scene.pgm").c_str(), std::ios::binary);
  SiftEngine::PgmBuffer pgm = {0, 0, nullptr};
  try {
    SiftEngine::extractPgm(in, pgm);
  } catch (const SiftEngine::Exception&) {
    return g;
  }
  g.width = pgm.width;
  g.height = pgm.height;
  g.pixels.resize(static_cast<size_t>(pgm.width) * pgm.height);
  // The float samples run from 0 to 1. Adding 0.5 before the cast rounds to the nearest byte
  // instead of cutting down: 0.5 becomes 127.5, then 128.
  for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = static_cast<unsigned char>(pgm.data[i] * 255.0f + 0.5f);
  delete[] pgm.data;
  g.what = "scene.pgm";
  return g;
}

// Bilinear resampling to width x height, sample centres aligned.
Grey resample(const Grey& in, int width, int height) {
  Grey out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  const double fx = static_cast<double>(in.width) / width, fy = static_cast<double>(in.height) / height;
  for (int y = 0; y < height; ++y) {
    // Maps the centre of an output row to input rows, then clamps it to the image. When doubling,
    // fy is 0.5: row 0 lands at -0.25 and is clamped to 0, row 3 lands at 1.25 and mixes rows 1
    // and 2 with weights 0.75 and 0.25.
    const double sy = std::max(0.0, std::min(in.height - 1.0, (y + 0.5) * fy - 0.5));
    // On the last input row y1 equals y0, so the blend reads that row twice and never one past the
    // end.
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.height - 1);
    const double ay = sy - y0;
    for (int x = 0; x < width; ++x) {
      const double sx = std::max(0.0, std::min(in.width - 1.0, (x + 0.5) * fx - 0.5));
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.width - 1);
      const double ax = sx - x0;
      auto at = [&](int xx, int yy) { return static_cast<double>(in.pixels[static_cast<size_t>(yy) * in.width + xx]); };
      const double v = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) + ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
      // The weights sum to 1, so v stays within 0 to 255 and the rounded value still fits a byte.
      out.pixels[static_cast<size_t>(y) * width + x] = static_cast<unsigned char>(v + 0.5);
    }
  }
  return out;
}

// Photographs at their own resolution, shelf by shelf from the top left,
// each cropped where it meets the right or bottom edge, the list repeated
// until the canvas is full.
Grey mosaic(int width, int height) {
  const std::string dir = "/usr/share/doc/opencv-doc/examples/data/";
  const char* names[] = {"aloeL.jpg", "leuvenA.jpg", "graf1.png", "building.jpg", "ela_original.jpg",
                         "baboon.jpg", "fruits.jpg", "board.jpg", "aero1.jpg", "leuvenB.jpg",
                         "graf3.png", "aloeR.jpg", "aero3.jpg", "starry_night.jpg", "basketball1.png"};
  std::vector<tavorin_tool::GreyImage> photos;
  for (const char* n : names) {
    tavorin_tool::GreyImage g;
    std::string error;
    // Photographs that cannot be read are left out, so the content of the mosaic depends on the
    // files installed. With fewer than four the result stays empty and image() falls back to the
    // scene.
    if (tavorin_tool::readGreyImage(dir + n, g, error)) photos.push_back(std::move(g));
  }
  Grey out;
  if (photos.size() < 4) return out;
  out.width = width;
  out.height = height;
  // The grey of 128 stays visible below photographs that are shorter than the tallest one on their
  // shelf.
  out.pixels.assign(static_cast<size_t>(width) * height, 128);
  // Runs on across shelves, so a new shelf starts with the photograph after the last one placed.
  size_t next = 0;
  for (int top = 0; top < height;) {
    int shelf = 0;
    for (int left = 0; left < width;) {
      const tavorin_tool::GreyImage& p = photos[next++ % photos.size()];
      // At left 3500 on a canvas 4000 wide, a photograph 1000 wide gives only its first 500
      // columns.
      const int w = std::min(p.width, width - left), h = std::min(p.height, height - top);
      for (int y = 0; y < h; ++y)
        std::copy(p.pixels.begin() + static_cast<long>(y) * p.width, p.pixels.begin() + static_cast<long>(y) * p.width + w,
                  out.pixels.begin() + static_cast<long>(top + y) * width + left);
      left += w;
      shelf = std::max(shelf, h);
    }
    top += shelf;
  }
  out.what = "mosaic of " + std::to_string(photos.size()) + " photographs from opencv-doc";
  return out;
}

std::vector<float> samples(const Grey& image) {
  std::vector<float> values(image.pixels.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(image.pixels[i] / 255.0);
  return values;
}

}  // namespace

const char* imageName(ImageKind kind) {
  switch (kind) {
    case scene: return "scene.pgm";
    case upscaled: return "scene upscaled";
    default: return "photograph";
  }
}

Grey image(ImageKind kind) {
  const Grey s = readScene();
  if (kind == scene || s.width == 0) return s;
  if (kind == upscaled) {
    Grey u = resample(s, 2 * s.width, 2 * s.height);
    u.what = "scene.pgm upscaled (bilinear)";
    return u;
  }
  // The fallback keeps the scene's proportions: 640 x 480 grows by 6.25 both ways.
  Grey m = mosaic(4000, 3000);
  if (m.width == 0) {
    m = resample(s, 4000, 3000);
    m.what = "scene.pgm upscaled (bilinear; opencv-doc is not installed)";
  }
  return m;
}

double runOurs(const Grey& image, int threads, int* records) {
  const std::vector<float> values = samples(image);
  SiftEngine::Extractor extractor;
  extractor.setThreads(threads);
  SiftEngine::ExtractionOptions options;
  int count = 0;
  std::string error;
  // The clock starts after the samples are converted and the extractor is set up, so only the run
  // itself is timed. A failed run is reported on stderr and still returns its time and the records
  // counted so far.
  const double t0 = bench::now();
  const bool ok = extractor.run(options, values.data(), image.width, image.height,
                                [&](const double*, size_t) { ++count; }, nullptr, &error);
  const double t = bench::now() - t0;
  if (!ok) std::fprintf(stderr, "extraction failed: %s\n", error.c_str());
  *records = count;
  return t;
}

double runDriver(const Grey& image, int* records) {
  std::vector<float> values = samples(image);
  std::string words[] = {"sift", "bogusImage", "-o", "/tmp/siftTavorin.key", "--image-provided"};
  // siftdriver takes writable char pointers, so argv points into the strings of words, which must
  // outlive the call. The count of 5 leaves out the closing null.
  char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0], nullptr};
  std::vector<double> recordValues;
  std::vector<std::vector<std::vector<int>>> gss;
  const double t0 = bench::now();
  SiftEngine::Sift* sift = siftdriver(5, argv, records, &recordValues, gss, values.data(), image.width, image.height);
  const double t = bench::now() - t0;
  // The returned Sift belongs to the caller; it is deleted after the clock has stopped.
  delete sift;
  return t;
}

#ifdef TAVORIN_OPENCV_PEER
double runPeer(const Grey& image, int threads, int* keypoints) {
  cv::setNumThreads(threads);
  // The Mat wraps the pixels without copying them, so image must outlive it. The const_cast is
  // there only because this constructor takes a non-const pointer; detection reads the pixels.
  cv::Mat mat(image.height, image.width, CV_8U, const_cast<unsigned char*>(image.pixels.data()));
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  std::vector<cv::KeyPoint> keys;
  cv::Mat descriptors;
  const double t0 = bench::now();
  sift->detectAndCompute(mat, cv::noArray(), keys, descriptors);
  const double t = bench::now() - t0;
  *keypoints = static_cast<int>(keys.size());
  return t;
}
#endif

}  // namespace peer
