// The orientation and descriptor windows as defined: one loop over the
// window's samples, each weighted and added to its bins as it comes. Also the
// helpers both versions share.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "extraction/sift-exp.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

namespace {

const float_t twoPi = static_cast<float_t>(2 * M_PI);  // 6.2831855, just above 2 pi
const int orientationBins = Settings::orientationBins;
const int spatialBins = Settings::descriptorSpatialBins;
const int angleBins = Settings::descriptorAngleBins;

}  // namespace

// Converting a float outside int's range is undefined in C++, so the range is tested before the
// cast. NaN fails both comparisons and comes out as INT_MIN.
int truncToInt(float_t f) {
  if (f > -2147483648.0f && f < 2147483648.0f) return static_cast<int>(f);
  return f > 0 ? INT_MAX : INT_MIN;
}

// Reduces x into [0, twoPi). fmod keeps the sign of x, hence the shift for negatives: -1 becomes
// about 5.283. NaN or infinity gives NaN, which the descriptor loop drops with its test on nt.
float_t mod2pi(float_t x) {
  float_t r = std::fmod(x, twoPi);
  if (r < 0) r += twoPi;
  if (r >= twoPi) r = 0;  // -tiny + 2pi rounds up to 2pi, which is 0 on the circle
  return r;
}

// The negated comparison also sends NaN to the cap, so the cast only sees values that fit. For a
// 640 x 480 octave the cap is 2242.
int windowHalfWidth(float_t wf, int w, int h) {
  const int cap = 2 * (w + h) + 2;
  if (!(wf < static_cast<float_t>(cap))) return cap;
  return wf < 0 ? 0 : static_cast<int>(wf);
}

// Smooths hist in place, then writes the interpolated peak angles and returns their number. angles
// needs room for maxOrientations values. An all-zero histogram gives 0, since no bin is strictly
// above its neighbours.
int orientationPeaks(float_t* hist, float_t* angles) {
  const int nbins = orientationBins;
  // Each pass reads a copy with the circle's two ends repeated beyond it,
  // so no index wraps.
  for (int pass = 0; pass < Settings::orientationSmoothingPasses; ++pass) {
    float_t prev[nbins + 2];
    prev[0] = hist[nbins - 1];
    for (int i = 0; i < nbins; ++i) prev[i + 1] = hist[i];
    prev[nbins + 1] = hist[0];
    for (int i = 0; i < nbins; ++i) hist[i] = (prev[i] + prev[i + 1] + prev[i + 2]) / 3.0f;
  }
  float_t maxh = hist[0];
  for (int i = 1; i < nbins; ++i)
    if (hist[i] > maxh) maxh = hist[i];
  int n = 0;
  for (int i = 0; i < nbins; ++i) {
    const float_t h0 = hist[i];
    const float_t hm = hist[(i + nbins - 1) % nbins];
    const float_t hp = hist[(i + 1) % nbins];
    // Being strictly above both neighbours also keeps the divisor below from being zero; two equal
    // top bins side by side give no peak.
    if (h0 > Settings::orientationPeakShare * maxh && h0 > hm && h0 > hp) {
      // Vertex of the parabola through the three bins, as an offset from the middle one: hm = 2,
      // h0 = 4, hp = 3 gives 1/6, towards the higher neighbour.
      const float_t di = -0.5f * (hp - hm) / (hp + hm - 2 * h0);
      angles[n++] = twoPi * (i + di + 0.5f) / nbins;
      // Bins are visited by rising angle, so the limit keeps the first peaks found, not the
      // highest.
      if (n == Settings::maxOrientations) break;
    }
  }
  return n;
}

// Finds, for each row, the run of offsets from xi that pass the disc test. first and last need
// yLast - yFirst + 1 entries; a row without samples ends with first > last.
void orientationDisc(const WindowFrame& f, int* first, int* last) {
  const double windowLimit = static_cast<double>(f.W) * f.W + Settings::orientationDiscSlack;
  const auto inside = [&](int xs, float_t dy) {
    const float_t dx = (f.xi + xs) - f.xk;
    const float_t r2 = dx * dx + dy * dy;
    return r2 < windowLimit;
  };
  for (int ys = f.yFirst; ys <= f.yLast; ++ys) {
    const float_t dy = (f.yi + ys) - f.yk;
    // Start from where the circle meets the row, then step by the test
    // itself: r^2 grows with |dx| also as rounded, so the run is exact.
    const double reach2 = windowLimit - static_cast<double>(dy) * dy;
    int a = f.xFirst, b = f.xLast;
    if (reach2 > 0) {
      const double reach = std::sqrt(reach2), centre = static_cast<double>(f.xk) - f.xi;
      // The bounds of -2e9 here and 2e9 below keep a very long reach within int's range before the
      // cast.
      a = std::max(a, static_cast<int>(std::max(std::ceil(centre - reach), -2e9)));
      b = std::min(b, static_cast<int>(std::min(std::floor(centre + reach), 2e9)));
      while (a > f.xFirst && inside(a - 1, dy)) --a;
      while (b < f.xLast && inside(b + 1, dy)) ++b;
    }
    while (a <= b && !inside(a, dy)) ++a;
    while (b >= a && !inside(b, dy)) --b;
    first[ys - f.yFirst] = a;
    last[ys - f.yFirst] = b;
  }
}

