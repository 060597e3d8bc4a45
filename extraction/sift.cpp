#include "extraction/sift.h"
#include "extraction/sift-grad.h"
#include "extraction/sift-internal.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <iostream>
#include <mutex>
#include <new>

#include "extraction/sift-exp.h"

namespace SiftEngine {

namespace Detail {

const int expnTableSize = 256;
const float_t expnTableMax = 25.0f;
float_t expnTable[256 + 1];

buildExpnTable::buildExpnTable() {
  for (int i = 0; i <= expnTableSize; ++i)
    expnTable[i] = static_cast<float_t>(std::exp(-25.0 * i / expnTableSize));
}
buildExpnTable _buildExpnTable;

void normalize_histogram(float_t* begin, float_t* end) {
  float_t acc = 0;
  for (float_t* p = begin; p != end; ++p) acc += *p * *p;
  // The epsilon keeps an all-zero histogram at zero instead of dividing by 0.
  const float_t norm = std::sqrt(acc) + FLT_EPSILON;
  for (float_t* p = begin; p != end; ++p) *p /= norm;
}

void copyAndUpsampleRows(pixel_t* dst, const pixel_t* src, int width, int height) {
  if (width < 1) return;
  const long h = height;
  // Sixteen rows at a time, so each output column gets a whole cache line of
  // samples per visit instead of one.
  const int block = 16;
  for (int y0 = 0; y0 < height; y0 += block) {
    const int rows = std::min(block, height - y0);
    const pixel_t* r = src + static_cast<long>(y0) * width;
    for (int x = 0; x < width - 1; ++x) {
      pixel_t* __restrict even = dst + (2L * x) * h + y0;
      pixel_t* __restrict odd = even + h;
      for (int b = 0; b < rows; ++b) {
        const pixel_t* row = r + static_cast<long>(b) * width;
        even[b] = row[x];
        odd[b] = (row[x] + row[x + 1]) / 2.0f;
      }
    }
    pixel_t* __restrict last = dst + (2L * width - 2) * h + y0;
    for (int b = 0; b < rows; ++b) {
      last[b] = r[static_cast<long>(b) * width + width - 1];
      last[h + b] = r[static_cast<long>(b) * width + width - 1];
    }
  }
}

void copyAndDownsample(pixel_t* dst, const pixel_t* src, int width, int height, int d) {
  assert(d >= 1);
  const int w = width / d;
  const int h = height / d;
  for (int y = 0; y < h; ++y) {
    const pixel_t* r = src + static_cast<long>(d) * y * width;
    for (int x = 0; x < w; ++x) *dst++ = r[static_cast<long>(d) * x];
  }
}

void copy(pixel_t* dst, const pixel_t* src, int width, int height) {
  const long n = static_cast<long>(width) * height;
  for (long i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace Detail

namespace {

const float_t twoPi = static_cast<float_t>(2 * M_PI);  // 6.2831855, just above 2 pi

// Size of an octave o levels away from the input (negative o upsamples); 0 once
// it has shrunk to nothing, INT_MAX+1 marks a size that does not fit an int.
int64_t shiftedSize(int size, int o) {
  if (o >= 0) return o >= 31 ? 0 : (size >> o);
  if (o <= -31) return int64_t(INT_MAX) + 1;
  return static_cast<int64_t>(size) << (-o);
}

// Conversion toward zero that saturates instead of overflowing; NaN gives INT_MIN.
int truncToInt(float_t f) {
  if (f > -2147483648.0f && f < 2147483648.0f) return static_cast<int>(f);
  return f > 0 ? INT_MAX : INT_MIN;
}

// a - b reduced into [0, 2pi) with the single-precision 2pi. The descriptor
// only calls it for |x| >= 2pi (or NaN): below, fmod returns x itself.
float_t mod2pi(float_t x) {
  float_t r = std::fmod(x, twoPi);
  if (r < 0) r += twoPi;
  if (r >= twoPi) r = 0;  // -tiny + 2pi rounds up to 2pi, which is 0 on the circle
  return r;
}

// A window half-width that is large enough to cover the whole octave behaves
// like an infinite one; capping it keeps the int arithmetic in range.
int windowHalfWidth(float_t wf, int w, int h) {
  const int cap = 2 * (w + h) + 2;
  if (!(wf < static_cast<float_t>(cap))) return cap;
  return wf < 0 ? 0 : static_cast<int>(wf);
}

}  // namespace

float_t fast_expn(float_t x) {
  // Only outside keypoints of tiny scale go beyond the range (or give 0/0 when
  // their squared scale underflows); exp(-25) is already negligible as a weight.
  if (!(x <= Detail::expnTableMax)) x = Detail::expnTableMax;
  assert(SiftEngine::float_t(0) <= x && x <= Detail::expnTableMax);
  const double y = Detail::expnApprox(x);
  if (!(x >= 0) || Detail::expnNearRounding(y)) return Detail::expnExact(x);
  return static_cast<float_t>(y);
}

Sift::Sift(const pixel_t* im, int width, int height, float_t sigman, float_t sigma0, int O, int S,
           int omin, int smin, int smax)
    : sigman(sigman), sigma0(sigma0), O(O), S(S), omin(omin), smin(smin), smax(smax), width(0),
      height(0), magnif(3.0f), normalizeDescriptor(true), temp(nullptr), tempReserved(0),
      tempIsGrad(false), tempOctave(0), gradComplete(false), octaves(nullptr), filter(nullptr), filterReserved(0),
      octavesRequested(O), bufferWidth(-1), bufferHeight(-1), bufferOctaves(0) {
  assert(S >= 1);
  assert(smin <= 0 && smax >= S);
  try {
    process(im, width, height);
  } catch (...) {
    freeBuffers();
    throw;
  }
}

Sift::~Sift() { freeBuffers(); }

namespace {

// The scratch and octave buffers of the last engine that let them go, kept
// for the next engine of the same shape: every extraction of an image of the
// same size then writes into memory that is already mapped instead of
// faulting in (and zeroing) about a hundred megabytes of fresh pages. At most
// one set is kept, and only up to spareLimit bytes; a set of another shape is
// freed when the next engine allocates. Guarded by a lock, since engines may
// live on several threads.
// The reuse saves about a quarter of an extraction at 640 x 480 (set of
// 127 MB) and at 1280 x 960 (510 MB), so the limit keeps sets up to about
// 1800 x 1350 inputs. Most of a set is the scratch's tail that the engine
// never touches, which costs address space, not memory.
const int64_t spareLimit = int64_t(1) << 30;

struct SpareBuffers {
  std::mutex lock;
  pixel_t* temp = nullptr;
  int tempReserved = 0;
  std::vector<pixel_t*> octaves;
  std::vector<long> octaveSizes;
  bool closed = false;  // the program is exiting: nothing more is kept
};

// Never destroyed, so engines destroyed late in the program's exit still
// find it (closed by then, see SpareCloser).
SpareBuffers& spareBuffers() {
  static SpareBuffers* spare = new SpareBuffers;
  return *spare;
}

void releaseSet(pixel_t* temp, std::vector<pixel_t*>& octaves) {
  delete[] temp;
  for (pixel_t* p : octaves) delete[] p;
  octaves.clear();
}

// Frees the spare set when the program exits (so no buffer is left behind for
// leak checkers) and closes the spare: engines destroyed after this, by other
// static destructors, free their own buffers.
struct SpareCloser {
  SpareCloser() { spareBuffers(); }
  ~SpareCloser() {
    SpareBuffers& spare = spareBuffers();
    pixel_t* temp = nullptr;
    std::vector<pixel_t*> octaves;
    {
      std::lock_guard<std::mutex> hold(spare.lock);
      spare.closed = true;
      temp = spare.temp;
      spare.temp = nullptr;
      spare.tempReserved = 0;
      octaves.swap(spare.octaves);
      spare.octaveSizes.clear();
    }
    releaseSet(temp, octaves);
  }
} spareCloser;

// Octave o's buffer size in samples, for a first octave of w0 x h0 samples.
long octaveBufferSize(int64_t w0, int64_t h0, int o, int64_t levels) {
  return static_cast<long>((w0 >> o) * (h0 >> o) * levels);
}

// Makes temp and the count octave buffers the spare set and frees the set it
// held; false (nothing changed) when the set is too large or the bookkeeping
// cannot be allocated. Called from destructors, so it never throws.
bool handOver(pixel_t* temp, int tempReserved, pixel_t* const* octaves, int count, int64_t w0, int64_t h0,
              int64_t levels) noexcept {
  try {
    std::vector<pixel_t*> buffers(octaves, octaves + count);
    std::vector<long> sizes;
    int64_t bytes = static_cast<int64_t>(tempReserved) * static_cast<int64_t>(sizeof(pixel_t));
    for (int i = 0; i < count; ++i) {
      sizes.push_back(octaveBufferSize(w0, h0, i, levels));
      bytes += static_cast<int64_t>(sizes.back()) * static_cast<int64_t>(sizeof(pixel_t));
    }
    if (bytes > spareLimit) return false;
    pixel_t* oldTemp = nullptr;
    {
      SpareBuffers& spare = spareBuffers();
      std::lock_guard<std::mutex> hold(spare.lock);
      if (spare.closed) return false;
      oldTemp = spare.temp;
      spare.temp = temp;
      spare.tempReserved = tempReserved;
      spare.octaves.swap(buffers);
      spare.octaveSizes.swap(sizes);
    }
    releaseSet(oldTemp, buffers);  // buffers now holds the old set's octaves
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void Sift::freeBuffers() {
  delete[] filter;
  filter = nullptr;
  filterReserved = 0;
  if (octaves) {
    const int64_t levels = static_cast<int64_t>(smax) - smin + 1;
    if (temp && handOver(temp, tempReserved, octaves, bufferOctaves, bufferWidth, bufferHeight, levels)) {
      temp = nullptr;
    } else {
      for (int i = 0; i < bufferOctaves; ++i) delete[] octaves[i];
    }
    delete[] octaves;
    octaves = nullptr;
  }
  bufferOctaves = 0;
  delete[] temp;
  temp = nullptr;
  tempReserved = 0;
  bufferWidth = bufferHeight = -1;
}

void Sift::prepareBuffers() {
  const int64_t w0 = shiftedSize(width, omin);
  const int64_t h0 = shiftedSize(height, omin);
  const int64_t span = static_cast<int64_t>(smax) - smin;
  const int64_t levels = span + 1;
  const int64_t factor = std::max(span, 2 * (span + 4));
  if (w0 > INT_MAX || h0 > INT_MAX || w0 * h0 > INT_MAX / std::max<int64_t>(factor, levels))
    throw std::bad_alloc();
  const int n = static_cast<int>(w0 * h0 * factor);

  // The octave buffers depend on the first octave's shape, not only on the
  // scratch size, so both must match before anything is reused.
  if (temp && tempReserved == n && bufferWidth == w0 && bufferHeight == h0 && bufferOctaves == O)
    return;
  freeBuffers();

  octaves = new pixel_t*[std::max(O, 1)]();
  bufferWidth = static_cast<int>(w0);
  bufferHeight = static_cast<int>(h0);
  tempIsGrad = false;
  tempOctave = 0;
  std::vector<long> sizes;
  for (int i = 0; i < O; ++i) sizes.push_back(octaveBufferSize(w0, h0, i, levels));

  // The spare set when it has exactly this shape; otherwise it goes.
  pixel_t* spareTemp = nullptr;
  std::vector<pixel_t*> spareOctaves;
  bool fits = false;
  {
    SpareBuffers& spare = spareBuffers();
    std::lock_guard<std::mutex> hold(spare.lock);
    if (spare.temp) {
      fits = spare.tempReserved == n && spare.octaveSizes == sizes;
      spareTemp = spare.temp;
      spareOctaves.swap(spare.octaves);
      spare.temp = nullptr;
      spare.tempReserved = 0;
      spare.octaveSizes.clear();
    }
  }
  if (spareTemp && fits) {
    temp = spareTemp;
    tempReserved = n;
    for (int i = 0; i < O; ++i) octaves[i] = spareOctaves[i];
    bufferOctaves = O;
    return;
  }
  releaseSet(spareTemp, spareOctaves);

  temp = new pixel_t[n];
  tempReserved = n;
  for (int i = 0; i < O; ++i) {
    octaves[i] = new pixel_t[sizes[i]];
    bufferOctaves = i + 1;
  }
  bufferOctaves = O;
}

void Sift::process(const pixel_t* im, int width, int height) {
  using namespace Detail;
  this->width = width;
  this->height = height;

  // Keep only octaves of at least one sample each way; an empty image has none.
  O = 0;
  if (im && width >= 1 && height >= 1) {
    while (O < octavesRequested && shiftedSize(width, omin + O) >= 1 && shiftedSize(height, omin + O) >= 1)
      ++O;
  }
  prepareBuffers();
  // Smoothing overwrites temp, so gradients of an earlier image are gone.
  tempIsGrad = false;
  if (O == 0) return;

  const float_t k = std::pow(2.0f, 1.0f / S);
  const float_t dsigma0 = sigma0 * std::sqrt(1.0f - 1.0f / (k * k));
  const int w0 = getOctaveWidth(omin);
  const int h0 = getOctaveHeight(omin);
  pixel_t* base = getLevel(omin, smin);

  if (omin < 0) {
    // Each doubling is two row doublings, each writing its result transposed.
    copyAndUpsampleRows(temp, im, width, height);
    copyAndUpsampleRows(base, temp, height, 2 * width);
    int w = 2 * width;
    int h = 2 * height;
    for (int o = -1; o > omin; --o) {
      copyAndUpsampleRows(temp, base, w, h);
      copyAndUpsampleRows(base, temp, h, 2 * w);
      w *= 2;
      h *= 2;
    }
  } else if (omin == 0) {
    copy(base, im, width, height);
  } else {
    copyAndDownsample(base, im, width, height, 1 << omin);
  }

  {
    const float_t sa = sigma0 * std::pow(k, static_cast<float_t>(smin));
    const float_t sb = sigman / std::pow(2.0f, static_cast<float_t>(omin));
    if (sa > sb) smooth(base, temp, base, w0, h0, std::sqrt(sa * sa - sb * sb));
  }

  for (int o = omin; o < omin + O; ++o) {
    const int w = getOctaveWidth(o);
    const int h = getOctaveHeight(o);
    for (int s = smin + 1; s <= smax; ++s) {
      const float_t sd = dsigma0 * std::pow(k, static_cast<float_t>(s));
      smooth(getLevel(o, s), temp, getLevel(o, s - 1), w, h, sd);
    }
    if (o < omin + O - 1) {
      const int sbest = std::min(smin + S, smax);
      copyAndDownsample(getLevel(o + 1, smin), getLevel(o, sbest), w, h, 2);
      const float_t sa = sigma0 * std::pow(k, static_cast<float_t>(smin));
      const float_t sb = sigma0 * std::pow(k, static_cast<float_t>(sbest - S));
      if (sa > sb) {
        pixel_t* level = getLevel(o + 1, smin);
        smooth(level, temp, level, getOctaveWidth(o + 1), getOctaveHeight(o + 1), std::sqrt(sa * sa - sb * sb));
      }
    }
  }
}

void Sift::smooth(pixel_t* dst, pixel_t* temp, const pixel_t* src, int width, int height, float_t s) {
  const int W = static_cast<int>(std::ceil(4.0f * s));
  assert(W >= 0);
  if (!filter) filterReserved = 0;
  if (W > filterReserved) {
    delete[] filter;
    filter = nullptr;
    filter = new pixel_t[2 * W + 1];
    filterReserved = W;
  }
  const double sd = s;
  float_t acc = 0;
  for (int j = 0; j < 2 * W + 1; ++j) {
    const double x = j - W;
    filter[j] = static_cast<float_t>(std::exp(-0.5 * x * x / (sd * sd)));
    acc += filter[j];
  }
  for (int j = 0; j < 2 * W + 1; ++j) filter[j] /= acc;

  Detail::econvolve(temp, src, width, height, filter, W);
  Detail::econvolve(dst, temp, height, width, filter, W);
}

pixel_t* Sift::getLevel(int o, int s) {
  assert(omin <= o && o < omin + O);
  assert(smin <= s && s <= smax);
  return octaves[o - omin] +
         static_cast<long>(s - smin) * getOctaveWidth(o) * getOctaveHeight(o);
}

const pixel_t* Sift::getLevel(int o, int s) const { return const_cast<Sift*>(this)->getLevel(o, s); }

int Sift::getOctaveWidth(int o) const {
  assert(omin <= o && o < omin + O);
  return static_cast<int>(shiftedSize(width, o));
}

int Sift::getOctaveHeight(int o) const {
  assert(omin <= o && o < omin + O);
  return static_cast<int>(shiftedSize(height, o));
}

// ---------------------------------------------------------------------------
// Detection

namespace {

// Solves H b = -g by Gaussian elimination with partial pivoting; a pivot below
// 1e-10 means a flat neighbourhood and gives b = 0.
void solveOffset(const float_t H[3][3], const float_t g[3], float_t b[3]) {
  float_t A[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) A[i][j] = H[i][j];
    A[i][3] = -g[i];
  }
  for (int j = 0; j < 3; ++j) {
    int maxi = j;
    float_t maxabs = std::fabs(A[j][j]);
    for (int i = j + 1; i < 3; ++i) {
      if (std::fabs(A[i][j]) > maxabs) {
        maxabs = std::fabs(A[i][j]);
        maxi = i;
      }
    }
    if (!(maxabs >= 1e-10f)) {
      b[0] = b[1] = b[2] = 0;
      return;
    }
    if (maxi != j)
      for (int jj = 0; jj < 4; ++jj) std::swap(A[j][jj], A[maxi][jj]);
    const float_t pivot = A[j][j];
    for (int jj = j; jj < 4; ++jj) A[j][jj] /= pivot;
    for (int ii = j + 1; ii < 3; ++ii) {
      const float_t f = A[ii][j];
      for (int jj = j; jj < 4; ++jj) A[ii][jj] -= f * A[j][jj];
    }
  }
  b[2] = A[2][3];
  b[1] = A[1][3] - A[1][2] * b[2];
  b[0] = A[0][3] - A[0][1] * b[1] - A[0][2] * b[2];
}

}  // namespace

namespace Detail {

// One interior row of a DoG level: writes the columns x (1 to w - 2, in
// increasing order) of the samples that pass the threshold and beat all 26
// neighbours, strictly, in one direction, and returns their number. rows[0..8]
// are the rows y - 1, y, y + 1 of the levels below, at and above. Several
// columns are tested at once: the threshold first, then the eight neighbours
// in the level, then, while some column is still in the running, the
// eighteen in the levels below and above. The comparisons are the scalar
// test's, NaN included (it fails every comparison), so the candidates are the
// same.
#define TAVORIN_SCAN_ROW_BODY(VEC, LANES, SET1, LOADU, CMPGE, CMPLE, CMPGT, CMPLT, AND, OR, MOVEMASK) \
  const pixel_t* const c = rows[4];                                                                  \
  const VEC hi = SET1(threshold);                                                                    \
  const VEC lo = SET1(-threshold);                                                                   \
  int n = 0;                                                                                         \
  int x = 1;                                                                                         \
  for (; x + LANES <= w - 1; x += LANES) {                                                           \
    const VEC v = LOADU(c + x);                                                                      \
    VEC isMax = CMPGE(v, hi);                                                                        \
    VEC isMin = CMPLE(v, lo);                                                                        \
    if (MOVEMASK(OR(isMax, isMin)) == 0) continue;                                                   \
    for (int r = 3; r <= 5; ++r)                                                                     \
      for (int i = -1; i <= 1; ++i) {                                                                \
        if (r == 4 && i == 0) continue;                                                              \
        const VEC nb = LOADU(rows[r] + x + i);                                                       \
        isMax = AND(isMax, CMPGT(v, nb));                                                            \
        isMin = AND(isMin, CMPLT(v, nb));                                                            \
      }                                                                                              \
    if (MOVEMASK(OR(isMax, isMin)) == 0) continue;                                                   \
    for (int r = 0; r < 9; ++r) {                                                                    \
      if (r == 3) r = 6;                                                                             \
      for (int i = -1; i <= 1; ++i) {                                                                \
        const VEC nb = LOADU(rows[r] + x + i);                                                       \
        isMax = AND(isMax, CMPGT(v, nb));                                                            \
        isMin = AND(isMin, CMPLT(v, nb));                                                            \
      }                                                                                              \
    }                                                                                                \
    const int live = MOVEMASK(OR(isMax, isMin));                                                     \
    for (int l = 0; l < LANES; ++l)                                                                  \
      if (live & (1 << l)) columns[n++] = x + l;                                                     \
  }                                                                                                  \
  return n + scanTail(rows, x, w, threshold, columns + n);

namespace {

// The columns from x on that a full group of lanes does not cover, one by one.
int scanTail(const pixel_t* const* rows, int x, int w, float_t threshold, int* columns) {
  int n = 0;
  for (; x <= w - 2; ++x) {
    const float_t v = rows[4][x];
    bool isMax = v >= threshold;
    bool isMin = v <= -threshold;
    if (!isMax && !isMin) continue;
    for (int r = 0; r < 9; ++r)
      for (int i = -1; i <= 1; ++i) {
        if (r == 4 && i == 0) continue;
        const float_t nb = rows[r][x + i];
        if (!(v > nb)) isMax = false;
        if (!(v < nb)) isMin = false;
      }
    if (isMax || isMin) columns[n++] = x;
  }
  return n;
}

}  // namespace

int scanDogRowSse2(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
  TAVORIN_SCAN_ROW_BODY(__m128, 4, _mm_set1_ps, _mm_loadu_ps, _mm_cmpge_ps, _mm_cmple_ps, _mm_cmpgt_ps,
                        _mm_cmplt_ps, _mm_and_ps, _mm_or_ps, _mm_movemask_ps)
}

#define TAVORIN_CMPGE256(a, b) _mm256_cmp_ps(a, b, _CMP_GE_OQ)
#define TAVORIN_CMPLE256(a, b) _mm256_cmp_ps(a, b, _CMP_LE_OQ)
#define TAVORIN_CMPGT256(a, b) _mm256_cmp_ps(a, b, _CMP_GT_OQ)
#define TAVORIN_CMPLT256(a, b) _mm256_cmp_ps(a, b, _CMP_LT_OQ)

__attribute__((target("avx"))) int scanDogRowAvx(const pixel_t* const* rows, int w, float_t threshold,
                                                 int* columns) {
  TAVORIN_SCAN_ROW_BODY(__m256, 8, _mm256_set1_ps, _mm256_loadu_ps, TAVORIN_CMPGE256, TAVORIN_CMPLE256,
                        TAVORIN_CMPGT256, TAVORIN_CMPLT256, _mm256_and_ps, _mm256_or_ps, _mm256_movemask_ps)
}

#undef TAVORIN_CMPGE256
#undef TAVORIN_CMPLE256
#undef TAVORIN_CMPGT256
#undef TAVORIN_CMPLT256
#undef TAVORIN_SCAN_ROW_BODY

bool processorHasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

int scanDogRow(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
  static const bool avx = processorHasAvx();
  return avx ? scanDogRowAvx(rows, w, threshold, columns) : scanDogRowSse2(rows, w, threshold, columns);
}

}  // namespace Detail

void Sift::detectKeypoints(float_t threshold, float_t edgeThreshold) {
  keypoints.clear();
  const float_t candidateThreshold = 0.8f * threshold;
  const float_t edgeLimit = (edgeThreshold + 1) * (edgeThreshold + 1) / edgeThreshold;
  for (int o = omin; o < omin + O; ++o) {
    const int w = getOctaveWidth(o);
    const int h = getOctaveHeight(o);
    const long wh = static_cast<long>(w) * h;

    // Differences of Gaussians of this octave into temp, and the candidate
    // scan, row by row: a row is scanned as soon as the rows below and above
    // it exist in every level, while they are still in the cache. Rows go in
    // blocks (one per thread when several run); a row whose window reaches
    // into another block is scanned once all blocks are done. Candidates are
    // then appended level by level, row by row, column by column: the order
    // of the plain scan.
    tempIsGrad = false;
    const int scanLevels = std::max(0, smax - smin - 2);  // levels smin + 1 to smax - 2
    typedef std::vector<std::vector<std::pair<int, int>>> Found;  // per level, (row, column)
    auto scanRowOfAllLevels = [&](int y, Found& found, int* columns) {
      for (int s = smin + 1; s <= smax - 2; ++s) {
        const pixel_t* rows[9];
        for (int k = -1; k <= 1; ++k)
          for (int j = -1; j <= 1; ++j)
            rows[3 * (k + 1) + (j + 1)] = temp + (s + k - smin) * wh + static_cast<long>(y + j) * w;
        const int n = Detail::scanDogRow(rows, w, candidateThreshold, columns);
        std::vector<std::pair<int, int>>& list = found[s - smin - 1];
        for (int i = 0; i < n; ++i) list.emplace_back(y, columns[i]);
      }
    };
    std::mutex blockLock;
    std::vector<std::pair<int, Found>> blocks;  // first row, candidates
    std::vector<char> scanned(static_cast<size_t>(h), 0);
    Detail::forEachRowBlock(h, [&](int first, int end) {
      Found found(scanLevels);
      std::vector<int> columns(static_cast<size_t>(w));
      for (int y = first; y < end; ++y) {
        const long offset = static_cast<long>(y) * w;
        for (int s = smin; s <= smax - 1; ++s) {
          const pixel_t* __restrict a = getLevel(o, s + 1) + offset;
          const pixel_t* __restrict b = getLevel(o, s) + offset;
          pixel_t* __restrict d = temp + (s - smin) * wh + offset;
          for (int i = 0; i < w; ++i) d[i] = a[i] - b[i];
        }
        const int row = y - 1;  // its window ends at row y
        if (scanLevels > 0 && row >= first + 1 && row <= h - 2) {
          scanRowOfAllLevels(row, found, columns.data());
          scanned[row] = 1;
        }
      }
      std::lock_guard<std::mutex> hold(blockLock);
      blocks.emplace_back(first, std::move(found));
    });
    if (blocks.size() > 1 && scanLevels > 0) {
      Found rest(scanLevels);
      std::vector<int> columns(static_cast<size_t>(w));
      for (int y = 1; y <= h - 2; ++y)
        if (!scanned[y]) scanRowOfAllLevels(y, rest, columns.data());
      blocks.emplace_back(h, std::move(rest));
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const std::pair<int, Found>& p, const std::pair<int, Found>& q) { return p.first < q.first; });

    const size_t start = keypoints.size();
    for (int level = 0; level < scanLevels && !blocks.empty(); ++level) {
      std::vector<std::pair<int, int>> all;
      const std::vector<std::pair<int, int>>* list = &blocks.front().second[level];
      if (blocks.size() > 1) {
        for (const auto& block : blocks) all.insert(all.end(), block.second[level].begin(), block.second[level].end());
        std::sort(all.begin(), all.end());
        list = &all;
      }
      for (const std::pair<int, int>& c : *list) {
        Keypoint kp = Keypoint();
        kp.ix = c.second;
        kp.iy = c.first;
        kp.is = smin + 1 + level;
        keypoints.push_back(kp);
      }
    }

    // Refine in place; accepted keypoints are packed at the front of the range.
    const size_t end = keypoints.size();
    size_t next = start;
    const float_t period = std::ldexp(1.0f, o);
    for (size_t c = start; c < end; ++c) {
      int x = keypoints[c].ix;
      int y = keypoints[c].iy;
      const int s = keypoints[c].is;
      float_t v = 0, g[3] = {0, 0, 0}, H[3][3], b[3] = {0, 0, 0};
      for (int iter = 0;; ++iter) {
        const pixel_t* pt = temp + (s - smin) * wh + static_cast<long>(y) * w + x;
        auto at = [&](int dx, int dy, int ds) { return pt[dx + dy * w + ds * wh]; };
        v = at(0, 0, 0);
        g[0] = 0.5f * (at(1, 0, 0) - at(-1, 0, 0));
        g[1] = 0.5f * (at(0, 1, 0) - at(0, -1, 0));
        g[2] = 0.5f * (at(0, 0, 1) - at(0, 0, -1));
        const float_t Dxx = at(1, 0, 0) + at(-1, 0, 0) - 2.0f * v;
        const float_t Dyy = at(0, 1, 0) + at(0, -1, 0) - 2.0f * v;
        const float_t Dss = at(0, 0, 1) + at(0, 0, -1) - 2.0f * v;
        const float_t Dxy = 0.25f * (at(1, 1, 0) + at(-1, -1, 0) - at(-1, 1, 0) - at(1, -1, 0));
        const float_t Dxs = 0.25f * (at(1, 0, 1) + at(-1, 0, -1) - at(-1, 0, 1) - at(1, 0, -1));
        const float_t Dys = 0.25f * (at(0, 1, 1) + at(0, -1, -1) - at(0, -1, 1) - at(0, 1, -1));
        H[0][0] = Dxx; H[0][1] = Dxy; H[0][2] = Dxs;
        H[1][0] = Dxy; H[1][1] = Dyy; H[1][2] = Dys;
        H[2][0] = Dxs; H[2][1] = Dys; H[2][2] = Dss;
        solveOffset(H, g, b);

        int dx = 0, dy = 0;
        if (b[0] > 0.6f && x < w - 2) dx = 1;
        else if (b[0] < -0.6f && x > 1) dx = -1;
        if (b[1] > 0.6f && y < h - 2) dy = 1;
        else if (b[1] < -0.6f && y > 1) dy = -1;
        if (dx == 0 && dy == 0) break;
        if (iter == 4) break;  // fifth evaluation: stop where we are
        x += dx;
        y += dy;
      }

      const float_t val = v + 0.5f * (g[0] * b[0] + g[1] * b[1] + g[2] * b[2]);
      const float_t Dxx = H[0][0], Dyy = H[1][1], Dxy = H[0][1];
      const float_t score = (Dxx + Dyy) * (Dxx + Dyy) / (Dxx * Dyy - Dxy * Dxy);
      const float_t xn = x + b[0];
      const float_t yn = y + b[1];
      const float_t sn = s + b[2];
      if (std::fabs(val) > threshold && score < edgeLimit && score >= 0 &&
          std::fabs(b[0]) < 1.5f && std::fabs(b[1]) < 1.5f && std::fabs(b[2]) < 1.5f &&
          xn >= 0 && xn <= w - 1 && yn >= 0 && yn <= h - 1 && sn >= smin && sn <= smax) {
        Keypoint& kp = keypoints[next++];
        kp.o = o;
        kp.ix = x;
        kp.iy = y;
        kp.is = s;
        kp.x = xn * period;
        kp.y = yn * period;
        kp.s = sn;
        kp.sigma = sigma0 * std::pow(2.0f, static_cast<float_t>(o) + kp.s / static_cast<float_t>(S));
      }
    }
    keypoints.resize(next);
  }
}

Sift::Keypoint Sift::getKeypoint(float_t x, float_t y, float_t sigma) const {
  const float_t t = std::log2(sigma / sigma0);
  const float_t of = std::floor(t - (smin + 0.5f) / static_cast<float_t>(S));
  const int omax = O >= 1 ? omin + O - 1 : omin;
  int o;
  if (!(of >= omin)) o = omin;  // also a NaN or -inf from a non-positive sigma
  else if (of > omax) o = omax;
  else o = static_cast<int>(of);
  const float_t s = S * (t - o);
  const float_t period = std::ldexp(1.0f, o);

  Keypoint kp;
  kp.o = o;
  kp.ix = truncToInt(x / period + 0.5f);
  kp.iy = truncToInt(y / period + 0.5f);
  int is = truncToInt(s + 0.5f);
  if (is < smin + 1) is = smin + 1;
  if (is > smax - 2) is = smax - 2;
  kp.is = is;
  kp.x = x;
  kp.y = y;
  kp.s = s;
  kp.sigma = sigma;
  return kp;
}

// ---------------------------------------------------------------------------
// Orientations and descriptors

bool Sift::isUsable(const Keypoint& keypoint) const {
  if (O < 1 || keypoint.o < omin || keypoint.o >= omin + O) return false;
  if (!std::isfinite(keypoint.x) || !std::isfinite(keypoint.y)) return false;
  if (!(keypoint.sigma > 0) || !std::isfinite(keypoint.sigma)) return false;
  const float_t period = std::ldexp(1.0f, keypoint.o);
  const int xi = truncToInt(keypoint.x / period + 0.5f);
  const int yi = truncToInt(keypoint.y / period + 0.5f);
  const int si = keypoint.is;
  return 0 <= xi && xi < getOctaveWidth(keypoint.o) && 0 <= yi && yi < getOctaveHeight(keypoint.o) &&
         smin < si && si < smax - 1;
}

namespace {
// Tiles of the gradient cache: rows and columns of interior samples.
const int gradTileRows = 8;
const int gradTileColumns = 32;

// Gradients of rows [yFirst, yEnd) and columns [xFirst, xEnd) of level L
// (w samples wide) into G; gx and gy hold xEnd - xFirst samples each. Each
// sample's value depends on the level alone, never on the part computed.
void gradientBlock(pixel_t* G, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst, int xEnd,
                   float_t* gx, float_t* gy) {
  const int n = xEnd - xFirst;
  if (n <= 0) return;
  for (int y = yFirst; y < yEnd; ++y) {
    const pixel_t* row = L + static_cast<long>(y) * w + xFirst;
    for (int k = 0; k < n; ++k) {
      gx[k] = 0.5f * (row[k + 1] - row[k - 1]);
      gy[k] = 0.5f * (row[k + w] - row[k - w]);
    }
    Detail::gradientSamples(G + 2 * (static_cast<long>(y) * w + xFirst), gx, gy, n);
  }
}
}  // namespace

void Sift::prepareGrad(int o) {
  if (tempIsGrad && tempOctave == o && gradComplete) return;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const long wh = static_cast<long>(w) * h;
  // Each row's differences first, then modulus and angle of the whole row at
  // once (see gradientSamples: the same bits as the scalar expressions). The
  // rows of all levels go in one split, so threads start once per octave.
  Detail::forEachRowBlock(h - 2, [&](int first, int end) {
    const int n = std::max(w - 2, 0);
    std::vector<float_t> differences(2 * static_cast<size_t>(n));
    float_t* gx = differences.data();
    float_t* gy = gx + n;
    for (int s = smin + 1; s <= smax - 2; ++s)
      gradientBlock(temp + 2 * (s - smin - 1) * wh, getLevel(o, s), w, 1 + first, 1 + end, 1, 1 + n, gx, gy);
  });
  tempIsGrad = true;
  tempOctave = o;
  gradComplete = true;
}

void Sift::prepareGradWindow(int o, int s, int yFirst, int yLast, int xFirst, int xLast) {
  if (tempIsGrad && tempOctave == o && gradComplete) return;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const int tilesDown = (std::max(h - 2, 0) + gradTileRows - 1) / gradTileRows;
  const int tilesAcross = (std::max(w - 2, 0) + gradTileColumns - 1) / gradTileColumns;
  const size_t perLevel = static_cast<size_t>(tilesDown) * tilesAcross;
  if (!(tempIsGrad && tempOctave == o)) {
    gradTiles.assign(perLevel * (smax - smin - 2), 0);
    tempIsGrad = true;
    tempOctave = o;
    gradComplete = false;
  }
  assert(smin < s && s < smax - 1);
  yFirst = std::max(yFirst, 1);
  yLast = std::min(yLast, h - 2);
  xFirst = std::max(xFirst, 1);
  xLast = std::min(xLast, w - 2);
  if (yFirst > yLast || xFirst > xLast) return;
  unsigned char* done = gradTiles.data() + perLevel * (s - smin - 1);
  pixel_t* G = temp + 2 * (s - smin - 1) * static_cast<long>(w) * h;
  const pixel_t* L = getLevel(o, s);
  float_t gx[gradTileColumns], gy[gradTileColumns];
  for (int ty = (yFirst - 1) / gradTileRows; ty <= (yLast - 1) / gradTileRows; ++ty)
    for (int tx = (xFirst - 1) / gradTileColumns; tx <= (xLast - 1) / gradTileColumns; ++tx) {
      unsigned char& tile = done[static_cast<size_t>(ty) * tilesAcross + tx];
      if (tile) continue;
      const int y0 = 1 + ty * gradTileRows, x0 = 1 + tx * gradTileColumns;
      gradientBlock(G, L, w, y0, std::min(y0 + gradTileRows, h - 1), x0, std::min(x0 + gradTileColumns, w - 1),
                    gx, gy);
      tile = 1;
    }
}

namespace {
// A keypoint's place in its octave's sampling grid, shared by the
// orientation and descriptor windows.
struct OctavePosition {
  int o;
  float_t period;  // input pixels per octave sample
  float_t xk, yk;  // position in octave samples
  int xi, yi, si;  // nearest sample and level
  int w, h;
  long wh;
  OctavePosition(const Sift& sift, const Sift::Keypoint& k)
      : o(k.o), period(std::ldexp(1.0f, k.o)), xk(k.x / period), yk(k.y / period),
        xi(truncToInt(xk + 0.5f)), yi(truncToInt(yk + 0.5f)), si(k.is),
        w(sift.getOctaveWidth(k.o)), h(sift.getOctaveHeight(k.o)), wh(static_cast<long>(w) * h) {}
};
}  // namespace

namespace {

// The window loops below run in stages: each row's per-sample values are
// computed in lanes and gathered in window order (the descriptor keeps only
// the samples that reach a bin), their weights, angles and bin fractions are
// computed in lanes again, and only the additions into the histogram run one
// sample after the other, in window order, so every bin sums the same terms
// in the same order as a plain per-sample loop.
const int rowSegment = 128;  // samples of a row handled per stage
const int batchSize = 256;   // packed samples per batch (>= rowSegment)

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
void prefetchWindow(const pixel_t* G, int w, int yFirst, int yLast, int xFirst, int xLast) {
  if (xFirst > xLast) return;
  for (int y = yFirst; y <= yLast; ++y) {
    const pixel_t* first = G + 2 * (static_cast<long>(y) * w + xFirst);
    const long floats = 2L * (xLast - xFirst) + 2;
    // One request per cache line of 64 bytes, the last sample's included.
    for (long i = 0; i < floats; i += 16) __builtin_prefetch(first + i);
    __builtin_prefetch(first + floats - 1);
  }
}

// Orientation batches hold a window of the usual sizes (up to 29 x 29) in
// two parts.
const int orientationBatchSize = 512;

// Orientation histogram: 36 bins and eight that take samples without a bin.
const int orientationBins = 36;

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
__attribute__((target_clones("avx2", "default"))) void orientationRow(OrientationBatch& b, const pixel_t* g,
                                                                      int len, int first, float_t xk,
                                                                      float_t dy, float_t below, float_t den) {
  float* __restrict arg = b.arg + b.n;
  float* __restrict m = b.m + b.n;
  float* __restrict a = b.a + b.n;
  int* __restrict in = b.in + b.n;
  for (int i = 0; i < len; ++i) {
    const float_t dx = (first + i) - xk;
    const float_t r2 = dx * dx + dy * dy;
    in[i] = !(r2 > below);
    arg[i] = r2 / den;
    m[i] = g[2 * i];
    a[i] = g[2 * i + 1];
  }
  b.n += len;
}

__attribute__((target_clones("avx2", "default"))) void flushOrientations(OrientationBatch& b, float_t* hist) {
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
    b.bin[j] = valid ? bin : orientationBins + (j & 7);
    b.arg[j] = b.m[j] * b.weight[j];
  }
  for (int j = 0; j < n; ++j) hist[b.bin[j]] += b.arg[j];
  b.n = 0;
}

// Bin coordinates of the samples xs = first + i (i < len) of a descriptor
// window's row, and whether they reach a bin.
__attribute__((target_clones("avx2", "default"))) void descriptorRow(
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
__attribute__((target_clones("avx2", "default"))) void flushDescriptor(DescriptorBatch& b, float_t* pad,
                                                                       float_t angle) {
  const int n = b.n;
  for (int j = 0; j < n; ++j) b.win[j] = (b.nx[j] * b.nx[j] + b.ny[j] * b.ny[j]) / 8;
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

int Sift::computeKeypointOrientations(float_t* angles, Keypoint keypoint) {
  if (!isUsable(keypoint)) {
    std::cerr << "!" << std::endl;
    return 0;
  }
  const OctavePosition p(*this, keypoint);
  const int o = p.o, xi = p.xi, yi = p.yi, si = p.si, w = p.w, h = p.h;
  const float_t period = p.period, xk = p.xk, yk = p.yk;
  const long wh = p.wh;

  const float_t sigmaw = 1.5f * keypoint.sigma / period;
  const int W = windowHalfWidth(std::floor(3.0f * sigmaw), w, h);

  const int nbins = orientationBins;
  float_t hist[nbins + 8];
  for (int i = 0; i < nbins + 8; ++i) hist[i] = 0;

  const pixel_t* G = temp + 2 * (si - smin - 1) * wh;
  const double windowLimit = static_cast<double>(W) * W + 0.5;
  // The largest float below the limit: r2 < limit exactly when r2 <= below.
  float_t below = static_cast<float_t>(windowLimit);
  if (static_cast<double>(below) >= windowLimit) below = std::nextafter(below, -INFINITY);
  const float_t den = 2 * sigmaw * sigmaw;
  OrientationBatch b;
  b.n = 0;
  const int xsFirst = std::max(-W, 1 - xi), xsLast = std::min(W, w - 2 - xi);
  const int ysFirst = std::max(-W, 1 - yi), ysLast = std::min(W, h - 2 - yi);
  prepareGradWindow(o, si, yi + ysFirst, yi + ysLast, xi + xsFirst, xi + xsLast);
  prefetchWindow(G, w, yi + ysFirst, yi + ysLast, xi + xsFirst, xi + xsLast);
  for (int ys = ysFirst; ys <= ysLast; ++ys) {
    const float_t dy = (yi + ys) - yk;
    const pixel_t* row = G + 2 * static_cast<long>(yi + ys) * w;
    for (int x0 = xsFirst; x0 <= xsLast; x0 += rowSegment) {
      const int len = std::min(rowSegment, xsLast - x0 + 1);
      if (b.n + len > orientationBatchSize) flushOrientations(b, hist);
      orientationRow(b, row + 2 * (xi + x0), len, xi + x0, xk, dy, below, den);
    }
  }
  flushOrientations(b, hist);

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
    const float_t h0 = hist[i];
    const float_t hm = hist[(i + nbins - 1) % nbins];
    const float_t hp = hist[(i + 1) % nbins];
    if (h0 > 0.8f * maxh && h0 > hm && h0 > hp) {
      const float_t di = -0.5f * (hp - hm) / (hp + hm - 2 * h0);
      angles[n++] = twoPi * (i + di + 0.5f) / nbins;
      if (n == 4) break;
    }
  }
  return n;
}

void Sift::computeKeypointDescriptor(float_t* descr, Keypoint keypoint, float_t angle) {
  if (!isUsable(keypoint)) return;
  const OctavePosition p(*this, keypoint);
  const int o = p.o, xi = p.xi, yi = p.yi, si = p.si, w = p.w, h = p.h;
  const float_t period = p.period, xk = p.xk, yk = p.yk;
  const long wh = p.wh;

  const float_t SBP = magnif * keypoint.sigma / period;
  const int W = windowHalfWidth(std::floor(static_cast<float_t>(M_SQRT2) * SBP * 5.0f / 2.0f + 0.5f), w, h);
  const float_t ct = std::cos(angle);
  const float_t st = std::sin(angle);
  const float_t nst = -st;

  float_t pad[paddedDescriptorSize];
  for (int i = 0; i < paddedDescriptorSize; ++i) pad[i] = 0;

  const pixel_t* G = temp + 2 * (si - smin - 1) * wh;
  DescriptorBatch b;
  b.n = 0;
  const int dxFirst = std::max(-W, 1 - xi), dxLast = std::min(W, w - 2 - xi);
  const int dyFirst = std::max(-W, 1 - yi), dyLast = std::min(W, h - 2 - yi);
  prepareGradWindow(o, si, yi + dyFirst, yi + dyLast, xi + dxFirst, xi + dxLast);
  prefetchWindow(G, w, yi + dyFirst, yi + dyLast, xi + dxFirst, xi + dxLast);
  for (int dyi = dyFirst; dyi <= dyLast; ++dyi) {
    const float_t dy = (yi + dyi) - yk;
    const float_t sdy = st * dy;
    const float_t cdy = ct * dy;
    const pixel_t* row = G + 2 * static_cast<long>(yi + dyi) * w;
    for (int x0 = dxFirst; x0 <= dxLast; x0 += rowSegment) {
      const int len = std::min(rowSegment, dxLast - x0 + 1);
      if (b.n + len > batchSize) flushDescriptor(b, pad, angle);
      // Only samples whose spatial bin index floor(n - 1/2) lies in [-3, 1]
      // on both axes reach a bin; the others (the square window's corners,
      // and anything not finite) are dropped before any further work.
      float_t nxs[rowSegment], nys[rowSegment];
      int keep[rowSegment];
      descriptorRow(nxs, nys, keep, len, xi + x0, xk, ct, nst, sdy, cdy, SBP);
      const pixel_t* g = row + 2 * (xi + x0);
      int first, end;
      if (keptRun(keep, len, first, end)) {
        const int n = b.n - first;
        for (int i = first; i < end; ++i) {
          b.nx[n + i] = nxs[i];
          b.ny[n + i] = nys[i];
          b.m[n + i] = g[2 * i];
          b.t[n + i] = g[2 * i + 1];
        }
        b.n += end - first;
      } else {
        int n = b.n;
        for (int i = 0; i < len; ++i) {
          b.nx[n] = nxs[i];
          b.ny[n] = nys[i];
          b.m[n] = g[2 * i];
          b.t[n] = g[2 * i + 1];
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

  if (normalizeDescriptor) {
    Detail::normalize_histogram(descr, descr + 128);
    // A choice rather than a conditional store: it runs in lanes, where the
    // branch was mispredicted on every few values.
    for (int i = 0; i < 128; ++i) descr[i] = descr[i] > 0.2f ? 0.2f : descr[i];
    Detail::normalize_histogram(descr, descr + 128);
  }
}

}  // namespace SiftEngine
