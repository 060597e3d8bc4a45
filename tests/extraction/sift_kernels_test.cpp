// Every version of each hot component of the exact path on the same inputs,
// bit for bit: the reference loops, the exact path's code on each instruction
// set it has, and that code spread over threads. One parameterised test per
// component; the reference version is the oracle. (The fast path is held to
// its tolerance in sift_contract_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-cpu.h"
#include "extraction/sift-simd.h"
#include "extraction/sift-smooth.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"
#include "engine_results.h"
#include "util/testutil.h"

namespace {

using SiftEngine::Sift;
using SiftEngine::float_t;
using SiftEngine::pixel_t;
namespace Detail = SiftEngine::Detail;

// One version of a component: the kernels it runs and the threads it runs on.
struct Version {
  const char* name;
  const Detail::Kernels* kernels;
  int threads;
};

std::vector<Version> versions() {
  return {{"reference", &Detail::referenceKernels, 1},
          {"exact", &Detail::exactKernels, 1},
          {"exact on 3 threads", &Detail::exactKernels, 3}};
}

std::string versionName(const testing::TestParamInfo<Version>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

bool sameBits(const float_t* a, const float_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n * sizeof(float_t)) == 0; }
bool sameBits(const std::vector<float_t>& a, const std::vector<float_t>& b) {
  return a.size() == b.size() && sameBits(a.data(), b.data(), a.size());
}

std::vector<pixel_t> gaussianTaps(int W, double sigma) {
  std::vector<pixel_t> f(2 * W + 1);
  float acc = 0;
  for (int t = 0; t <= 2 * W; ++t) {
    f[t] = static_cast<pixel_t>(std::exp(-0.5 * (t - W) * (t - W) / (sigma * sigma)));
    acc += f[t];
  }
  for (pixel_t& v : f) v /= acc;
  return f;
}

using enginetest::texture;

using enginetest::Sample;
using enginetest::readSample;

const int S = 3;
const float_t sigma0 = 1.6f * std::pow(2.0f, 1.0f / S);

// An engine running the version's kernels on its threads (the pool outlives it).
struct Engine {
  std::unique_ptr<Detail::ThreadPool> pool;
  std::unique_ptr<Sift> sift;
  Engine(const Version& v, const std::vector<pixel_t>& im, int w, int h, int octaves = 6) {
    pool.reset(new Detail::ThreadPool(v.threads));
    sift.reset(new Sift(0.5f, sigma0, octaves, S, -1, -1, S + 1));
    sift->kernels = v.kernels;
    sift->threads = pool.get();
    sift->process(im.data(), w, h);
  }
};

// ---------------------------------------------------------------- smoothing

class Smoothing : public testing::TestWithParam<Version> {};

// The smoothing for shapes around the tile and strip sizes, and a whole
// scale space, whose levels are all smoothing.
TEST_P(Smoothing, PassesAndLevelsEqualTheReference) {
  const Version v = GetParam();
  std::vector<std::pair<const char*, Detail::SmoothRows>> rows = {{"kernels", v.kernels->smoothRows}};
  if (v.kernels == &Detail::exactKernels) {
    rows.push_back({"portable", Detail::smoothRowsPortable});
    if (Detail::cpuHasAvx()) rows.push_back({"avx", Detail::smoothRowsAvx});
    if (Detail::cpuHasAvx512()) rows.push_back({"avx512", Detail::smoothRowsAvx512});
  }
  Detail::ThreadPool pool(v.threads);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(0, 1);
  const int shapes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {4, 4}, {7, 9}, {8, 8}, {16, 17}, {17, 16},
                           {31, 33}, {64, 40}, {200, 7},
                           {1100, 9}};  // two strips of columns
  for (const auto& shape : shapes) {
    const int width = shape[0], height = shape[1];
    std::vector<pixel_t> src(static_cast<size_t>(width) * height);
    for (pixel_t& x : src) x = level(rng);
    for (int W : {0, 1, 3, 8, 13, 40}) {
      const std::vector<pixel_t> filter = gaussianTaps(W, std::max(W, 1) / 4.0);
      std::vector<pixel_t> expected(src.size());
      Detail::smoothRowsReference(expected.data(), src.data(), width, height, filter.data(), W, 0, height);
      const std::string what = std::to_string(width) + " x " + std::to_string(height) + ", W " + std::to_string(W);
      for (const auto& r : rows) {
        // All rows at once on the pool, then in blocks of every size from 1 to 9 rows.
        std::vector<pixel_t> out(src.size(), -1.0f);
        Detail::forEachRowBlock(&pool, height, [&](int first, int end) {
          r.second(out.data(), src.data(), width, height, filter.data(), W, first, end);
        });
        EXPECT_TRUE(sameBits(out, expected)) << what << ", " << r.first;
        for (int block = 1; block <= 9; ++block) {
          std::vector<pixel_t> part(src.size(), -1.0f);
          for (int first = 0; first < height; first += block)
            r.second(part.data(), src.data(), width, height, filter.data(), W, first, std::min(height, first + block));
          EXPECT_TRUE(sameBits(part, expected)) << what << ", " << r.first << ", blocks of " << block;
        }
      }
    }
  }

