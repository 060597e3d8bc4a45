#ifndef TAVORIN_TESTS_EXTRACTION_ENGINE_RESULTS_H
#define TAVORIN_TESTS_EXTRACTION_ENGINE_RESULTS_H

// What an extraction reads from an engine, as one list of floats to compare
// bit for bit: optionally every level, then the detected keypoints (the
// first maxKeypoints) with their orientations and descriptors.
#include <cmath>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "extraction/sift.h"
#include "util/testutil.h"

namespace enginetest {

// A sample image as the driver reads its PGM file.
struct Sample {
  int width = 0, height = 0;
  std::vector<float> px;
};

inline Sample readSample(const std::string& name) {
  Sample im;
  std::ifstream in(testutil::samplePath(name).c_str(), std::ios::binary);
  SiftEngine::PgmBuffer buffer = {0, 0, nullptr};
  SiftEngine::extractPgm(in, buffer);
  im.width = buffer.width;
  im.height = buffer.height;
  im.px.assign(buffer.data, buffer.data + static_cast<size_t>(im.width) * im.height);
  delete[] buffer.data;
  return im;
}

// A smooth random texture of Gaussian blobs (one per `spacing` pixels),
// values around 0.5.
inline std::vector<float> texture(int w, int h, unsigned seed, int spacing = 40) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> px(0, w - 1), py(0, h - 1), size(1.0, 6.0), amp(-0.3, 0.3);
  std::vector<float> im(static_cast<size_t>(w) * h, 0.5f);
  for (int i = 0; i < w * h / spacing; ++i) {
    const double cx = px(rng), cy = py(rng), s = size(rng), a = amp(rng);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        im[static_cast<size_t>(y) * w + x] += static_cast<float>(a * std::exp(-0.5 * r2 / (s * s)));
      }
  }
  return im;
}

// Appends a keypoint's frame, its orientations and their descriptors.
inline void describe(SiftEngine::Sift& sift, const SiftEngine::Sift::Keypoint& k, std::vector<float>& out) {
  out.insert(out.end(), {k.x, k.y, k.s, k.sigma, static_cast<float>(k.o), static_cast<float>(k.is)});
  float angles[4], descr[128];
  const int n = sift.computeKeypointOrientations(angles, k);
  for (int a = 0; a < n; ++a) {
    sift.computeKeypointDescriptor(descr, k, angles[a]);
    out.push_back(angles[a]);
    out.insert(out.end(), descr, descr + 128);
  }
}

inline std::vector<float> results(SiftEngine::Sift& sift, bool levels, size_t maxKeypoints = static_cast<size_t>(-1)) {
  std::vector<float> out;
  for (int o = sift.omin; levels && o < sift.omin + sift.O; ++o) {
    const long n = static_cast<long>(sift.getOctaveWidth(o)) * sift.getOctaveHeight(o);
    for (int s = sift.smin; s <= sift.smax; ++s) out.insert(out.end(), sift.getLevel(o, s), sift.getLevel(o, s) + n);
  }
  sift.detectKeypoints(0.04f / 3 / 2, 10);
  for (size_t i = 0; i < sift.keypoints.size() && i < maxKeypoints; ++i) describe(sift, sift.keypoints[i], out);
  return out;
}

}  // namespace enginetest

#endif
