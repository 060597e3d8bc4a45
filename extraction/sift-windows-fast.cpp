// The fast path's orientation and descriptor windows: the Gaussian weight
// as a row table times a column table from a single-precision exp, the
// per-sample values in lanes, the additions spread over several copies of
// the histogram (so that consecutive samples do not wait for each other) and
// summed at the end, and a normalisation in lanes. One body, built for the
// baseline and for AVX2 and AVX-512 (this file is built with contraction).
// Within the tolerance of the exact path, not bit for bit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-simd.h"

namespace SiftEngine {
namespace Detail {

namespace {

const float twoPi = 0x1.921fb6p+2f;  // 6.2831855, the single-precision 2pi
const int orientationBins = Settings::orientationBins;
const int angleBins = Settings::descriptorAngleBins;
static_assert(Settings::descriptorSpatialBins == 4 && Settings::descriptorAngleBins == 8,
              "the padded descriptor layout assumes 4 x 4 x 8 bins");

// exp(-x) for x in [0, 25] (larger arguments and NaN count as 25, negative
// ones as 0), relative error below 1.1e-7: x = k ln 2 + r with k the nearest
// integer to x / ln 2 (the sum with 1.5 * 2^23 rounds to it), ln 2 in two
// parts so that k ln 2 loses nothing, exp(-r) the Taylor polynomial through
// r^7 (|r| <= ln 2 / 2: remainder below 5.2e-9), then 2^-k through the
// exponent bits.
inline __attribute__((always_inline)) float expnFloat(float x) {
  x = x <= Settings::windowExpMax ? x : Settings::windowExpMax;
  x = x >= 0 ? x : 0.0f;
  const float shift = 0x1.8p23f;
  const float s = x * 0x1.715476p+0f + shift;
  const float k = s - shift;
  const float r = (x - k * 0x1.62e4p-1f) - k * 0x1.7f7d1cp-20f;
  const float u = -r;
  const float p =
      1.0f +
      u * (1.0f + u * (0.5f + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
  const int32_t scaleBits = (127 - static_cast<int32_t>(k)) << 23;
  float scale;
  std::memcpy(&scale, &scaleBits, sizeof scale);
  return p * scale;
}

// Samples per batch: the rows of a window are gathered into one run, so
// that the lanes work on long loops instead of many short rows.
const int batchSize = 512;

// Room for a window's tables, on the stack unless the window is very wide
// (outside keypoints of huge scale).
template <class T>
struct Table {
  T local[batchSize];
  std::vector<T> wide;
  T* get(int n) {
    if (n <= batchSize) return local;
    wide.resize(static_cast<size_t>(n));
    return wide.data();
  }
};

// exp(-d^2 * scale) for d = base + i, i < n.
inline __attribute__((always_inline)) void weightTable(float* __restrict out, int n, float base, float scale) {
  for (int i = 0; i < n; ++i) {
    const float d = base + static_cast<float>(i);
    out[i] = expnFloat(d * d * scale);
  }
}

// Asks for the gradients of a window's rows ahead of their use: a window is
// a few cache lines on each of many rows that the hardware does not predict.
inline __attribute__((always_inline)) void prefetchRows(const WindowFrame& f) {
  if (f.xFirst > f.xLast) return;
  const long floats = static_cast<long>(f.xLast - f.xFirst) + 1;
  for (int y = f.yi + f.yFirst; y <= f.yi + f.yLast; ++y) {
    const long at = static_cast<long>(y) * f.w + f.xi + f.xFirst;
    for (long i = 0; i < floats; i += Settings::cacheLineFloats) {
      __builtin_prefetch(f.M + at + i);
      __builtin_prefetch(f.A + at + i);
    }
    __builtin_prefetch(f.M + at + floats - 1);
    __builtin_prefetch(f.A + at + floats - 1);
  }
}

// ---------------------------------------------------------------- orientations

const int copies = 8;        // histogram copies, a sample's place in the batch picks one
const int copyStride = 48;   // 36 bins, padded

struct OrientationBatch {
  int n = 0;
  float m[batchSize];
  float a[batchSize];
  float w[batchSize];
  float value[batchSize];
  int bin[batchSize];
};

inline __attribute__((always_inline)) void flushOrientations(OrientationBatch& b, float* __restrict h) {
  const int n = b.n;
  for (int i = 0; i < n; ++i) {
    // The bin as the exact path finds it, in double precision: a sample moved
    // to the next bin moves a whole weight, which can turn a flat peak. An
    // angle of 2pi or just above lands in bin 36: angle 0 on the circle. A
    // non-finite one has no bin.
    const double q = orientationBins * static_cast<double>(b.a[i]) / (2 * M_PI);
    const bool valid = (q >= 0) & (q < orientationBins + 1);
    const int k = static_cast<int>(valid ? q : 0.0);
    b.bin[i] = (k >= orientationBins ? k - orientationBins : k) + copyStride * (i & (copies - 1));
    const float v = b.m[i] * b.w[i];
    b.value[i] = valid ? v : 0.0f;
  }
  for (int i = 0; i < n; ++i) h[b.bin[i]] += b.value[i];
  b.n = 0;
}

inline __attribute__((always_inline)) int orientationBody(const WindowFrame& f, float_t* angles) {
  const int w = f.w, xi = f.xi, yi = f.yi;
  const float sigmaw = Settings::orientationSigmas * f.sigma / f.period;
  const float scale = 1.0f / (2 * sigmaw * sigmaw);
  const int columns = f.xLast - f.xFirst + 1, rows = f.yLast - f.yFirst + 1;
  float hist[orientationBins] = {};
  if (columns > 0 && rows > 0) {
    prefetchRows(f);
    Table<float> wxTable, wyTable;
    Table<int> firstTable, lastTable;
    float* wx = wxTable.get(columns);
    float* wy = wyTable.get(rows);
    int* first = firstTable.get(rows);
    int* last = lastTable.get(rows);
    // The disc's samples in each row, chosen by the exact path's test.
    orientationDisc(f, first, last);
    weightTable(wx, columns, (xi + f.xFirst) - f.xk, scale);
    weightTable(wy, rows, (yi + f.yFirst) - f.yk, scale);
    alignas(64) float h[copies * copyStride] = {};
    OrientationBatch b;
    for (int r = 0; r < rows; ++r) {
      const long row = static_cast<long>(yi + f.yFirst + r) * w + xi;
      const float wr = wy[r];
      for (int x0 = first[r]; x0 <= last[r];) {
        if (b.n == batchSize) flushOrientations(b, h);
        const int len = std::min(batchSize - b.n, last[r] - x0 + 1);
        const pixel_t* __restrict M = f.M + row + x0;
        const pixel_t* __restrict A = f.A + row + x0;
        const float* __restrict wc = wx + (x0 - f.xFirst);
        float* __restrict bm = b.m + b.n;
        float* __restrict ba = b.a + b.n;
        float* __restrict bw = b.w + b.n;
        for (int i = 0; i < len; ++i) {
          bm[i] = M[i];
          ba[i] = A[i];
          bw[i] = wc[i] * wr;
        }
        b.n += len;
        x0 += len;
      }
    }
    flushOrientations(b, h);
    for (int c = 0; c < copies; ++c)
      for (int i = 0; i < orientationBins; ++i) hist[i] += h[c * copyStride + i];
  }
  return orientationPeaks(hist, angles);
}

// ---------------------------------------------------------------- descriptors

// The histogram with a border of spatial bins on every side (indices -3 to 2
// instead of -2 to 1), so a sample's four spatial neighbours need no tests;
// the border is dropped at the end. Cells of 8 angles, 6 x 6 of them.
const int cellFloats = 8;
const int paddedCells = 36;
const int paddedFloats = paddedCells * cellFloats;

typedef float V8 __attribute__((vector_size(32)));

struct DescriptorBatch {
  int n = 0;
  float m[batchSize];
  float a[batchSize];
  float w[batchSize];
  float vx[batchSize];  // bin coordinates less 1/2
  float vy[batchSize];
  int cell[batchSize];  // float index of the sample's lowest cell
  int bt[batchSize];
  float rt[batchSize];
  float w00[batchSize], w10[batchSize], w01[batchSize], w11[batchSize];
};

struct DescriptorFrame {
  float angle;
  const float (*onehot)[cellFloats];  // onehot[b] has a 1 in lane b mod 8
};

inline __attribute__((always_inline)) void flushDescriptor(DescriptorBatch& b, float* __restrict pad,
                                                          const DescriptorFrame& d) {
  const float angleScale = angleBins / twoPi;
  const int n = b.n;
  if (n == 0) return;
  for (int i = 0; i < n; ++i) {
    const float vx = b.vx[i], vy = b.vy[i];
    const bool inside = (vx >= -3) & (vx < 2) & (vy >= -3) & (vy < 2);
    // The floor of values in [-3, 2): truncation, one less when that lies above.
    const float cx = inside ? vx : 0.0f, cy = inside ? vy : 0.0f;
    int bx = static_cast<int>(cx), by = static_cast<int>(cy);
    bx -= static_cast<float>(bx) > cx;
    by -= static_cast<float>(by) > cy;
    float t = d.angle - b.a[i];
    t = t < 0 ? t + twoPi : t;
    const float nt = t * angleScale;
    const bool valid = inside & (nt >= 0) & (nt <= angleBins);
    const float ntc = valid ? nt : 0.0f;
    const int bt = static_cast<int>(ntc);
    b.bt[i] = bt;
    b.rt[i] = ntc - bt;
    const float rx = cx - bx, ry = cy - by;
    b.cell[i] = ((by + 3) * 6 + (bx + 3)) * cellFloats;
    const float v = b.m[i] * b.w[i];
    const float wm = valid ? v : 0.0f;
    const float wy0 = wm * (1 - ry), wy1 = wm * ry;
    b.w00[i] = wy0 * (1 - rx);
    b.w10[i] = wy0 * rx;
    b.w01[i] = wy1 * (1 - rx);
    b.w11[i] = wy1 * rx;
  }
  // Consecutive samples mostly share their four cells: the sums of those
  // stay in registers until a sample moves to others.
  int current = b.cell[0];
  V8 h00, h10, h01, h11;
  const auto load = [&](int c) __attribute__((always_inline)) {
    std::memcpy(&h00, pad + c, sizeof(V8));
    std::memcpy(&h10, pad + c + cellFloats, sizeof(V8));
    std::memcpy(&h01, pad + c + 6 * cellFloats, sizeof(V8));
    std::memcpy(&h11, pad + c + 7 * cellFloats, sizeof(V8));
  };
  const auto store = [&](int c) __attribute__((always_inline)) {
    std::memcpy(pad + c, &h00, sizeof(V8));
    std::memcpy(pad + c + cellFloats, &h10, sizeof(V8));
    std::memcpy(pad + c + 6 * cellFloats, &h01, sizeof(V8));
    std::memcpy(pad + c + 7 * cellFloats, &h11, sizeof(V8));
  };
  load(current);
  for (int i = 0; i < n; ++i) {
    if (b.cell[i] != current) {
      store(current);
      current = b.cell[i];
      load(current);
    }
    V8 e0, e1;
    std::memcpy(&e0, d.onehot[b.bt[i]], sizeof e0);
    std::memcpy(&e1, d.onehot[b.bt[i] + 1], sizeof e1);
    const float rt = b.rt[i];
    const V8 a = e0 * (1 - rt) + e1 * rt;
    h00 += a * b.w00[i];
    h10 += a * b.w10[i];
    h01 += a * b.w01[i];
    h11 += a * b.w11[i];
  }
  store(current);
  b.n = 0;
}

// The columns of a row whose bin coordinates can reach a bin lie in one
// interval (the rotated square is convex): for the row at dy, the dx with
// ct dx + st dy and -st dx + ct dy both in [-reach, reach]. Widened by a
// sample each way; the lanes test each sample exactly.
inline __attribute__((always_inline)) void reachRange(float ct, float st, float dy, float reach, float xBase,
                                                     int& lo, int& hi) {
  float dLo = -1e30f, dHi = 1e30f;
  const auto bound = [&](float c, float offset) __attribute__((always_inline)) {
    if (std::fabs(c) < 1e-6f) {
      if (std::fabs(offset) > reach) dLo = 1e30f;  // no column reaches
      return;
    }
    const float a = (-reach - offset) / c, b = (reach - offset) / c;
    dLo = std::max(dLo, std::min(a, b));
    dHi = std::min(dHi, std::max(a, b));
  };
  bound(ct, st * dy);
  bound(-st, ct * dy);
  if (!(dLo <= dHi)) {
    lo = 1;
    hi = 0;
    return;
  }
  // dx = column + xBase; the window's columns keep the results in range.
  lo = static_cast<int>(std::max(std::floor(dLo - xBase) - 1, -2e9f));
  hi = static_cast<int>(std::min(std::ceil(dHi - xBase) + 1, 2e9f));
}

inline __attribute__((always_inline)) void descriptorBody(const WindowFrame& f, float_t magnif, bool normalize,
                                                         float_t angle, float_t* descr) {
  const int w = f.w, xi = f.xi, yi = f.yi;
  const float SBP = magnif * f.sigma / f.period;
  const float inv = 1.0f / SBP;
  const float ct = std::cos(angle), st = std::sin(angle);
  const float scale = 1.0f / (Settings::descriptorWeightDivisor * SBP * SBP);
  alignas(32) float pad[paddedFloats] = {};
  alignas(32) float onehot[angleBins + 2][cellFloats] = {};
  for (int b = 0; b < angleBins + 2; ++b) onehot[b][b % angleBins] = 1;
  const DescriptorFrame d = {angle, onehot};
  const int columns = f.xLast - f.xFirst + 1, rows = f.yLast - f.yFirst + 1;
  if (columns > 0 && rows > 0) {
    prefetchRows(f);
    Table<float> wxTable, wyTable;
    float* wx = wxTable.get(columns);
    float* wy = wyTable.get(rows);
    weightTable(wx, columns, (xi + f.xFirst) - f.xk, scale);
    weightTable(wy, rows, (yi + f.yFirst) - f.yk, scale);
    const float reach = 2.5f * SBP;
    const float xBase = static_cast<float>(xi) - f.xk;
    DescriptorBatch b;
    for (int r = 0; r < rows; ++r) {
      const float dy = (yi + f.yFirst + r) - f.yk;
      const float sdy = st * dy, cdy = ct * dy;
      int lo, hi;
      reachRange(ct, st, dy, reach, xBase, lo, hi);
      lo = std::max(lo, f.xFirst);
      hi = std::min(hi, f.xLast);
      const long row = static_cast<long>(yi + f.yFirst + r) * w + xi;
      const float wr = wy[r];
      for (int x0 = lo; x0 <= hi;) {
        if (b.n == batchSize) flushDescriptor(b, pad, d);
        const int len = std::min(batchSize - b.n, hi - x0 + 1);
        const pixel_t* __restrict M = f.M + row + x0;
        const pixel_t* __restrict A = f.A + row + x0;
        const float* __restrict wc = wx + (x0 - f.xFirst);
        float* __restrict bm = b.m + b.n;
        float* __restrict ba = b.a + b.n;
        float* __restrict bw = b.w + b.n;
        float* __restrict bx = b.vx + b.n;
        float* __restrict by = b.vy + b.n;
        const float dx0 = (xi + x0) - f.xk;
        for (int i = 0; i < len; ++i) {
          const float dx = dx0 + static_cast<float>(i);
          bm[i] = M[i];
          ba[i] = A[i];
          bw[i] = wc[i] * wr;
          bx[i] = (ct * dx + sdy) * inv - 0.5f;
          by[i] = (cdy - st * dx) * inv - 0.5f;
        }
        b.n += len;
        x0 += len;
      }
    }
    flushDescriptor(b, pad, d);
  }
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      const int c = (by + 1) * 6 + (bx + 1);
      for (int t = 0; t < angleBins; ++t) descr[32 * by + 8 * bx + t] = pad[c * cellFloats + t];
    }
  if (!normalize) return;
  const int n = Settings::descriptorLength;
  const auto normalise = [&]() __attribute__((always_inline)) {
    float partial[16] = {};
    for (int i = 0; i < n; i += 16)
      for (int j = 0; j < 16; ++j) partial[j] += descr[i + j] * descr[i + j];
    float sum = 0;
    for (int j = 0; j < 16; ++j) sum += partial[j];
    const float scaleBy = 1.0f / (std::sqrt(sum) + FLT_EPSILON);
    for (int i = 0; i < n; ++i) descr[i] *= scaleBy;
  };
  normalise();
  for (int i = 0; i < n; ++i) descr[i] = descr[i] > Settings::descriptorClip ? Settings::descriptorClip : descr[i];
  normalise();
}

}  // namespace

float_t fastWindowExp(float_t x) { return expnFloat(x); }

int orientationWindowFastPortable(const WindowFrame& frame, float_t* angles) { return orientationBody(frame, angles); }
void descriptorWindowFastPortable(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                                  float_t* descr) {
  descriptorBody(frame, magnif, normalize, angle, descr);
}


TAVORIN_TARGET_AVX2 int orientationWindowFastAvx2(const WindowFrame& frame, float_t* angles) {
  return orientationBody(frame, angles);
}
TAVORIN_TARGET_AVX2 void descriptorWindowFastAvx2(const WindowFrame& frame, float_t magnif, bool normalize,
                                                  float_t angle, float_t* descr) {
  descriptorBody(frame, magnif, normalize, angle, descr);
}
TAVORIN_TARGET_AVX512 int orientationWindowFastAvx512(const WindowFrame& frame, float_t* angles) {
  return orientationBody(frame, angles);
}
TAVORIN_TARGET_AVX512 void descriptorWindowFastAvx512(const WindowFrame& frame, float_t magnif, bool normalize,
                                                      float_t angle, float_t* descr) {
  descriptorBody(frame, magnif, normalize, angle, descr);
}


}  // namespace Detail
}  // namespace SiftEngine
