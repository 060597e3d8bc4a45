// The fast orientation and descriptor windows: each row's samples are
// handled in lanes in stages, and only the additions into the histograms run
// one sample after the other, in window order, so every bin sums the same
// terms in the same order as the reference loops.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "extraction/sift-exp.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-simd.h"

namespace SiftEngine {
namespace Detail {

namespace {

const float_t twoPi = static_cast<float_t>(2 * M_PI);  // 6.2831855, just above 2 pi

// The padded descriptor layout below is built for 4 x 4 spatial bins of 8
// angles each.
static_assert(Settings::descriptorSpatialBins == 4 && Settings::descriptorAngleBins == 8,
              "the padded descriptor layout assumes 4 x 4 x 8 bins");

const int rowSegment = Settings::windowRowSegment;
const int batchSize = Settings::descriptorBatchSize;
static_assert(batchSize >= rowSegment, "a descriptor batch holds a whole row segment");

// The samples i < len with keep[i] set, as the run [first, end) when they
// form one; false when they don't. They do in practice: the windows are
// convex and their coordinates move monotonically along a row, so the run
// lets the kept samples be copied in lanes and their gradients read only.
bool keptRun(const int* keep, int len, int& first, int& end) {
  int count = 0;
  for (int i = 0; i < len; ++i) count += keep[i];
  first = end = 0;
  if (count == 0) return true;
  int f = 0;
  while (!keep[f]) ++f;
  int l = len - 1;
  while (!keep[l]) --l;
  if (l - f + 1 != count) return false;
  first = f;
  end = l + 1;
  return true;
}

// Asks for the gradients of a window's rows ahead of their use: a keypoint's
// window is a few cache lines on each of many rows that the hardware does not
// predict, and waiting for them one by one costs more than the arithmetic.
void prefetchPlane(const pixel_t* P, int w, int yFirst, int yLast, int xFirst, int xLast) {
  for (int y = yFirst; y <= yLast; ++y) {
    const pixel_t* first = P + static_cast<long>(y) * w + xFirst;
    const long floats = static_cast<long>(xLast - xFirst) + 1;
    // One request per cache line of 64 bytes, the last sample's included.
    for (long i = 0; i < floats; i += Settings::cacheLineFloats) __builtin_prefetch(first + i);
    __builtin_prefetch(first + floats - 1);
  }
}

void prefetchWindow(const WindowFrame& f) {
  if (f.xFirst > f.xLast) return;
  prefetchPlane(f.M, f.w, f.yi + f.yFirst, f.yi + f.yLast, f.xi + f.xFirst, f.xi + f.xLast);
  prefetchPlane(f.A, f.w, f.yi + f.yFirst, f.yi + f.yLast, f.xi + f.xFirst, f.xi + f.xLast);
}

const int orientationBatchSize = Settings::orientationBatchSize;
// Orientation histogram: 36 bins and eight that take samples without a bin.
const int orientationBins = Settings::orientationBins;
const int spareBins = Settings::orientationSpareBins;

// The orientation window takes every sample of its square in the batch:
// those outside the disc go to the spare bins like those without an angle,
// which costs less than packing the disc's rows.
struct OrientationBatch {
  int n;
  float arg[orientationBatchSize];  // the weight's argument, then the term
  float m[orientationBatchSize];
  float a[orientationBatchSize];
  float weight[orientationBatchSize];
  int in[orientationBatchSize];     // inside the disc
  int bin[orientationBatchSize];
};

// Appends the samples xs = first + i (i < len) of a row at distance dy.
TAVORIN_AVX2_CLONES void orientationRow(OrientationBatch& b, const pixel_t* gm, const pixel_t* ga, int len,
                                        int first, float_t xk, float_t dy, float_t below, float_t den) {
  float* __restrict arg = b.arg + b.n;
  float* __restrict m = b.m + b.n;
  float* __restrict a = b.a + b.n;
  int* __restrict in = b.in + b.n;
  for (int i = 0; i < len; ++i) {
    const float_t dx = (first + i) - xk;
    const float_t r2 = dx * dx + dy * dy;
    in[i] = !(r2 > below);
    arg[i] = r2 / den;
    m[i] = gm[i];
    a[i] = ga[i];
  }
  b.n += len;
}

TAVORIN_AVX2_CLONES void flushOrientations(OrientationBatch& b, float_t* hist) {
  const int n = b.n;
  Detail::expnBatch(b.weight, b.arg, n);
  for (int j = 0; j < n; ++j) {
    // floor(q) lies in [0, 36] exactly when q does in [0, 37), and for such q
    // truncation is the floor; a non-finite gradient has no bin.
    const double q = orientationBins * static_cast<double>(b.a[j]) / (2 * M_PI);
    const bool valid = (q >= 0) & (q < orientationBins + 1) & (b.in[j] != 0);
    int bin = static_cast<int>(valid ? q : 0.0);
    // The single-precision 2pi lies just above 2pi; it is angle 0 on the circle.
    bin = bin >= orientationBins ? bin - orientationBins : bin;
    // Samples without a bin rotate over eight spare ones, so their additions
    // do not wait for each other.
    b.bin[j] = valid ? bin : orientationBins + (j & (spareBins - 1));
    b.arg[j] = b.m[j] * b.weight[j];
  }
  for (int j = 0; j < n; ++j) hist[b.bin[j]] += b.arg[j];
  b.n = 0;
}

// Bin coordinates of the samples xs = first + i (i < len) of a descriptor
// window's row, and whether they reach a bin.
TAVORIN_AVX2_CLONES void descriptorRow(
    float_t* __restrict nxs, float_t* __restrict nys, int* __restrict keep, int len, int first,
    float_t xk, float_t ct, float_t nst, float_t sdy, float_t cdy, float_t SBP) {
  for (int i = 0; i < len; ++i) {
    const float_t dx = (first + i) - xk;
    nxs[i] = (ct * dx + sdy) / SBP;
    nys[i] = (nst * dx + cdy) / SBP;
    const float_t vx = nxs[i] - 0.5f;
    const float_t vy = nys[i] - 0.5f;
    keep[i] = (vx >= -3) & (vx < 2) & (vy >= -3) & (vy < 2);
  }
}

// Descriptor histogram with a border of spatial bins on every side (indices
// -3 to 2 instead of -2 to 1) so a sample's four spatial neighbours need no
// tests; the border and a dump area for samples without an angle bin are
// dropped at the end.
const int paddedDescriptorBins = 6 * 6 * 8;
const int descriptorDump = paddedDescriptorBins;
const int paddedDescriptorSize = paddedDescriptorBins + 64;

struct DescriptorBatch {
  int n;
  float nx[batchSize];
  float ny[batchSize];
  float m[batchSize];
  float t[batchSize];  // gradient angle, then angle - it reduced
  float win[batchSize];
  int i0[batchSize];   // bin of the lower angle neighbour at spatial (bx, by)
  int i1[batchSize];   // bin of the upper angle neighbour
  float v[8][batchSize];
};

// x when keep holds, +0 otherwise, by masking bits: a plain choice is turned
// into branches that keep the loop from running in lanes.
inline float_t keepIf(float_t x, bool keep) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  u &= 0u - static_cast<uint32_t>(keep);
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Built for AVX2 as well where the processor has it: eight lanes instead of
// four, the same operations in each (no fused multiply-add), so the same bits.
TAVORIN_AVX2_CLONES void flushDescriptor(DescriptorBatch& b, float_t* pad,
                                                                       float_t angle) {
  const int n = b.n;
  for (int j = 0; j < n; ++j) b.win[j] = (b.nx[j] * b.nx[j] + b.ny[j] * b.ny[j]) / Settings::descriptorWeightDivisor;
  Detail::expnBatch(b.win, b.win, n);
  int wide = 0;
  for (int j = 0; j < n; ++j) {
    b.t[j] = angle - b.t[j];
    wide |= !(std::fabs(b.t[j]) < twoPi);
  }
  if (wide) {
    for (int j = 0; j < n; ++j)
      if (!(std::fabs(b.t[j]) < twoPi)) b.t[j] = mod2pi(b.t[j]);
  }
  for (int j = 0; j < n; ++j) {
    // The rest of mod2pi: below 2pi the remainder is the value itself.
    // Adding a chosen 0 and masking bits instead of branching lets the loop
    // run in lanes; the 0 only turns -0 into +0, which gives the same bin and
    // fractions.
    const float_t t = b.t[j];
    const float_t tr = t + (t < 0 ? twoPi : 0.0f);
    const float_t theta = keepIf(tr, !(tr >= twoPi));
    const float_t nt = 8 * theta / twoPi;
    const bool valid = (nt >= 0) & (nt <= 8);
    const float_t ntc = keepIf(nt, valid);
    const int bt = static_cast<int>(ntc);  // the floor, ntc >= 0
    const float_t rt = ntc - bt;
    // Packed samples have nx - 0.5 and ny - 0.5 in [-3, 2): the floor is the
    // truncation, one less when that lies above.
    const float_t vx = b.nx[j] - 0.5f;
    const float_t vy = b.ny[j] - 0.5f;
    int bx = static_cast<int>(vx);
    int by = static_cast<int>(vy);
    bx -= static_cast<float_t>(bx) > vx;
    by -= static_cast<float_t>(by) > vy;
    const float_t rx = b.nx[j] - (bx + 0.5f);
    const float_t ry = b.ny[j] - (by + 0.5f);
    const float_t wm = b.win[j] * b.m[j];
    const float_t wx0 = wm * std::fabs(1 - rx);
    const float_t wx1 = wm * std::fabs(0 - rx);
    const float_t ay0 = std::fabs(1 - ry);
    const float_t ay1 = std::fabs(0 - ry);
    const float_t at0 = std::fabs(1 - rt);
    const float_t at1 = std::fabs(rt);
    const float_t w00 = wx0 * ay0, w01 = wx0 * ay1, w10 = wx1 * ay0, w11 = wx1 * ay1;
    b.v[0][j] = w00 * at0;
    b.v[1][j] = w00 * at1;
    b.v[2][j] = w01 * at0;
    b.v[3][j] = w01 * at1;
    b.v[4][j] = w10 * at0;
    b.v[5][j] = w10 * at1;
    b.v[6][j] = w11 * at0;
    b.v[7][j] = w11 * at1;
    const int base = 48 * (by + 3) + 8 * (bx + 3);
    b.i0[j] = valid ? base + (bt & 7) : descriptorDump;
    b.i1[j] = valid ? base + ((bt + 1) & 7) : descriptorDump;
  }
  // A sample's eight bins are distinct, so only the order across samples counts.
  for (int j = 0; j < n; ++j) {
    float_t* h0 = pad + b.i0[j];
    float_t* h1 = pad + b.i1[j];
    h0[0] += b.v[0][j];
    h1[0] += b.v[1][j];
    h0[48] += b.v[2][j];
    h1[48] += b.v[3][j];
    h0[8] += b.v[4][j];
    h1[8] += b.v[5][j];
    h0[56] += b.v[6][j];
    h1[56] += b.v[7][j];
  }
  b.n = 0;
}

}  // namespace

int orientationWindowExact(const WindowFrame& f, float_t* angles) {
  const int w = f.w, xi = f.xi, yi = f.yi, W = f.W;
  const float_t xk = f.xk, yk = f.yk;
  const float_t sigmaw = Settings::orientationSigmas * f.sigma / f.period;

  float_t hist[orientationBins + spareBins];
  for (int i = 0; i < orientationBins + spareBins; ++i) hist[i] = 0;

  const double windowLimit = static_cast<double>(W) * W + Settings::orientationDiscSlack;
  // The largest float below the limit: r2 < limit exactly when r2 <= below.
  float_t below = static_cast<float_t>(windowLimit);
  if (static_cast<double>(below) >= windowLimit) below = std::nextafter(below, -INFINITY);
  const float_t den = 2 * sigmaw * sigmaw;
  OrientationBatch b;
  b.n = 0;
  prefetchWindow(f);
  for (int ys = f.yFirst; ys <= f.yLast; ++ys) {
    const float_t dy = (yi + ys) - yk;
    const long row = static_cast<long>(yi + ys) * w + xi;
    for (int x0 = f.xFirst; x0 <= f.xLast; x0 += rowSegment) {
      const int len = std::min(rowSegment, f.xLast - x0 + 1);
      if (b.n + len > orientationBatchSize) flushOrientations(b, hist);
      orientationRow(b, f.M + row + x0, f.A + row + x0, len, xi + x0, xk, dy, below, den);
    }
  }
  flushOrientations(b, hist);
  return orientationPeaks(hist, angles);
}

void descriptorWindowExact(const WindowFrame& f, float_t magnif, bool normalize, float_t angle, float_t* descr) {
  const int w = f.w, xi = f.xi, yi = f.yi;
  const float_t xk = f.xk, yk = f.yk;
  const float_t SBP = magnif * f.sigma / f.period;
  const float_t ct = std::cos(angle);
  const float_t st = std::sin(angle);
  const float_t nst = -st;

  float_t pad[paddedDescriptorSize];
  for (int i = 0; i < paddedDescriptorSize; ++i) pad[i] = 0;

  DescriptorBatch b;
  b.n = 0;
  prefetchWindow(f);
  for (int dyi = f.yFirst; dyi <= f.yLast; ++dyi) {
    const float_t dy = (yi + dyi) - yk;
    const float_t sdy = st * dy;
    const float_t cdy = ct * dy;
    const long row = static_cast<long>(yi + dyi) * w + xi;
    for (int x0 = f.xFirst; x0 <= f.xLast; x0 += rowSegment) {
      const int len = std::min(rowSegment, f.xLast - x0 + 1);
      if (b.n + len > batchSize) flushDescriptor(b, pad, angle);
      // Only samples whose spatial bin index floor(n - 1/2) lies in [-3, 1]
      // on both axes reach a bin; the others (the square window's corners,
      // and anything not finite) are dropped before any further work.
      float_t nxs[rowSegment], nys[rowSegment];
      int keep[rowSegment];
      descriptorRow(nxs, nys, keep, len, xi + x0, xk, ct, nst, sdy, cdy, SBP);
      const pixel_t* gm = f.M + row + x0;
      const pixel_t* ga = f.A + row + x0;
      int first, end;
      if (keptRun(keep, len, first, end)) {
        const int n = b.n - first;
        for (int i = first; i < end; ++i) {
          b.nx[n + i] = nxs[i];
          b.ny[n + i] = nys[i];
          b.m[n + i] = gm[i];
          b.t[n + i] = ga[i];
        }
        b.n += end - first;
      } else {
        int n = b.n;
        for (int i = 0; i < len; ++i) {
          b.nx[n] = nxs[i];
          b.ny[n] = nys[i];
          b.m[n] = gm[i];
          b.t[n] = ga[i];
          n += keep[i];
        }
        b.n = n;
      }
    }
  }
  flushDescriptor(b, pad, angle);

  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx)
      for (int t = 0; t < 8; ++t) descr[32 * by + 8 * bx + t] = pad[48 * (by + 1) + 8 * (bx + 1) + t];
  finishDescriptor(descr, normalize);
}

}  // namespace Detail
}  // namespace SiftEngine
