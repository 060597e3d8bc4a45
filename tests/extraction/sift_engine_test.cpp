#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "extraction/sift.h"
#include "util/testutil.h"

using SiftEngine::Sift;
using SiftEngine::float_t;
using SiftEngine::pixel_t;

namespace {

const int S = 3;
const float_t kS = std::pow(2.0f, 1.0f / S);
const float_t sigma0 = 1.6f * kS;
const float_t threshold = 0.04f / 3 / 2;

struct Image {
  int width, height;
  std::vector<pixel_t> px;
  Image(int w, int h, pixel_t v = 0) : width(w), height(h), px(static_cast<size_t>(w) * h, v) {}
  pixel_t& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
  pixel_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Engine with the parameters the extraction driver uses.
std::unique_ptr<Sift> makeEngine(const Image& im, int O, int omin = -1) {
  return std::unique_ptr<Sift>(
      new Sift(im.px.data(), im.width, im.height, 0.5f, sigma0, O, S, omin, -1, S + 1));
}

void addBlob(Image& im, double cx, double cy, double s, double amplitude) {
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      im.at(x, y) += static_cast<pixel_t>(amplitude * std::exp(-0.5 * r2 / (s * s)));
    }
}

// A smooth random texture: many overlapping blobs of both signs.
Image texture(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(0, n - 1), size(1.5, 5.0), amp(-0.25, 0.25);
  Image im(n, n, 0.5f);
  for (int i = 0; i < n * n / 60; ++i) addBlob(im, pos(rng), pos(rng), size(rng), amp(rng));
  return im;
}

Image crop(const Image& im, int w, int h) {
  Image r(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) r.at(x, y) = im.at(x, y);
  return r;
}

// Rotation by +90 degrees (from +x towards +y): the point (x, y) goes to (n-1-y, x).
Image rotate90(const Image& im) {
  const int n = im.width;
  Image r(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) r.at(n - 1 - y, x) = im.at(x, y);
  return r;
}

double wrapAngle(double a) {
  while (a > M_PI) a -= 2 * M_PI;
  while (a <= -M_PI) a += 2 * M_PI;
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scale space

TEST(SiftScaleSpace, UpsamplingDoublesRowsAndColumns) {
  const int w = 4, h = 3;
  Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im.at(x, y) = static_cast<pixel_t>(x * x + 10 * y);
  std::vector<pixel_t> temp(2 * w * h), up(4 * w * h);
  SiftEngine::Detail::copyAndUpsampleRows(temp.data(), im.px.data(), w, h);
  SiftEngine::Detail::copyAndUpsampleRows(up.data(), temp.data(), h, 2 * w);
  // 8 x 6, row-major, same orientation as the input.
  auto U = [&](int x, int y) { return up[y * 2 * w + x]; };
  for (int y = 0; y < 2 * h; ++y) {
    for (int x = 0; x < 2 * w; ++x) {
      const int sy = std::min(y / 2, h - 1);
      if (y % 2 == 0 || y == 2 * h - 1) {
        const pixel_t* r = &im.px[sy * w];
        float_t expect = (x == 2 * w - 1) ? r[w - 1]
                         : (x % 2 == 0)   ? r[x / 2]
                                          : (r[x / 2] + r[x / 2 + 1]) / 2;
        EXPECT_EQ(U(x, y), expect) << x << "," << y;
      } else {
        EXPECT_EQ(U(x, y), (U(x, y - 1) + U(x, y + 1)) / 2) << x << "," << y;
      }
    }
    EXPECT_EQ(U(7, y), U(6, y));
  }
}

TEST(SiftScaleSpace, DownsamplingTakesEverySecondSample) {
  Image im(7, 5);
  for (int i = 0; i < 35; ++i) im.px[i] = static_cast<pixel_t>(i);
  std::vector<pixel_t> out(6, -1);
  SiftEngine::Detail::copyAndDownsample(out.data(), im.px.data(), 7, 5, 2);
  const std::vector<pixel_t> expect = {0, 2, 4, 14, 16, 18};
  EXPECT_EQ(out, expect);

  // Between octaves: the next octave is 3 x 2 and copies level S - 1 unblurred.
  Image tex = texture(7, 3);
  tex.height = 5;
  tex.px.resize(35);
  auto sift = makeEngine(tex, 2, 0);
  ASSERT_EQ(sift->O, 2);
  EXPECT_EQ(sift->getOctaveWidth(1), 3);
  EXPECT_EQ(sift->getOctaveHeight(1), 2);
  const pixel_t* src = sift->getLevel(0, S - 1);
  const pixel_t* dst = sift->getLevel(1, -1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[y * 3 + x], src[2 * y * 7 + 2 * x]);
}

TEST(SiftScaleSpace, OctaveSizesAndCount) {
  Image im(20, 12, 0.5f);
  auto sift = makeEngine(im, 10, -1);
  // 40x24, 20x12, 10x6, 5x3, 2x1, then 1x0 would be empty.
  EXPECT_EQ(sift->O, 5);
  EXPECT_EQ(sift->getOctaveWidth(-1), 40);
  EXPECT_EQ(sift->getOctaveHeight(-1), 24);
  EXPECT_EQ(sift->getOctaveWidth(3), 2);
  EXPECT_EQ(sift->getOctaveHeight(3), 1);
  EXPECT_EQ(sift->getLevel(0, 0) - sift->getLevel(0, -1), 20 * 12);
}

TEST(SiftScaleSpace, KernelHalfWidthAndTaps) {
  Image im(9, 1, 0.0f);
  auto sift = makeEngine(im, 1, 0);
  sift->freeBuffers();
  struct Case {
    float_t s;
    int W;
  } cases[] = {{0.6f, 3}, {1.0f, 4}, {0.6f, 4} /* the buffer only grows */, {2.3f, 10}};
  for (const Case& c : cases) {
    // An impulse in the middle of a long row comes out as the kernel itself.
    const int n = 41;
    std::vector<pixel_t> row(n, 0), out(n), temp(n);
    row[n / 2] = 1;
    sift->smooth(out.data(), temp.data(), row.data(), n, 1, c.s);
    EXPECT_EQ(sift->filterReserved, c.W) << c.s;
    const int W = static_cast<int>(std::ceil(4 * c.s));
    double sum = 0;
    for (int j = -W; j <= W; ++j) sum += std::exp(-0.5 * j * j / (c.s * c.s));
    for (int i = 0; i < n; ++i) {
      const int j = i - n / 2;
      const double expect = std::abs(j) <= W ? std::exp(-0.5 * j * j / (c.s * c.s)) / sum : 0;
      EXPECT_NEAR(out[i], expect, 1e-6) << "s=" << c.s << " j=" << j;
    }
  }
}

TEST(SiftScaleSpace, ConstantImageStaysConstantAtTheBorders) {
  Image im(13, 9, 0.3f);
  for (int omin : {-1, 0, 1}) {
    auto sift = makeEngine(im, 3, omin);
    ASSERT_GE(sift->O, 1);
    for (int o = sift->omin; o < sift->omin + sift->O; ++o) {
      const int n = sift->getOctaveWidth(o) * sift->getOctaveHeight(o);
      for (int s = sift->smin; s <= sift->smax; ++s) {
        const pixel_t* L = sift->getLevel(o, s);
        for (int i = 0; i < n; ++i) ASSERT_NEAR(L[i], 0.3f, 1e-6) << o << " " << s << " " << i;
      }
    }
  }
}

TEST(SiftScaleSpace, FirstLevelBlurMatchesDirectSmoothing) {
  // omin = 0: level -1 is the image smoothed by sqrt(1.6^2 - 0.5^2); omin = 1
  // halves the nominal input blur to 0.25.
  Image im = texture(24, 5);
  for (int omin : {0, 1}) {
    auto sift = makeEngine(im, 1, omin);
    const int w = sift->getOctaveWidth(omin), h = sift->getOctaveHeight(omin);
    std::vector<pixel_t> base(w * h), temp(w * h);
    SiftEngine::Detail::copyAndDownsample(base.data(), im.px.data(), im.width, im.height, 1 << omin);
    const float_t sa = sigma0 * std::pow(kS, -1.0f);
    const float_t sb = 0.5f / std::pow(2.0f, static_cast<float_t>(omin));
    sift->smooth(base.data(), temp.data(), base.data(), w, h, std::sqrt(sa * sa - sb * sb));
    const pixel_t* L = sift->getLevel(omin, -1);
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(L[i], base[i]) << omin << " " << i;
  }
}

TEST(SiftScaleSpace, SecondProcessReusesOrReallocatesBuffers) {
  struct Case {
    int w1, h1, w2, h2;
    bool reused;
  } cases[] = {
      {32, 24, 32, 24, true},
      {32, 24, 40, 30, false},
      // Same scratch size, different octave shapes: 8x6 keeps 2 samples in its
      // third octave, 12x4 needs 3.
      {8, 6, 12, 4, false},
  };
  for (const Case& c : cases) {
    Image acrop = crop(texture(std::max(c.w1, c.h1), 11), c.w1, c.h1);
    Image bcrop = crop(texture(std::max(c.w2, c.h2), 12), c.w2, c.h2);
    auto sift = makeEngine(acrop, 3, 0);
    sift->detectKeypoints(threshold, 10);
    sift->prepareGrad(1);  // gradients of the first image in temp
    pixel_t** octavesBefore = sift->octaves;
    pixel_t* tempBefore = sift->temp;
    sift->process(bcrop.px.data(), c.w2, c.h2);
    if (c.reused) {
      EXPECT_EQ(sift->octaves, octavesBefore);
      EXPECT_EQ(sift->temp, tempBefore);
    }
    EXPECT_FALSE(sift->tempIsGrad);

    auto fresh = makeEngine(bcrop, 3, 0);
    ASSERT_EQ(sift->O, fresh->O);
    for (int o = 0; o < fresh->O; ++o) {
      const int n = fresh->getOctaveWidth(o) * fresh->getOctaveHeight(o);
      ASSERT_EQ(sift->getOctaveWidth(o), fresh->getOctaveWidth(o));
      for (int s = -1; s <= S + 1; ++s)
        ASSERT_TRUE(std::equal(fresh->getLevel(o, s), fresh->getLevel(o, s) + n, sift->getLevel(o, s)))
            << c.w2 << "x" << c.h2 << " o=" << o << " s=" << s;
    }
    // Orientations of the second image must not come from stale gradients.
    Sift::Keypoint kp = fresh->getKeypoint(c.w2 / 2.0f, c.h2 / 2.0f, 2.2f);
    float_t a1[4], a2[4];
    const int n1 = sift->computeKeypointOrientations(a1, kp);
    const int n2 = fresh->computeKeypointOrientations(a2, kp);
    ASSERT_EQ(n1, n2);
    for (int i = 0; i < n1; ++i) EXPECT_EQ(a1[i], a2[i]);
  }
}

TEST(SiftScaleSpace, TinyImagesHaveNoOctavesAndNoKeypoints) {
  struct Case {
    int w, h, O, omin, expectO;
  } cases[] = {{0, 0, 3, -1, 0}, {1, 1, 5, -1, 2}, {1, 1, 5, 0, 1}, {1, 1, 5, 1, 0},
               {2, 2, 8, 0, 2},  {100, 1, 8, -1, 2}, {0, 7, 2, 0, 0}, {3, 3, 40, 0, 2}};
  for (const Case& c : cases) {
    Image im(std::max(c.w, 1), std::max(c.h, 1), 0.4f);
    Sift sift(im.px.data(), c.w, c.h, 0.5f, sigma0, c.O, S, c.omin, -1, S + 1);
    EXPECT_EQ(sift.O, c.expectO) << c.w << "x" << c.h << " omin " << c.omin;
    sift.detectKeypoints(0, 10);
    EXPECT_TRUE(sift.keypoints.empty());
    float_t angles[4];
    float_t descr[128];
    std::fill(descr, descr + 128, 7.0f);
    Sift::Keypoint kp = sift.getKeypoint(0, 0, 2.0f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift.computeKeypointOrientations(angles, kp), 0);
    testing::internal::GetCapturedStderr();
    sift.computeKeypointDescriptor(descr, kp, 0);
  }
}

TEST(SiftScaleSpace, FastExpnAndTable) {
  EXPECT_EQ(SiftEngine::fast_expn(0), 1.0f);
  EXPECT_EQ(SiftEngine::fast_expn(25), static_cast<float>(std::exp(-25.0)));
  EXPECT_EQ(SiftEngine::fast_expn(1.5f), static_cast<float>(std::exp(-1.5)));
  // Above the range: clamped to exp(-25), no assertion.
  EXPECT_EQ(SiftEngine::fast_expn(1e9f), static_cast<float>(std::exp(-25.0)));
  EXPECT_EQ(SiftEngine::fast_expn(INFINITY), static_cast<float>(std::exp(-25.0)));
  EXPECT_EQ(SiftEngine::fast_expn(NAN), static_cast<float>(std::exp(-25.0)));
  EXPECT_EQ(SiftEngine::Detail::expnTableSize, 256);
  EXPECT_EQ(SiftEngine::Detail::expnTableMax, 25.0f);
  EXPECT_EQ(SiftEngine::Detail::expnTable[0], 1.0f);
  EXPECT_EQ(SiftEngine::Detail::expnTable[256], static_cast<float>(std::exp(-25.0)));
  EXPECT_EQ(SiftEngine::Detail::expnTable[128], static_cast<float>(std::exp(-12.5)));
}

TEST(SiftScaleSpace, NormalizeHistogram) {
  float_t v[3] = {3, 4, 0};
  SiftEngine::Detail::normalize_histogram(v, v + 3);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(v[2], 0.0f);
  float_t z[4] = {0, 0, 0, 0};
  SiftEngine::Detail::normalize_histogram(z, z + 4);
  for (float_t x : z) EXPECT_EQ(x, 0.0f);
  float_t e[1] = {5};
  SiftEngine::Detail::normalize_histogram(e, e);
  EXPECT_EQ(e[0], 5.0f);
}

// ---------------------------------------------------------------------------
// Detection

TEST(SiftDetection, GaussianBlobGivesOneKeypointAtItsCentreAndScale) {
  struct Case {
    double s, cx, cy;
  } cases[] = {{3.0, 31.3, 32.6}, {4.0, 40.45, 37.8}, {6.0, 44.2, 43.7}};
  for (const Case& c : cases) {
    Image im(80, 80, 0.2f);
    addBlob(im, c.cx, c.cy, c.s, 0.6);
    auto sift = makeEngine(im, 4);
    sift->detectKeypoints(threshold, 10);
    // Large blobs also raise a few responses on the ring of opposite sign
    // around them; only one keypoint may lie at the centre.
    std::vector<Sift::Keypoint> near;
    for (const Sift::Keypoint& k : sift->keypoints) {
      const double r = std::hypot(k.x - c.cx, k.y - c.cy);
      if (r < c.s) near.push_back(k);
      else EXPECT_GT(r, 2 * c.s) << "s=" << c.s;
    }
    ASSERT_EQ(near.size(), 1u) << "s=" << c.s;
    const Sift::Keypoint& k = near[0];
    EXPECT_NEAR(k.x, c.cx, 0.25) << "s=" << c.s;
    EXPECT_NEAR(k.y, c.cy, 0.25) << "s=" << c.s;
    // The DoG of levels sigma and k*sigma peaks at the centre of a blob of
    // variance v when sigma^2 = v / k. The engine takes the input as already
    // blurred by 0.5, which this synthetic image is not, so the blob's variance
    // at a level of nominal sigma is s^2 + sigma^2 - 0.25.
    const double expected = std::sqrt(c.s * c.s / kS + 0.25);
    EXPECT_NEAR(k.sigma, expected, 0.05 * expected) << "s=" << c.s;
  }
}

TEST(SiftDetection, EdgesGiveNoKeypoints) {
  // A straight step edge.
  Image step(64, 64, 0.2f);
  for (int y = 0; y < 64; ++y)
    for (int x = 32; x < 64; ++x) step.at(x, y) = 0.8f;
  auto sift = makeEngine(step, 4);
  sift->detectKeypoints(threshold, 10);
  EXPECT_TRUE(sift->keypoints.empty());

  // A ridge whose strength fades slowly along it has a strict DoG extremum at
  // its middle; only the edge test rejects it.
  Image ridge(96, 96, 0.2f);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      const double across = (x - 47.5) / 2.5, along = (y - 47.3) / 40.0;
      ridge.at(x, y) += static_cast<pixel_t>(0.6 * std::exp(-0.5 * (across * across + along * along)));
    }
  auto r = makeEngine(ridge, 4);
  r->detectKeypoints(threshold, 10);
  EXPECT_TRUE(r->keypoints.empty());
  r->detectKeypoints(threshold, 1e6f);
  EXPECT_FALSE(r->keypoints.empty());
}

TEST(SiftDetection, FlatImageHasNoExtremaEvenAtZeroThreshold) {
  Image im(32, 32, 0.5f);
  auto sift = makeEngine(im, 3);
  sift->detectKeypoints(0, 10);
  EXPECT_TRUE(sift->keypoints.empty());
}

TEST(SiftDetection, GridOfBlobsComesOutInOctaveLevelRowColumnOrder) {
  // Large blobs (a higher octave) on the top row, small ones below: the small
  // ones must come first although they lie further down.
  Image im(160, 120, 0.2f);
  const double xs[] = {30.2, 80.6, 130.4};
  for (double x : xs) addBlob(im, x, 30.3, 4.5, 0.6);
  for (double x : xs) addBlob(im, x, 75.7, 2.0, 0.6);
  for (double x : xs) addBlob(im, x, 102.2, 2.0, 0.6);
  auto sift = makeEngine(im, 5);
  sift->detectKeypoints(threshold, 10);
  // Keep the keypoints at blob centres (blobs also raise weak responses on
  // the rings around them).
  const double ys[] = {30.3, 75.7, 102.2};
  std::vector<Sift::Keypoint> k;
  for (const Sift::Keypoint& p : sift->keypoints)
    for (double y : ys)
      for (double x : xs)
        if (std::hypot(p.x - x, p.y - y) < 0.6) k.push_back(p);
  ASSERT_EQ(k.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(k[i].y, i < 3 ? 75.7 : i < 6 ? 102.2 : 30.3, 0.6) << i;
    EXPECT_NEAR(k[i].x, xs[i % 3], 0.6) << i;
  }
  EXPECT_LT(k[5].o, k[6].o);
  // Refinement may move a keypoint's row and column but never its level.
  const auto key = [](const Sift::Keypoint& p) { return std::make_pair(p.o, p.is); };
  for (size_t i = 1; i < sift->keypoints.size(); ++i)
    EXPECT_LE(key(sift->keypoints[i - 1]), key(sift->keypoints[i])) << i;
}

TEST(SiftDetection, GetKeypointForAGivenFrame) {
  Image im = texture(64, 2);
  auto sift = makeEngine(im, 3);
  // sigma0 * 2^(omin - 1): octave clamped to omin, level clamped to smin + 1,
  // fractional level unclamped.
  Sift::Keypoint k = sift->getKeypoint(10.4f, 20.6f, sigma0 * 0.25f);
  EXPECT_EQ(k.o, -1);
  EXPECT_EQ(k.is, 0);
  EXPECT_FLOAT_EQ(k.s, -3.0f);
  EXPECT_EQ(k.ix, 21);
  EXPECT_EQ(k.iy, 41);
  EXPECT_EQ(k.x, 10.4f);
  EXPECT_EQ(k.sigma, sigma0 * 0.25f);
  // A detected keypoint's frame gives back its own grid position.
  sift->detectKeypoints(threshold, 10);
  ASSERT_FALSE(sift->keypoints.empty());
  for (const Sift::Keypoint& d : sift->keypoints) {
    Sift::Keypoint g = sift->getKeypoint(d.x, d.y, d.sigma);
    EXPECT_EQ(g.o, d.o);
    EXPECT_NEAR(g.s, d.s, 1e-4);
  }
  // Nonsense scales give an unusable record, no crash.
  for (float_t bad : {0.0f, -1.0f, INFINITY, NAN}) {
    Sift::Keypoint b = sift->getKeypoint(5, 5, bad);
    EXPECT_FALSE(sift->isUsable(b));
  }
  EXPECT_FALSE(sift->isUsable(sift->getKeypoint(1e30f, 5, 2)));
  EXPECT_FALSE(sift->isUsable(sift->getKeypoint(-3, 5, 2)));
}

// ---------------------------------------------------------------------------
// Orientations and descriptors

TEST(SiftOrientation, RampsGiveOneOrientationAtTheBinCentre) {
  struct Case {
    int gx, gy;
    int bin;
  } cases[] = {{1, 0, 0}, {0, 1, 9}, {-1, 0, 18}};
  for (const Case& c : cases) {
    Image im(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) im.at(x, y) = static_cast<pixel_t>(0.1 + 0.02 * (c.gx * x + c.gy * y) + 0.4);
    // The centre to a few units in the last place, as the exact path sums.
    std::unique_ptr<Sift> sift(new Sift(0.5f, sigma0, 2, S, -1, -1, S + 1));
    sift->setExactArithmetic(true);
    sift->process(im.px.data(), im.width, im.height);
    float_t angles[4];
    const int n = sift->computeKeypointOrientations(angles, sift->getKeypoint(20, 20, 3.0f));
    ASSERT_EQ(n, 1) << c.bin;
    EXPECT_FLOAT_EQ(angles[0], static_cast<float>(2 * M_PI * (c.bin + 0.5) / 36)) << c.bin;
  }
}

TEST(SiftOrientation, UnusableKeypointsPrintAMark) {
  Image im = texture(48, 4);
  auto sift = makeEngine(im, 2);
  Sift::Keypoint k = sift->getKeypoint(20, 20, 3.0f);
  float_t angles[4];
  for (int is : {sift->smin, sift->smax - 1}) {
    k.is = is;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sift->computeKeypointOrientations(angles, k), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!\n");
  }
  // The image border is usable; its window is clipped to the interior.
  Sift::Keypoint border = sift->getKeypoint(0, 0, 3.0f);
  EXPECT_TRUE(sift->isUsable(border));
  testing::internal::CaptureStderr();
  sift->computeKeypointOrientations(angles, border);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Tiny scales push the weights' arguments far beyond 25, or to 0/0 when the
  // squared scale underflows at an exact grid position: no assertion.
  sift->computeKeypointOrientations(angles, sift->getKeypoint(20.3f, 20.2f, 1e-3f));
  sift->computeKeypointOrientations(angles, sift->getKeypoint(20.0f, 20.0f, 1e-30f));
  float_t descr[128];
  sift->computeKeypointDescriptor(descr, sift->getKeypoint(20.0f, 20.0f, 1e-30f), 0);
}

TEST(SiftDescriptor, UnusableKeypointLeavesTheDescriptorAlone) {
  Image im = texture(48, 4);
  auto sift = makeEngine(im, 2);
  float_t descr[128];
  std::fill(descr, descr + 128, 7.0f);
  sift->computeKeypointDescriptor(descr, sift->getKeypoint(200, 20, 3.0f), 0);
  for (float_t v : descr) EXPECT_EQ(v, 7.0f);
}

TEST(SiftDescriptor, ConstantImageGivesZeros) {
  Image im(40, 40, 0.5f);
  auto sift = makeEngine(im, 2);
  float_t angles[4];
  Sift::Keypoint k = sift->getKeypoint(20, 20, 3.0f);
  EXPECT_EQ(sift->computeKeypointOrientations(angles, k), 0);
  float_t descr[128];
  sift->computeKeypointDescriptor(descr, k, 1.0f);
  for (float_t v : descr) EXPECT_EQ(v, 0.0f);
}

TEST(SiftDescriptor, NormalisedUnitLengthClippedAndLinearWhenRaw) {
  Image im = texture(64, 9);
  Image twice = im;
  for (pixel_t& p : twice.px) p *= 2;
  auto sift = makeEngine(im, 3);
  auto sift2 = makeEngine(twice, 3);
  sift->detectKeypoints(threshold, 10);
  ASSERT_GE(sift->keypoints.size(), 5u);
  for (const Sift::Keypoint& k : sift->keypoints) {
    float_t angles[4];
    const int n = sift->computeKeypointOrientations(angles, k);
    for (int i = 0; i < n; ++i) {
      float_t d[128], raw[128], raw2[128];
      sift->normalizeDescriptor = true;
      sift->computeKeypointDescriptor(d, k, angles[i]);
      sift->normalizeDescriptor = false;
      sift->computeKeypointDescriptor(raw, k, angles[i]);
      sift2->normalizeDescriptor = false;
      sift2->computeKeypointDescriptor(raw2, k, angles[i]);
      double norm = 0, rawNorm = 0;
      for (int j = 0; j < 128; ++j) {
        norm += d[j] * d[j];
        rawNorm += raw[j] * raw[j];
        // Every step is linear and scaling by 2 is exact in binary floating point.
        ASSERT_EQ(raw2[j], 2 * raw[j]);
      }
      EXPECT_NEAR(norm, 1.0, 1e-5);
      // Oracle in double: normalise, clip at 0.2, normalise again.
      std::vector<double> e(raw, raw + 128);
      rawNorm = std::sqrt(rawNorm);
      double clippedNorm = 0;
      for (double& v : e) {
        v = std::min(v / rawNorm, 0.2);
        clippedNorm += v * v;
      }
      clippedNorm = std::sqrt(clippedNorm);
      const double clipValue = 0.2 / clippedNorm;
      for (int j = 0; j < 128; ++j) {
        EXPECT_NEAR(d[j], e[j] / clippedNorm, 1e-5);
        EXPECT_LE(d[j], clipValue + 1e-5);
      }
    }
  }
}

TEST(SiftDescriptor, RotationByNinetyDegreesRotatesOrientationsOnly) {
  const int n = 97;
  Image im = texture(n, 21);
  Image rot = rotate90(im);
  auto a = makeEngine(im, 3, 0);
  auto b = makeEngine(rot, 3, 0);
  a->detectKeypoints(threshold, 10);
  b->detectKeypoints(threshold, 10);
  ASSERT_GE(a->keypoints.size(), 10u);

  int matched = 0, compared = 0, descriptors = 0;
  for (const Sift::Keypoint& ka : a->keypoints) {
    if (ka.o != 0) continue;  // octave 0 samples both images on the same grid
    const float_t ex = n - 1 - ka.y, ey = ka.x;
    const Sift::Keypoint* kb = nullptr;
    for (const Sift::Keypoint& c : b->keypoints)
      if (c.o == 0 && std::hypot(c.x - ex, c.y - ey) < 0.05 && std::fabs(c.sigma - ka.sigma) < 0.01 * ka.sigma)
        kb = &c;
    ++compared;
    if (!kb) continue;
    ++matched;
    float_t angA[4], angB[4];
    const int na = a->computeKeypointOrientations(angA, ka);
    const int nb = b->computeKeypointOrientations(angB, *kb);
    for (int i = 0; i < na; ++i) {
      int best = -1;
      for (int j = 0; j < nb; ++j)
        if (std::fabs(wrapAngle(angB[j] - angA[i] - M_PI / 2)) < 0.02) best = j;
      if (best < 0) continue;  // a peak near the 0.8 cut may come and go
      ++descriptors;
      float_t da[128], db[128];
      a->computeKeypointDescriptor(da, ka, angA[i]);
      b->computeKeypointDescriptor(db, *kb, angB[best]);
      double d2 = 0;
      for (int j = 0; j < 128; ++j) d2 += (da[j] - db[j]) * (da[j] - db[j]);
      EXPECT_LT(std::sqrt(d2), 0.05);
      // The same frame with the orientation rotated exactly gives the same
      // sampling up to rounding.
      b->computeKeypointDescriptor(db, *kb, static_cast<float_t>(std::fmod(angA[i] + M_PI / 2, 2 * M_PI)));
      d2 = 0;
      for (int j = 0; j < 128; ++j) d2 += (da[j] - db[j]) * (da[j] - db[j]);
      EXPECT_LT(std::sqrt(d2), 0.02);
    }
  }
  ASSERT_GE(compared, 5);
  EXPECT_GE(matched, compared * 9 / 10);
  EXPECT_GE(descriptors, matched);
}

TEST(SiftOrientation, GradientAngleOfSinglePrecisionTwoPiIsBinZero) {
  // The stored angle can round up to 2pi in single precision (6.2831855, just
  // above 2pi); on the circle it is angle 0. Fill the gradient cache with it.
  Image im = texture(40, 17);
  auto sift = makeEngine(im, 1, 0);
  const Sift::Keypoint k = sift->getKeypoint(20, 20, 3.0f);
  sift->prepareGrad(k.o);
  const float_t twoPi = static_cast<float_t>(2 * M_PI);
  const int w = sift->getOctaveWidth(k.o), h = sift->getOctaveHeight(k.o);
  for (int s = sift->smin + 1; s <= sift->smax - 2; ++s)
    for (int i = 0; i < w * h; ++i) {
      sift->gradientLevel(k.o, s)[i] = 1;
      sift->gradientAngles(k.o, s)[i] = twoPi;
    }
  ASSERT_TRUE(sift->tempIsGrad);
  float_t angles[4];
  ASSERT_EQ(sift->computeKeypointOrientations(angles, k), 1);
  EXPECT_EQ(angles[0], twoPi * 0.5f / 36);

  float_t descr[128];
  sift->normalizeDescriptor = false;
  sift->computeKeypointDescriptor(descr, k, 0);
  double mass = 0;
  for (int i = 0; i < 128; ++i) {
    if (i % 8 == 0) mass += descr[i];
    else EXPECT_EQ(descr[i], 0.0f) << i;
  }
  EXPECT_GT(mass, 0);
}
