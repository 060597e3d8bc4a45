/*
 * Draws a random image, builds an engine on it, collects keypoints with angles, and for each one
 * computes orientations and descriptor twice: once by the engine, once by the scalar reference
 * loops here. Both references start from Position, which maps the keypoint to its octave and finds
 * the gradients there. Those gradients are the engine's own, so only the window stage is compared.
 * Because floats are compared by their bits, the order of additions, the width of each
 * intermediate and each rounding in the references are part of the expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "extraction/sift.h"

// The orientation and descriptor windows run in vectorised stages; these
// tests hold them to the plain per-sample loops they replace, bit for bit,
// on keypoints of every kind the engine accepts.
using SiftEngine::Sift;
using SiftEngine::float_t;
using SiftEngine::pixel_t;

namespace {

const float_t twoPi = static_cast<float_t>(2 * M_PI);

// Casting a float outside the int range is undefined, so such values saturate; NaN fails both
// comparisons and gives INT_MIN.
int truncToInt(float_t f) {
  if (f > -2147483648.0f && f < 2147483648.0f) return static_cast<int>(f);
  return f > 0 ? INT_MAX : INT_MIN;
}

// fmod keeps the sign of x, so negative remainders are lifted by one turn. A tiny one such as
// -1e-30 then rounds to twoPi itself, which the last test folds to 0. NaN passes through.
float_t mod2pi(float_t x) {
  float_t r = std::fmod(x, twoPi);
  if (r < 0) r += twoPi;
  if (r >= twoPi) r = 0;
  return r;
}

// Bounds the loops before the cast: a 72 x 56 octave gives a cap of 258. The negated comparison
// also sends NaN to the cap, and a negative width leaves the centre sample alone.
int windowHalfWidth(float_t wf, int w, int h) {
  const int cap = 2 * (w + h) + 2;
  if (!(wf < static_cast<float_t>(cap))) return cap;
  return wf < 0 ? 0 : static_cast<int>(wf);
}

// Arguments above 25, and NaN from 0 / 0, count as 25, so far samples keep a weight of about
// 1.4e-11 instead of 0. The exponential is taken in double and rounded once.
float_t weight(float_t x) {
  if (!(x <= 25.0f)) x = 25.0f;
  return static_cast<float_t>(std::exp(-static_cast<double>(x)));
}

// Keypoint in the sample grid of octave k.o: with o = -1 the period is 0.5 and x = 10 becomes xk =
// 20. Members initialise in declaration order, and xk needs period, xi needs xk, so keep that
// order. Adding 0.5 and truncating rounds to nearest only from -0.5 up: -1.2 gives 0.
struct Position {
  float_t period, xk, yk;
  int xi, yi, w, h;
  const pixel_t* G;
  Position(Sift& sift, const Sift::Keypoint& k)
      : period(std::ldexp(1.0f, k.o)), xk(k.x / period), yk(k.y / period),
        xi(truncToInt(xk + 0.5f)), yi(truncToInt(yk + 0.5f)), w(sift.getOctaveWidth(k.o)),
        h(sift.getOctaveHeight(k.o)) {
    sift.prepareGrad(k.o);
    // Two values per sample, modulus then angle, with levels stored from smin + 1 on. G points
    // into the engine's buffer and is no copy, so prepareGrad has to come first.
    G = sift.temp + 2 * (k.is - sift.smin - 1) * static_cast<long>(w) * h;
  }
};

// The orientation window as a loop over samples.
int referenceOrientations(Sift& sift, float_t* angles, const Sift::Keypoint& keypoint) {
  const Position p(sift, keypoint);
  const float_t sigmaw = 1.5f * keypoint.sigma / p.period;
  const int W = windowHalfWidth(std::floor(3.0f * sigmaw), p.w, p.h);
  const int nbins = 36;
  float_t hist[nbins] = {};
  // Keeps a disc: with W = 3 the limit is 9.5, so around a centred keypoint offset (3, 0) at 9
  // stays and (3, 1) at 10 goes.
  const double windowLimit = static_cast<double>(W) * W + 0.5;
  // The bounds keep p.yi + ys within 1 to h - 2, so border rows are left out; columns likewise.
  for (int ys = std::max(-W, 1 - p.yi); ys <= std::min(W, p.h - 2 - p.yi); ++ys) {
    for (int xs = std::max(-W, 1 - p.xi); xs <= std::min(W, p.w - 2 - p.xi); ++xs) {
      const float_t dx = (p.xi + xs) - p.xk;
      const float_t dy = (p.yi + ys) - p.yk;
      const float_t r2 = dx * dx + dy * dy;
      if (r2 >= windowLimit) continue;
      const float_t wgt = weight(r2 / (2 * sigmaw * sigmaw));
      const pixel_t* g = p.G + 2 * (static_cast<long>(p.yi + ys) * p.w + (p.xi + xs));
      // Angle pi falls in bin 18. A full turn in float lies slightly above the double 2 * M_PI and
      // gives 36, which is folded to bin 0; NaN fails the range test and is skipped.
      const double binf = std::floor(nbins * static_cast<double>(g[1]) / (2 * M_PI));
      if (!(binf >= 0 && binf <= nbins)) continue;
      int bin = static_cast<int>(binf);
      if (bin >= nbins) bin -= nbins;
      hist[bin] += g[0] * wgt;
    }
  }
  // Six circular three-bin averages. The copy is needed so that each bin sees its neighbours as
  // they were before the pass: a lone 9 becomes 3, 3, 3.
  for (int pass = 0; pass < 6; ++pass) {
    float_t prev[nbins];
    for (int i = 0; i < nbins; ++i) prev[i] = hist[i];
    for (int i = 0; i < nbins; ++i)
      hist[i] = (prev[(i + nbins - 1) % nbins] + prev[i] + prev[(i + 1) % nbins]) / 3.0f;
  }
  float_t maxh = hist[0];
  for (int i = 1; i < nbins; ++i)
    if (hist[i] > maxh) maxh = hist[i];
  int n = 0;
  for (int i = 0; i < nbins; ++i) {
    const float_t h0 = hist[i], hm = hist[(i + nbins - 1) % nbins], hp = hist[(i + 1) % nbins];
    // Strict comparisons mean that a plateau or an all-zero histogram yields no peak.
    if (h0 > 0.8f * maxh && h0 > hm && h0 > hp) {
      // Vertex of the parabola through three bins: hm = 2, h0 = 4, hp = 3 gives di = 1/6. As h0
      // exceeds both neighbours, the divisor is negative for finite bins.
      const float_t di = -0.5f * (hp - hm) / (hp + hm - 2 * h0);
      angles[n++] = twoPi * (i + di + 0.5f) / nbins;
      // The callers' arrays hold four angles; the first four in bin order are kept, not the
      // strongest.
      if (n == 4) break;
    }
  }
  return n;
}

void normalize(float_t* d) {
  float_t acc = 0;
  for (int i = 0; i < 128; ++i) acc += d[i] * d[i];
  // The epsilon keeps an all-zero descriptor from dividing by zero.
  const float_t norm = std::sqrt(acc) + FLT_EPSILON;
  for (int i = 0; i < 128; ++i) d[i] /= norm;
}

// The descriptor window as a loop over samples with the trilinear tests.
void referenceDescriptor(Sift& sift, float_t* descr, const Sift::Keypoint& keypoint, float_t angle) {
  const Position p(sift, keypoint);
  const float_t SBP = sift.magnif * keypoint.sigma / p.period;
  // Four bins plus one for interpolation make half a width of 2.5 bins, times the square root of 2
  // for rotation: SBP = 4 gives W = 14.
  const int W = windowHalfWidth(std::floor(static_cast<float_t>(M_SQRT2) * SBP * 5.0f / 2.0f + 0.5f), p.w, p.h);
  const float_t ct = std::cos(angle), st = std::sin(angle);
  for (int i = 0; i < 128; ++i) descr[i] = 0;
  for (int dyi = std::max(-W, 1 - p.yi); dyi <= std::min(W, p.h - 2 - p.yi); ++dyi) {
    for (int dxi = std::max(-W, 1 - p.xi); dxi <= std::min(W, p.w - 2 - p.xi); ++dxi) {
      const pixel_t* g = p.G + 2 * (static_cast<long>(p.yi + dyi) * p.w + (p.xi + dxi));
      const float_t m = g[0], a = g[1];
      const float_t dx = (p.xi + dxi) - p.xk;
      const float_t dy = (p.yi + dyi) - p.yk;
      const float_t nx = (ct * dx + st * dy) / SBP;
      const float_t ny = (-st * dx + ct * dy) / SBP;
      // Must precede the int casts: with SBP = 0 the coordinates are infinite or NaN, and both are
      // dropped here.
      if (!(std::fabs(nx) <= 1e6f && std::fabs(ny) <= 1e6f)) continue;
      // Lower of the two bins shared by the sample: nx = 0.7 gives bx = 0 and rx = 0.2, so bins 0
      // and 1 get 0.8 and 0.2. The grid covers -2 to 1; -3 is let through because its upper
      // neighbour is -2.
      const int bx = static_cast<int>(std::floor(nx - 0.5f));
      const int by = static_cast<int>(std::floor(ny - 0.5f));
      if (bx < -3 || bx > 1 || by < -3 || by > 1) continue;
      const float_t theta = mod2pi(angle - a);
      const float_t nt = 8 * theta / twoPi;
      if (!(nt >= 0 && nt <= 8)) continue;
      const float_t win = weight((nx * nx + ny * ny) / 8);
      const int bt = static_cast<int>(std::floor(nt));
      const float_t rx = nx - (bx + 0.5f), ry = ny - (by + 0.5f), rt = nt - bt;
      for (int dbx = 0; dbx < 2; ++dbx) {
        for (int dby = 0; dby < 2; ++dby) {
          if (bx + dbx >= -2 && bx + dbx <= 1 && by + dby >= -2 && by + dby <= 1) {
            const float_t w0 = win * m * std::fabs(1 - dbx - rx) * std::fabs(1 - dby - ry);
            // Orientation varies fastest, then x, then y; orientation bin 7 shares with bin 0
            // through the modulo.
            const int base = 32 * (by + dby + 2) + 8 * (bx + dbx + 2);
            descr[base + (bt % 8)] += w0 * std::fabs(1 - rt);
            descr[base + ((bt + 1) % 8)] += w0 * std::fabs(rt);
          }
        }
      }
    }
  }
  if (sift.normalizeDescriptor) {
    normalize(descr);
    // Clipped values are rescaled by the second normalisation, so final ones may exceed 0.2.
    for (int i = 0; i < 128; ++i)
      if (descr[i] > 0.2f) descr[i] = 0.2f;
    normalize(descr);
  }
}

// A smooth random texture, values around 0.5.
std::vector<pixel_t> texture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> px(0, w - 1), py(0, h - 1), size(1.0, 6.0), amp(-0.3, 0.3);
  std::vector<pixel_t> im(static_cast<size_t>(w) * h, 0.5f);
  for (int i = 0; i < w * h / 40; ++i) {
    const double cx = px(rng), cy = py(rng), s = size(rng), a = amp(rng);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        im[static_cast<size_t>(y) * w + x] += static_cast<pixel_t>(a * std::exp(-0.5 * r2 / (s * s)));
      }
  }
  return im;
}

std::unique_ptr<Sift> engine(const std::vector<pixel_t>& im, int w, int h) {
  const float_t sigma0 = 1.6f * std::pow(2.0f, 1.0f / 3);
  return std::unique_ptr<Sift>(new Sift(im.data(), w, h, 0.5f, sigma0, 4, 3, -1, -1, 4));
}

// Unlike ==, this tells 0 from -0 and accepts NaNs with equal bits.
bool sameBits(const float_t* a, const float_t* b, int n) { return std::memcmp(a, b, n * sizeof(float_t)) == 0; }

// Detected keypoints plus frames placed anywhere, at any scale and angle.
std::vector<std::pair<Sift::Keypoint, float_t>> frames(Sift& sift, int w, int h, unsigned seed) {
  std::vector<std::pair<Sift::Keypoint, float_t>> out;
  sift.detectKeypoints(0.04f / 3 / 2, 10);
  for (const Sift::Keypoint& k : sift.keypoints) {
    float_t angles[4];
    testing::internal::CaptureStderr();
    const int n = sift.computeKeypointOrientations(angles, k);
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < n; ++i) out.push_back({k, angles[i]});
  }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(-3.0f, w + 3.0f), y(-3.0f, h + 3.0f), logSigma(-3.0f, 5.0f),
      angle(-40.0f, 40.0f);
  const float_t special[] = {0.0f, -0.0f, twoPi, std::nextafter(twoPi, 0.0f), static_cast<float_t>(M_PI),
                             1e7f, -1e7f, 1e-30f, -1e-30f};
  for (int i = 0; i < 300; ++i) {
    // The 9 is the length of special; later frames draw their angle at random.
    const float_t a = i < 9 ? special[i] : angle(rng);
    out.push_back({sift.getKeypoint(x(rng), y(rng), std::exp2(logSigma(rng))), a});
  }
  // Scales so small that the weight's argument leaves the range (or is 0 / 0).
  for (float_t s : {1e-6f, 1e-20f, 1e-30f, FLT_TRUE_MIN})
    out.push_back({sift.getKeypoint(w / 2.0f, h / 2.0f, s), 1.0f});
  return out;
}

// Unusable frames are skipped, so the counts at the end make sure that enough were compared. A
// failed ASSERT leaves only this helper.
void expectSameWindows(Sift& sift, const std::vector<std::pair<Sift::Keypoint, float_t>>& list) {
  int orientationChecks = 0, descriptorChecks = 0;
  for (const auto& f : list) {
    if (!sift.isUsable(f.first)) continue;
    float_t a[4] = {}, b[4] = {};
    const int n = sift.computeKeypointOrientations(a, f.first);
    ASSERT_EQ(n, referenceOrientations(sift, b, f.first));
    ASSERT_TRUE(sameBits(a, b, n)) << "orientations of the keypoint at " << f.first.x << ", " << f.first.y;
    ++orientationChecks;
    float_t d[128], r[128];
    sift.computeKeypointDescriptor(d, f.first, f.second);
    referenceDescriptor(sift, r, f.first, f.second);
    ASSERT_TRUE(sameBits(d, r, 128)) << "descriptor of the keypoint at " << f.first.x << ", " << f.first.y
                                     << " sigma " << f.first.sigma << " angle " << f.second;
    ++descriptorChecks;
  }
  EXPECT_GT(orientationChecks, 100);
  EXPECT_GT(descriptorChecks, 100);
}

TEST(SiftWindows, SameBitsAsThePerSampleLoops) {
  const int w = 72, h = 56;
  const std::vector<pixel_t> im = texture(w, h, 11);
  std::unique_ptr<Sift> sift = engine(im, w, h);
  // Collected once, so each setting below is tried on the same frames.
  const auto list = frames(*sift, w, h, 5);
  // Magnifications that make the window tiny, usual, huge or flipped.
  for (float_t magnif : {3.0f, 1.5f, 0.3f, 9.0f, -2.0f, 0.0f}) {
    for (bool normalise : {true, false}) {
      SCOPED_TRACE(testing::Message() << "magnif " << magnif << " normalised " << normalise);
      sift->magnif = magnif;
      sift->normalizeDescriptor = normalise;
      expectSameWindows(*sift, list);
    }
  }
}

// Non-finite samples make gradients of infinite modulus and NaN angle, which
// reach no bin or poison the bins they reach, the same way in both.
TEST(SiftWindows, SameBitsWithNonFiniteGradients) {
  const int w = 72, h = 56;
  std::vector<pixel_t> im = texture(w, h, 12);
  // Row 20, column 30; set before the engine is built from the image.
  im[20 * w + 30] = std::numeric_limits<pixel_t>::infinity();
  im[40 * w + 10] = std::numeric_limits<pixel_t>::quiet_NaN();
  std::unique_ptr<Sift> sift = engine(im, w, h);
  sift->magnif = 1.5f;
  expectSameWindows(*sift, frames(*sift, w, h, 6));
}

}  // namespace
