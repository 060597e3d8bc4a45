#ifndef TAVORIN_TESTS_EXTRACTION_ENGINE_RESULTS_H
#define TAVORIN_TESTS_EXTRACTION_ENGINE_RESULTS_H

// What an extraction reads from an engine, as one list of floats to compare
// bit for bit: optionally every level, then the detected keypoints (the
// first maxKeypoints) with their orientations and descriptors.
#include <cstddef>
#include <vector>

#include "extraction/sift.h"

namespace enginetest {

inline std::vector<float> results(SiftEngine::Sift& sift, bool levels, size_t maxKeypoints = static_cast<size_t>(-1)) {
  std::vector<float> out;
  for (int o = sift.omin; levels && o < sift.omin + sift.O; ++o) {
    const long n = static_cast<long>(sift.getOctaveWidth(o)) * sift.getOctaveHeight(o);
    for (int s = sift.smin; s <= sift.smax; ++s) out.insert(out.end(), sift.getLevel(o, s), sift.getLevel(o, s) + n);
  }
  sift.detectKeypoints(0.04f / 3 / 2, 10);
  for (size_t i = 0; i < sift.keypoints.size() && i < maxKeypoints; ++i) {
    const SiftEngine::Sift::Keypoint& k = sift.keypoints[i];
    out.insert(out.end(), {k.x, k.y, k.s, k.sigma, static_cast<float>(k.o), static_cast<float>(k.is)});
    float angles[4], descr[128];
    const int n = sift.computeKeypointOrientations(angles, k);
    for (int a = 0; a < n; ++a) {
      sift.computeKeypointDescriptor(descr, k, angles[a]);
      out.push_back(angles[a]);
      out.insert(out.end(), descr, descr + 128);
    }
  }
  return out;
}

}  // namespace enginetest

#endif