// The second normalization restores unit length after clipping, so final values can again exceed
// descriptorClip.
void finishDescriptor(float_t* descr, bool normalize) {
  if (!normalize) return;
  const int n = Settings::descriptorLength;
  normalize_histogram(descr, descr + n);
  // A choice rather than a conditional store: it runs in lanes, where the
  // branch was mispredicted on every few values.
  for (int i = 0; i < n; ++i) descr[i] = descr[i] > Settings::descriptorClip ? Settings::descriptorClip : descr[i];
  normalize_histogram(descr, descr + n);
}

// Reads M and A without bounds checks, so the frame's ranges must already lie inside both planes.
int orientationWindowReference(const WindowFrame& f, float_t* angles) {
  const float_t sigmaw = Settings::orientationSigmas * f.sigma / f.period;
  const int W = f.W;
  float_t hist[orientationBins] = {};
  const double windowLimit = static_cast<double>(W) * W + Settings::orientationDiscSlack;
  for (int ys = f.yFirst; ys <= f.yLast; ++ys) {
    for (int xs = f.xFirst; xs <= f.xLast; ++xs) {
      const float_t dx = (f.xi + xs) - f.xk;
      const float_t dy = (f.yi + ys) - f.yk;
      const float_t r2 = dx * dx + dy * dy;
      if (r2 >= windowLimit) continue;
      const float_t wgt = expnExact(r2 / (2 * sigmaw * sigmaw));
      const long i = static_cast<long>(f.yi + ys) * f.w + (f.xi + xs);
      // An angle of 1.6 gives 36 * 1.6 / 2pi = 9.17, so bin 9. The range is tested while the value
      // is still a double, before the cast.
      const double binf = std::floor(orientationBins * static_cast<double>(f.A[i]) / (2 * M_PI));
      if (!(binf >= 0 && binf <= orientationBins)) continue;  // no angle (not finite)
      int bin = static_cast<int>(binf);
      if (bin >= orientationBins) bin -= orientationBins;  // the single-precision 2pi is angle 0
      hist[bin] += f.M[i] * wgt;
    }
  }
  return orientationPeaks(hist, angles);
}

// Spreads each sample linearly over two bins per axis (x, y and angle), so up to eight entries of
// descr receive a share.
void descriptorWindowReference(const WindowFrame& f, float_t magnif, bool normalize, float_t angle,
                               float_t* descr) {
  const float_t SBP = magnif * f.sigma / f.period;
  const float_t ct = std::cos(angle), st = std::sin(angle);
  const int half = spatialBins / 2;
  for (int i = 0; i < Settings::descriptorLength; ++i) descr[i] = 0;
  for (int dyi = f.yFirst; dyi <= f.yLast; ++dyi) {
    for (int dxi = f.xFirst; dxi <= f.xLast; ++dxi) {
      const long i = static_cast<long>(f.yi + dyi) * f.w + (f.xi + dxi);
      const float_t m = f.M[i], a = f.A[i];
      const float_t dx = (f.xi + dxi) - f.xk;
      const float_t dy = (f.yi + dyi) - f.yk;
      // Rotates the offset into the keypoint's frame and scales it so that one unit is one spatial
      // bin.
      const float_t nx = (ct * dx + st * dy) / SBP;
      const float_t ny = (-st * dx + ct * dy) / SBP;
      // Bounding the coordinates first keeps the casts of their floors to int defined.
      if (!(std::fabs(nx) <= 1e6f && std::fabs(ny) <= 1e6f)) continue;  // far outside (or not finite)
      const int bx = static_cast<int>(std::floor(nx - 0.5f));
      const int by = static_cast<int>(std::floor(ny - 0.5f));
      // Index -half - 1 is kept because its upper neighbour, -half, is still a real bin.
      if (bx < -half - 1 || bx > half - 1 || by < -half - 1 || by > half - 1) continue;
      const float_t theta = mod2pi(angle - a);
      const float_t nt = angleBins * theta / twoPi;
      if (!(nt >= 0 && nt <= angleBins)) continue;
      const float_t win = expnExact((nx * nx + ny * ny) / Settings::descriptorWeightDivisor);
      const int bt = static_cast<int>(std::floor(nt));
      // Bin centres lie at bx + 0.5: nx = 0.7 gives bx = 0 and rx = 0.2, so bin 0 gets 0.8 and bin
      // 1 gets 0.2.
      const float_t rx = nx - (bx + 0.5f), ry = ny - (by + 0.5f), rt = nt - bt;
      for (int dbx = 0; dbx < 2; ++dbx) {
        for (int dby = 0; dby < 2; ++dby) {
          if (bx + dbx >= -half && bx + dbx <= half - 1 && by + dby >= -half && by + dby <= half - 1) {
            const float_t w0 = win * m * std::fabs(1 - dbx - rx) * std::fabs(1 - dby - ry);
            // Angle varies fastest, then x, then y: with 4 x 4 x 8 bins, spatial bin (1, -1)
            // starts at 32 * 1 + 8 * 3 = 56.
            const int base = spatialBins * angleBins * (by + dby + half) + angleBins * (bx + dbx + half);
            descr[base + (bt % angleBins)] += w0 * std::fabs(1 - rt);
            // Angle wraps, so the upper neighbour of bin 7 is bin 0, whereas shares beyond the
            // spatial edge are dropped.
            descr[base + ((bt + 1) % angleBins)] += w0 * std::fabs(rt);
          }
        }
      }
    }
  }
  finishDescriptor(descr, normalize);
}

}  // namespace Detail
}  // namespace SiftEngine
