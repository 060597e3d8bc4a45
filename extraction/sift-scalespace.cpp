// The engine's scale space: its buffers, the resampling of the input and
// between octaves, the Gaussian smoothing and the access to levels.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>

#include "extraction/sift-buffers.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"

namespace SiftEngine {

namespace Detail {

void copyAndUpsampleRows(pixel_t* dst, const pixel_t* src, int width, int height) {
  if (width < 1) return;
  const long h = height;
  // Several rows at a time, so each output column gets a whole cache line of
  // samples per visit instead of one.
  const int block = Settings::upsampleRowBlock;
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

void upsampleDouble(pixel_t* dst, const pixel_t* src, int width, int height, ThreadPool* pool) {
  if (width < 1 || height < 1) return;
  const long w2 = 2L * width;
  // Row 2y is row y doubled; row 2y + 1 the mean of rows y and y + 1 doubled
  // (the doubling of the columns), the last two the last row doubled: the
  // values copyAndUpsampleRows gives in its two passes.
  const auto doubled = [&](pixel_t* __restrict out, const pixel_t* __restrict row) {
    for (int x = 0; x < width - 1; ++x) {
      out[2 * x] = row[x];
      out[2 * x + 1] = (row[x] + row[x + 1]) / 2.0f;
    }
    out[w2 - 2] = out[w2 - 1] = row[width - 1];
  };
  forEachRowBlock(pool, height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      pixel_t* even = dst + 2L * y * w2;
      pixel_t* odd = even + w2;
      doubled(even, src + static_cast<long>(y) * width);
      if (y + 1 < height) {
        // The next row doubled (another block may be writing its own copy).
        doubled(odd, src + static_cast<long>(y + 1) * width);
        for (long x = 0; x < w2; ++x) odd[x] = (even[x] + odd[x]) / 2.0f;
      } else {
        std::copy(even, even + w2, odd);
      }
    }
  }, Settings::minRowsPerThread, Settings::blocksPerThread);
}

void copyAndDownsample(pixel_t* dst, const pixel_t* src, int width, int height, int d) {
  downsample(dst, src, width, height, d, nullptr);
}

void downsample(pixel_t* dst, const pixel_t* src, int width, int height, int d, ThreadPool* pool) {
  assert(d >= 1);
  const int w = width / d;
  const int h = height / d;
  forEachRowBlock(pool, h, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const pixel_t* r = src + static_cast<long>(d) * y * width;
      pixel_t* out = dst + static_cast<long>(y) * w;
      for (int x = 0; x < w; ++x) out[x] = r[static_cast<long>(d) * x];
    }
  }, Settings::minRowsPerThread, Settings::blocksPerThread);
}

