/*
 * Measures the extraction engine stage by stage on one sample image, once with fast and once with
 * exact arithmetic. Each round builds a new Sift object, whose constructor makes the scale space,
 * then detects keypoints on it and describes them, so every stage needs the one before. The
 * shortest time of each stage is kept and printed in milliseconds.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "extraction/sift.h"

namespace {

// The engine allocates the pixel array; it is copied into px and released here. On an engine
// exception the outputs stay untouched.
bool readPgm(const std::string& path, int& width, int& height, std::vector<float>& px) {
  std::ifstream in(path.c_str(), std::ios::binary);
  SiftEngine::PgmBuffer buffer = {0, 0, nullptr};
  try {
    SiftEngine::extractPgm(in, buffer);
  } catch (const SiftEngine::Exception&) {
    return false;
  }
  width = buffer.width;
  height = buffer.height;
  px.assign(buffer.data, buffer.data + static_cast<size_t>(width) * height);
  delete[] buffer.data;
  return true;
}

}  // namespace

// Scale space, detection and description timed apart, with the driver's
// parameters on the 640 x 480 scene, on the fast path and the exact path.
TAVORIN_BENCH(engine) {
  int w = 0, h = 0;
  std::vector<float> px;
  if (!readPgm(bench::samplePath("scene.pgm"), w, h, px)) {
    std::printf("cannot read scene.pgm\n");
    return;
  }
  const int S = 3, omin = -1;
  const float k = std::pow(2.0f, 1.0f / S);
  // For 640 x 480 the shorter side gives floor(log2(480)) = 8, and 8 + 1 - 3 = 6 octaves. Very
  // small images would reach zero or less, hence the floor of 1 below.
  int O = static_cast<int>(std::floor(std::log2(static_cast<double>(std::min(w, h))))) - omin - 3;
  if (O < 1) O = 1;
  const int runs = bench::quick() ? 1 : 5;
  std::printf("image %dx%d, %d octaves from %d, best of %d runs\n", w, h, O, omin, runs);
  for (bool exact : {false, true}) {
    SiftEngine::setExactArithmetic(exact);
    double tScale = 1e30, tDetect = 1e30, tDescr = 1e30;
    size_t keypoints = 0, records = 0;
    for (int r = 0; r < runs; ++r) {
      double t0 = bench::now();
      SiftEngine::Sift sift(px.data(), w, h, 0.5f, static_cast<float>(1.6 * k), O, S, omin, -1, S + 1);
      double t1 = bench::now();
      sift.detectKeypoints(static_cast<float>(0.04 / 3 / 2), 10);
      double t2 = bench::now();
      sift.magnif = 1.5f;  // the driver's default
      records = 0;
      float angles[4], descr[128];
      for (const SiftEngine::Sift::Keypoint& kp : sift.keypoints) {
        // One keypoint can yield several orientations, each with its own descriptor, so records
        // may differ from the keypoint count.
        const int n = sift.computeKeypointOrientations(angles, kp);
        for (int i = 0; i < n; ++i) {
          sift.computeKeypointDescriptor(descr, kp, angles[i]);
          ++records;
        }
      }
      double t3 = bench::now();
      keypoints = sift.keypoints.size();
      // Minima are taken per stage, so the printed total may combine different rounds.
      tScale = std::min(tScale, t1 - t0);
      tDetect = std::min(tDetect, t2 - t1);
      tDescr = std::min(tDescr, t3 - t2);
    }
    std::printf("%s path\n", exact ? "exact" : "fast");
    std::printf("  scale space   %8.1f ms\n", tScale * 1e3);
    std::printf("  detection     %8.1f ms  %zu keypoints\n", tDetect * 1e3, keypoints);
    std::printf("  description   %8.1f ms  %zu oriented descriptors\n", tDescr * 1e3, records);
    std::printf("  total         %8.1f ms\n", (tScale + tDetect + tDescr) * 1e3);
  }
  // The arithmetic switch outlives the Sift objects, so the fast path is restored for whatever
  // runs next.
  SiftEngine::setExactArithmetic(false);
}