  const std::vector<pixel_t> im = texture(203, 147, 3);
  Engine reference(versions()[0], im, 203, 147), engine(v, im, 203, 147);
  for (int o = engine.sift->omin; o < engine.sift->omin + engine.sift->O; ++o)
    for (int s = engine.sift->smin; s <= engine.sift->smax; ++s) {
      const size_t n = static_cast<size_t>(engine.sift->getOctaveWidth(o)) * engine.sift->getOctaveHeight(o);
      EXPECT_TRUE(sameBits(engine.sift->getLevel(o, s), reference.sift->getLevel(o, s), n))
          << "octave " << o << " level " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Smoothing, testing::ValuesIn(versions()), versionName);

// ---------------------------------------------------------------- gradient cache

class GradientCache : public testing::TestWithParam<Version> {};

// Bit for bit, except that any NaN matches any NaN: which payload a sum of
// two NaNs keeps follows the operand order the compiler picks.
bool sameSample(float_t a, float_t b) {
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return std::isnan(a) ? std::isnan(b) : x == y;
}

// The whole cache of every octave of photographs, and of an image with
// infinite and NaN samples.
TEST_P(GradientCache, EveryOctaveEqualsTheReference) {
  const Version v = GetParam();
  std::vector<Sample> images;
  for (const char* name : {"camera.pgm", "gravel.pgm", "scene.pgm"}) {
    images.push_back(readSample(name));
    ASSERT_GT(images.back().width, 0) << name;
  }
  Sample odd;
  odd.width = 61;
  odd.height = 45;
  odd.px = texture(61, 45, 8);
  odd.px[20 * 61 + 30] = std::numeric_limits<pixel_t>::infinity();
  odd.px[30 * 61 + 10] = std::numeric_limits<pixel_t>::quiet_NaN();
  images.push_back(odd);
  for (const Sample& im : images) {
    Engine engine(v, im.px, im.width, im.height);
    Sift& sift = *engine.sift;
    for (int o = sift.omin; o < sift.omin + sift.O; ++o) {
      const int w = sift.getOctaveWidth(o), h = sift.getOctaveHeight(o);
      sift.prepareGrad(o);
      long bad = 0;
      std::vector<float_t> wantM(static_cast<size_t>(w) * h), wantA(wantM.size());
      for (int s = sift.smin + 1; s <= sift.smax - 2; ++s) {
        Detail::gradientRowsReference(wantM.data(), wantA.data(), sift.getLevel(o, s), w, 1, h - 1, 1, w - 1);
        const float_t* M = sift.gradientLevel(o, s);
        const float_t* A = sift.gradientAngles(o, s);
        for (int y = 1; y < h - 1; ++y)
          for (int x = 1; x < w - 1; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (!sameSample(M[i], wantM[i]) || !sameSample(A[i], wantA[i])) ++bad;
          }
      }
      EXPECT_EQ(bad, 0) << im.width << " x " << im.height << ", octave " << o;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, GradientCache, testing::ValuesIn(versions()), versionName);

// ---------------------------------------------------------------- windows

class Windows : public testing::TestWithParam<Version> {};

// Detected keypoints plus frames placed anywhere, at any scale and angle.
std::vector<std::pair<Sift::Keypoint, float_t>> frames(Sift& sift, int w, int h, unsigned seed) {
  std::vector<std::pair<Sift::Keypoint, float_t>> out;
  sift.detectKeypoints(0.04f / 3 / 2, 10);
  const float_t twoPi = static_cast<float_t>(2 * M_PI);
  for (const Sift::Keypoint& k : sift.keypoints) out.push_back({k, 1.0f});
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(-3.0f, w + 3.0f), y(-3.0f, h + 3.0f), logSigma(-3.0f, 5.0f),
      angle(-40.0f, 40.0f);
  const float_t special[] = {0.0f, -0.0f, twoPi, std::nextafter(twoPi, 0.0f), static_cast<float_t>(M_PI),
                             1e7f, -1e7f, 1e-30f, -1e-30f};
  for (int i = 0; i < 300; ++i) {
    const float_t a = i < 9 ? special[i] : angle(rng);
    out.push_back({sift.getKeypoint(x(rng), y(rng), std::exp2(logSigma(rng))), a});
  }
  // Scales so small that the weight's argument leaves the range (or is 0 / 0).
  for (float_t s : {1e-6f, 1e-20f, 1e-30f, FLT_TRUE_MIN}) out.push_back({sift.getKeypoint(w / 2.0f, h / 2.0f, s), 1.0f});
  std::vector<std::pair<Sift::Keypoint, float_t>> usable;
  for (const auto& f : out)
    if (sift.isUsable(f.first)) usable.push_back(f);
  return usable;
}

// Orientations (count first, then angles) and descriptors of every frame;
// on threads each takes a share of the frames (all of one octave, whose
// cache is then complete, so the threads only read it).
std::vector<float_t> describe(Sift& sift, const std::vector<std::pair<Sift::Keypoint, float_t>>& list, int threads) {
  const size_t per = 4 + 1 + 128;
  std::vector<float_t> out(list.size() * per, 0.0f);
  auto part = [&](size_t first, size_t step) {
    for (size_t i = first; i < list.size(); i += step) {
      float_t* r = out.data() + i * per;
      float_t angles[4] = {};
      const int n = sift.computeKeypointOrientations(angles, list[i].first);
      r[0] = static_cast<float_t>(n);
      std::copy(angles, angles + 4, r + 1);
      sift.computeKeypointDescriptor(r + 5, list[i].first, list[i].second);
    }
  };
  if (threads <= 1) {
    part(0, 1);
  } else {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(part, static_cast<size_t>(t), static_cast<size_t>(threads));
    for (std::thread& t : workers) t.join();
  }
  return out;
}

TEST_P(Windows, OrientationsAndDescriptorsEqualTheReference) {
  const Version v = GetParam();
  const int w = 72, h = 56;
  std::vector<pixel_t> plain = texture(w, h, 11), odd = texture(w, h, 12);
  // Non-finite samples make gradients of infinite modulus and NaN angle.
  odd[20 * w + 30] = std::numeric_limits<pixel_t>::infinity();
  odd[40 * w + 10] = std::numeric_limits<pixel_t>::quiet_NaN();
  for (const std::vector<pixel_t>* im : {&plain, &odd}) {
    Engine reference(versions()[0], *im, w, h, 4), engine(v, *im, w, h, 4);
    const auto list = frames(*reference.sift, w, h, 5);
    ASSERT_GT(list.size(), 100u);
    // Magnifications that make the window tiny, usual, huge or flipped.
    for (float_t magnif : {3.0f, 1.5f, 0.3f, 9.0f, -2.0f, 0.0f}) {
      for (bool normalise : {true, false}) {
        SCOPED_TRACE(testing::Message() << "magnif " << magnif << " normalised " << normalise);
        for (Sift* s : {reference.sift.get(), engine.sift.get()}) {
          s->magnif = magnif;
          s->normalizeDescriptor = normalise;
        }
        std::vector<float_t> want = describe(*reference.sift, list, 1), got;
        if (v.threads <= 1) {
          got = describe(*engine.sift, list, 1);
        } else {
          got.assign(want.size(), 0.0f);
          const size_t per = 4 + 1 + 128;
          for (int o = engine.sift->omin; o < engine.sift->omin + engine.sift->O; ++o) {
            std::vector<std::pair<Sift::Keypoint, float_t>> part;
            std::vector<size_t> where;
            for (size_t i = 0; i < list.size(); ++i)
              if (list[i].first.o == o) {
                part.push_back(list[i]);
                where.push_back(i);
              }
            engine.sift->prepareGrad(o);
            const std::vector<float_t> d = describe(*engine.sift, part, v.threads);
            for (size_t j = 0; j < part.size(); ++j)
              std::copy(d.begin() + j * per, d.begin() + (j + 1) * per, got.begin() + where[j] * per);
          }
        }
        EXPECT_TRUE(sameBits(got, want));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Windows, testing::ValuesIn(versions()), versionName);

// ---------------------------------------------------------------- scan and whole extraction

class Extraction : public testing::TestWithParam<Version> {};

// The whole of an extraction, every component at once, on a photograph:
// scale space, keypoints, orientations and descriptors.
TEST_P(Extraction, KeypointsOrientationsAndDescriptorsEqualTheReference) {
  const Version v = GetParam();
  const Sample im = readSample("rocket.pgm");
  ASSERT_GT(im.width, 0);
  auto run = [&](const Version& version) {
    Engine e(version, im.px, im.width, im.height);
    e.sift->magnif = 1.5f;
    return enginetest::results(*e.sift, false);
  };
  const std::vector<float_t> want = run(versions()[0]);
  EXPECT_GT(want.size(), 100u * 128);
  EXPECT_TRUE(sameBits(run(v), want));
}

INSTANTIATE_TEST_SUITE_P(Versions, Extraction, testing::ValuesIn(versions()), versionName);

}  // namespace