void copy(pixel_t* dst, const pixel_t* src, int width, int height) {
  const long n = static_cast<long>(width) * height;
  for (long i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace Detail

namespace {

// Size of an octave o levels away from the input (negative o upsamples); 0 once
// it has shrunk to nothing, INT_MAX+1 marks a size that does not fit an int.
int64_t shiftedSize(int size, int o) {
  if (o >= 0) return o >= 31 ? 0 : (size >> o);
  if (o <= -31) return int64_t(INT_MAX) + 1;
  return static_cast<int64_t>(size) << (-o);
}

// a * b, or std::bad_alloc when the product of the non-negative factors
// leaves the 64-bit range.
int64_t checkedProduct(int64_t a, int64_t b) {
  if (a < 0 || b < 0 || (a != 0 && b > INT64_MAX / a)) throw std::bad_alloc();
  return a * b;
}

}  // namespace

Sift::Sift(const pixel_t* im, int width, int height, float_t sigman, float_t sigma0, int O, int S,
           int omin, int smin, int smax)
    : Sift(sigman, sigma0, O, S, omin, smin, smax) {
  try {
    process(im, width, height);
  } catch (...) {
    freeBuffers();
    throw;
  }
}

Sift::Sift(float_t sigman, float_t sigma0, int O, int S, int omin, int smin, int smax)
    : sigman(sigman), sigma0(sigma0), O(O), S(S), omin(omin), smin(smin), smax(smax), width(0),
      height(0), magnif(Settings::engineMagnif), normalizeDescriptor(true), temp(nullptr), tempReserved(0),
      tempIsGrad(false), tempOctave(0), gradComplete(false), gradAllLevels(false), octaves(nullptr), filter(nullptr),
      filterReserved(0), octavesRequested(O), bufferWidth(-1), bufferHeight(-1), bufferOctaves(0),
      kernels(Detail::defaultKernels()), threads(nullptr), buffers(nullptr), walking(false), tempLevel(0) {
  assert(S >= 1);
  assert(smin <= 0 && smax >= S);
}

Sift::~Sift() { freeBuffers(); }

void Sift::setExactArithmetic(bool exact) { kernels = exact ? &Detail::exactKernels : Detail::fastKernels(); }

bool Sift::exactArithmetic() const { return kernels == &Detail::exactKernels; }

Detail::ThreadPool* Sift::threadPool() const { return threads ? threads : Detail::threadDefaultPool(); }

Detail::BufferPool* Sift::bufferPool() const { return buffers ? buffers : Detail::threadBufferPool(); }

void Sift::freeBuffers() {
  delete[] filter;
  filter = nullptr;
  filterReserved = 0;
  if (octaves) {
    const int64_t levels = static_cast<int64_t>(smax) - smin + 1;
    const int64_t w0 = bufferWidth, h0 = bufferHeight;
    // The buffers and their sizes in samples: the walking buffer (its levels
    // and the smoothing intermediate), or the scratch and every octave.
    std::vector<std::pair<pixel_t*, int64_t>> set;
    int64_t bytes = 0;
    try {
      if (walking) {
        if (bufferOctaves > 0) set.emplace_back(octaves[0], w0 * h0 * walk_.slots);
      } else {
        if (temp) set.emplace_back(temp, tempReserved);
        for (int i = 0; i < bufferOctaves; ++i)
          if (octaves[i]) set.emplace_back(octaves[i], (w0 >> i) * (h0 >> i) * levels);
      }
    } catch (...) {
      set.clear();  // no room for the list: nothing is kept, the loop below frees all
    }
    for (const auto& b : set) bytes += b.second * static_cast<int64_t>(sizeof(pixel_t));
    Detail::BufferPool* pool = bufferPool();
    // A set larger than the pool keeps would only be kept in part.
    const bool keep = pool && !set.empty() && bytes <= pool->limit();
    if (keep) {
      for (const auto& b : set) pool->give(b.first, b.second);
    } else if (walking) {
      if (bufferOctaves > 0) delete[] octaves[0];
    } else {
      delete[] temp;
      for (int i = 0; i < bufferOctaves; ++i) delete[] octaves[i];
    }
    delete[] octaves;
    octaves = nullptr;
    temp = nullptr;
  }
  bufferOctaves = 0;
  delete[] temp;
  temp = nullptr;
  tempReserved = 0;
  bufferWidth = bufferHeight = -1;
  tempIsGrad = false;
  gradTiles.clear();
  walk_ = Walk();
}

namespace {

pixel_t* takeSamples(Detail::BufferPool* pool, int64_t n) {
  return pool ? pool->take(n) : Detail::newSamples(n);
}

}  // namespace

void Sift::prepareBuffers() {
  const int64_t w0 = shiftedSize(width, omin);
  const int64_t h0 = shiftedSize(height, omin);
  if (w0 > INT_MAX || h0 > INT_MAX) throw std::bad_alloc();
  const int64_t levels = static_cast<int64_t>(smax) - smin + 1;
  const int64_t gradLevels = std::max<int64_t>(0, static_cast<int64_t>(smax) - smin - 2);
  const int64_t plane = checkedProduct(w0, h0);
  // Walking: a few planes, for the levels in use, the base level before its
  // blur and one level's gradients. Otherwise the scratch holds the base
  // level before its blur, then the gradient cache of one level (prepareGrad
  // makes room for all), and each octave has its own buffer.
  const int64_t n = checkedProduct(plane, walking ? walkSlots() : (gradLevels > 0 ? 2 : 1));
  checkedProduct(plane, levels);

  // The octave buffers depend on the first octave's shape, not only on the
  // scratch size, so both must match before anything is reused.
  if (!walking && temp && tempReserved >= n && bufferWidth == w0 && bufferHeight == h0 && bufferOctaves == O)
    return;
  freeBuffers();

  octaves = new pixel_t*[std::max(O, 1)]();
  bufferWidth = static_cast<int>(w0);
  bufferHeight = static_cast<int>(h0);
  tempIsGrad = false;
  tempOctave = 0;
  Detail::BufferPool* pool = bufferPool();
  if (walking) {
    if (O < 1) return;
    pixel_t* buffer = takeSamples(pool, n);
    octaves[0] = buffer;
    bufferOctaves = 1;
    walk_.buffer = buffer;
    walk_.slots = walkSlots();
    return;
  }
  temp = takeSamples(pool, n);
  tempReserved = n;
  for (int i = 0; i < O; ++i) {
    octaves[i] = takeSamples(pool, ((w0 >> i) * (h0 >> i)) * levels);
    bufferOctaves = i + 1;
  }
}

pixel_t* Sift::scratch(int o) {
  if (!walking) return temp;
  assert(walk_.tempSlot >= 0);
  return slotPlane(o, walk_.tempSlot);
}

int Sift::walkSlots() const {
  // The most planes in use at once: while level s + 3 is made, levels s to
  // s + 2 and the intermediate; while level s is described, levels s to s + 2
  // and its two gradient planes. Level sbest is kept for the next octave
  // even when no scan needs it any more.
  const int sbest = std::min(smin + S, smax);
  return 5 + (sbest < smax - 2 ? 1 : 0);
}

pixel_t* Sift::slotPlane(int o, int slot) {
  assert(slot >= 0 && slot < walk_.slots);
  return walk_.buffer + walk_.region + static_cast<long>(slot) * getOctaveWidth(o) * getOctaveHeight(o);
}

void Sift::walkStart(int o, long region) {
  (void)o;
  walk_.region = region;
  walk_.levelSlot.assign(static_cast<size_t>(smax - smin + 1), -1);
  walk_.used.assign(static_cast<size_t>(walk_.slots), 0);
  walk_.tempSlot = -1;
  walk_.gradSlot[0] = walk_.gradSlot[1] = -1;
}

int Sift::takeSlot() {
  for (int k = 0; k < walk_.slots; ++k)
    if (!walk_.used[static_cast<size_t>(k)]) {
      walk_.used[static_cast<size_t>(k)] = 1;
      return k;
    }
  assert(!"no free plane: the walk holds more than walkSlots planes");
  return -1;
}

void Sift::releaseSlot(int& slot) {
  if (slot >= 0) walk_.used[static_cast<size_t>(slot)] = 0;
  slot = -1;
}

void Sift::process(const pixel_t* im, int width, int height) {
  try {
    beginOctaves(im, width, height);
    for (int o = omin; o < omin + O; ++o) {
      buildOctave(o);
      if (o < omin + O - 1) startNextOctave(o);
    }
  } catch (...) {
    freeBuffers();
    throw;
  }
}

void Sift::beginOctaves(const pixel_t* im, int width, int height) {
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
  // Smoothing overwrites the scratch, so gradients of an earlier image are gone.
  tempIsGrad = false;
  if (O == 0) return;
  if (walking) {
    walkStart(omin, 0);
    walk_.levelSlot[0] = takeSlot();
    walk_.tempSlot = takeSlot();
  }

  const float_t k = std::pow(2.0f, 1.0f / S);
  const int w0 = getOctaveWidth(omin);
  const int h0 = getOctaveHeight(omin);
  pixel_t* base = getLevel(omin, smin);
  pixel_t* tmp = scratch(omin);

  // The base level before its blur: the image doubled -omin times (the last
  // doubling into the scratch, so the blur need not work in place), the
  // image itself, or every 2^omin-th sample of it.
  const pixel_t* start = im;
  if (omin < 0) {
    const int doublings = -omin;
    int w = width, h = height;
    for (int i = 0; i < doublings; ++i) {
      pixel_t* to = (doublings - 1 - i) % 2 == 0 ? tmp : base;
      upsampleDouble(to, start, w, h, threadPool());
      start = to;
      w *= 2;
      h *= 2;
    }
  } else if (omin > 0) {
    downsample(tmp, im, width, height, 1 << omin, threadPool());
    start = tmp;
  }

  const float_t sa = sigma0 * std::pow(k, static_cast<float_t>(smin));
  const float_t sb = sigman / std::pow(2.0f, static_cast<float_t>(omin));
  if (sa > sb) smooth(base, tmp, start, w0, h0, std::sqrt(sa * sa - sb * sb));
  else copy(base, start, w0, h0);
  if (walking) releaseSlot(walk_.tempSlot);
}

void Sift::buildOctave(int o) {
  assert(!walking);
  const float_t k = std::pow(2.0f, 1.0f / S);
  const float_t dsigma0 = sigma0 * std::sqrt(1.0f - 1.0f / (k * k));
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  pixel_t* tmp = scratch(o);
  // The scratch (and with walking level smax) is written: no gradients are left.
  tempIsGrad = false;
  if (o > omin) {
    // The level taken from the octave below carries the blur of its level
    // sbest; the rest up to level smin's own blur is added here.
    const int sbest = std::min(smin + S, smax);
    const float_t sa = sigma0 * std::pow(k, static_cast<float_t>(smin));
    const float_t sb = sigma0 * std::pow(k, static_cast<float_t>(sbest - S));
    if (sa > sb) {
      pixel_t* level = getLevel(o, smin);
      smooth(level, tmp, level, w, h, std::sqrt(sa * sa - sb * sb));
    }
  }
  for (int s = smin + 1; s <= smax; ++s) {
    const float_t sd = dsigma0 * std::pow(k, static_cast<float_t>(s));
    smooth(getLevel(o, s), tmp, getLevel(o, s - 1), w, h, sd);
  }
}

void Sift::startNextOctave(int o) {
  assert(!walking);
  const int sbest = std::min(smin + S, smax);
  Detail::downsample(getLevel(o + 1, smin), getLevel(o, sbest), getOctaveWidth(o), getOctaveHeight(o), 2,
                     threadPool());
}

void Sift::walkBuildLevel(int o, int s) {
  const float_t k = std::pow(2.0f, 1.0f / S);
  const float_t dsigma0 = sigma0 * std::sqrt(1.0f - 1.0f / (k * k));
  const float_t sd = dsigma0 * std::pow(k, static_cast<float_t>(s));
  walk_.levelSlot[static_cast<size_t>(s - smin)] = takeSlot();
  walk_.tempSlot = takeSlot();
  smooth(getLevel(o, s), scratch(o), getLevel(o, s - 1), getOctaveWidth(o), getOctaveHeight(o), sd);
  releaseSlot(walk_.tempSlot);
}

void Sift::walkOctave(int o, float_t threshold, float_t edgeThreshold, const std::function<void(int)>& built,
                      const std::function<void(size_t, size_t)>& detected) {
  assert(walking);
  const int w = getOctaveWidth(o), h = getOctaveHeight(o);
  const int sbest = std::min(smin + S, smax);
  tempIsGrad = false;
  if (o > omin) {
    // The level taken from the octave below carries the blur of its level
    // sbest; the rest up to level smin's own blur is added here.
    const float_t k = std::pow(2.0f, 1.0f / S);
    const float_t sa = sigma0 * std::pow(k, static_cast<float_t>(smin));
    const float_t sb = sigma0 * std::pow(k, static_cast<float_t>(sbest - S));
    if (sa > sb) {
      walk_.tempSlot = takeSlot();
      pixel_t* level = getLevel(o, smin);
      smooth(level, scratch(o), level, w, h, std::sqrt(sa * sa - sb * sb));
      releaseSlot(walk_.tempSlot);
    }
  }
  built(smin);
  auto release = [&](int s) {
    if (s != sbest) releaseSlot(walk_.levelSlot[static_cast<size_t>(s - smin)]);
  };
  int next = smin + 1;  // the next level to make
  for (int s = smin + 1; s <= smax - 2; ++s) {
    // Scan level s reads levels s - 1 to s + 2.
    for (; next <= s + 2; ++next) {
      walkBuildLevel(o, next);
      built(next);
    }
    const size_t first = keypoints.size();
    detectLevels(o, s, s, threshold, edgeThreshold);
    // No later scan reads level s - 1, and its keypoints are described.
    release(s - 1);
    walk_.gradSlot[0] = takeSlot();
    walk_.gradSlot[1] = takeSlot();
    tempIsGrad = false;
    detected(first, keypoints.size());
    tempIsGrad = false;
    releaseSlot(walk_.gradSlot[0]);
    releaseSlot(walk_.gradSlot[1]);
  }
  // Levels no scan reads (there are none with the driver's parameters).
  for (; next <= smax; ++next) {
    walkBuildLevel(o, next);
    built(next);
    release(next - 1);
  }
  if (o + 1 >= omin + O) return;

  // The next octave's planes, out of the way of level sbest while it is read.
  const long wh = static_cast<long>(w) * h;
  const long whNext = static_cast<long>(getOctaveWidth(o + 1)) * getOctaveHeight(o + 1);
  const long size = static_cast<long>(walk_.slots) * whNext;
  const long bestStart = walk_.region + walk_.levelSlot[static_cast<size_t>(sbest - smin)] * wh;
  const long bufferSize = static_cast<long>(walk_.slots) * bufferWidth * bufferHeight;
  const long region = size <= bestStart ? 0 : bufferSize - size;
  assert(region == 0 || region >= bestStart + wh);
  Detail::downsample(walk_.buffer + region, getLevel(o, sbest), w, h, 2, threadPool());
  walkStart(o + 1, region);
  walk_.levelSlot[0] = takeSlot();  // slot 0: where the level was just written
}

void Sift::smooth(pixel_t* dst, pixel_t* temp, const pixel_t* src, int width, int height, float_t s) {
  const int W = static_cast<int>(std::ceil(Settings::kernelHalfWidthSigmas * s));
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

  if (width < 1 || height < 1) return;
  // In place, the blocks would read rows that other blocks are writing.
  if (dst == src) {
    std::copy(src, src + static_cast<long>(width) * height, temp);
    src = temp;
  }
  const Detail::SmoothRows rows = kernels->smoothRows;
  Detail::forEachRowBlock(
      threadPool(), height, [&](int first, int end) { rows(dst, src, width, height, filter, W, first, end); },
      std::max(Settings::minRowsPerThread, Settings::smoothBlockHalfWidths * W), Settings::blocksPerThread);
}

pixel_t* Sift::getLevel(int o, int s) {
  assert(omin <= o && o < omin + O);
  assert(smin <= s && s <= smax);
  if (walking) return slotPlane(o, walk_.levelSlot[static_cast<size_t>(s - smin)]);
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

}  // namespace SiftEngine
