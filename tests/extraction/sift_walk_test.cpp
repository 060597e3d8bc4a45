// The octave walk (levels made a few at a time in a few planes, as the
// extractor runs the engine) against the whole scale space built at once:
// every level, keypoint, orientation and descriptor the same, for the
// driver's level range and for others (a level kept for the next octave
// below the last scan level, no scan level at all), on one thread and three.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "extraction/sift-threads.h"
#include "engine_results.h"
#include "extraction/sift.h"

namespace {

using SiftEngine::Sift;
using SiftEngine::pixel_t;

typedef std::map<std::pair<int, int>, std::vector<float>> Levels;  // (octave, level) -> samples

std::vector<float> levelOf(const Sift& sift, int o, int s) {
  const size_t n = static_cast<size_t>(sift.getOctaveWidth(o)) * sift.getOctaveHeight(o);
  return std::vector<float>(sift.getLevel(o, s), sift.getLevel(o, s) + n);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(OctaveWalk, EqualsTheWholeScaleSpace) {
  struct Case {
    int S, smin, smax, omin;
  } cases[] = {{3, -1, 4, -1}, {3, -1, 4, 0}, {2, -1, 3, 1}, {3, -2, 5, -1}, {2, 0, 2, 0}, {1, 0, 1, -1}};
  const int w = 150, h = 110;
  const std::vector<pixel_t> im = enginetest::texture(w, h, 9, 50);
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "S " << c.S << " levels " << c.smin << " to " << c.smax << " first octave "
                                      << c.omin << ", " << threads << " threads");
      const float sigma0 = 1.6f * std::pow(2.0f, 1.0f / c.S);
      SiftEngine::Detail::ThreadPool pool(threads);
      Sift whole(0.5f, sigma0, 6, c.S, c.omin, c.smin, c.smax);
      whole.threads = &pool;
      whole.magnif = 1.5f;
      whole.process(im.data(), w, h);
      Levels wantLevels;
      for (int o = whole.omin; o < whole.omin + whole.O; ++o)
        for (int s = whole.smin; s <= whole.smax; ++s) wantLevels[{o, s}] = levelOf(whole, o, s);
      whole.detectKeypoints(0.005f, 10);
      std::vector<float> want;
      for (const Sift::Keypoint& k : whole.keypoints) enginetest::describe(whole, k, want);

      Sift walk(0.5f, sigma0, 6, c.S, c.omin, c.smin, c.smax);
      walk.threads = &pool;
      walk.magnif = 1.5f;
      walk.walking = true;
      walk.beginOctaves(im.data(), w, h);
      ASSERT_EQ(walk.O, whole.O);
      Levels gotLevels;
      std::vector<float> got;
      size_t keypoints = 0;
      for (int o = walk.omin; o < walk.omin + walk.O; ++o) {
        walk.keypoints.clear();
        int expectLevel = walk.smin;
        walk.walkOctave(
            o, 0.005f, 10,
            [&](int s) {
              EXPECT_EQ(s, expectLevel++);
              gotLevels[{o, s}] = levelOf(walk, o, s);
            },
            [&](size_t first, size_t end) {
              for (size_t i = first; i < end; ++i) enginetest::describe(walk, walk.keypoints[i], got);
              keypoints += end - first;
            });
        EXPECT_EQ(expectLevel, walk.smax + 1);
      }
      EXPECT_EQ(keypoints, whole.keypoints.size());
      ASSERT_EQ(gotLevels.size(), wantLevels.size());
      for (const auto& l : wantLevels)
        EXPECT_TRUE(sameBits(gotLevels[l.first], l.second)) << "octave " << l.first.first << " level " << l.first.second;
      EXPECT_TRUE(sameBits(got, want));
      if (c.smax - c.smin >= 3) {
        EXPECT_GT(keypoints, 0u);  // the case has something to compare
      }
    }
  }
}

}  // namespace
