// Orientations and descriptors of keypoints: the gradient cache they read,
// the usability test and the window frames handed to the kernels.
#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <iostream>

#include "extraction/sift-buffers.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"

namespace SiftEngine {

namespace Detail {

// Scales the values in place to unit Euclidean length, so 3 and 4 become about 0.6 and 0.8.
void normalize_histogram(float_t* begin, float_t* end) {
  float_t acc = 0;
  for (float_t* p = begin; p != end; ++p) acc += *p * *p;
  // The epsilon keeps an all-zero histogram at zero instead of dividing by 0.
  const float_t norm = std::sqrt(acc) + FLT_EPSILON;
  for (float_t* p = begin; p != end; ++p) *p /= norm;
}

}  // namespace Detail

// The finite checks come before the conversions to int. The level must be one that gradientLevel
// accepts, smin + 1 to smax - 2.
bool Sift::isUsable(const Keypoint& keypoint) const {
  if (O < 1 || keypoint.o < omin || keypoint.o >= omin + O) return false;
  if (!std::isfinite(keypoint.x) || !std::isfinite(keypoint.y)) return false;
  if (!(keypoint.sigma > 0) || !std::isfinite(keypoint.sigma)) return false;
  // Octave o has one sample every 2^o pixels, so x = 10 lies at column 5 of octave 1 and at column
  // 20 of octave -1.
  const float_t period = std::ldexp(1.0f, keypoint.o);
  const int xi = Detail::truncToInt(keypoint.x / period + 0.5f);
  const int yi = Detail::truncToInt(keypoint.y / period + 0.5f);
  const int si = keypoint.is;
  return 0 <= xi && xi < getOctaveWidth(keypoint.o) && 0 <= yi && yi < getOctaveHeight(keypoint.o) &&
         smin < si && si < smax - 1;
}

// While walking, the plane is a slot whatever s is. With one level cached it is the start of temp.
// With all levels cached, pairs of planes follow one another, so for smin = -1 level 1 starts
// after one pair, at 2 * width * height. Ask for pointers only once gradAllLevels has its final
// value.
pixel_t* Sift::gradientLevel(int o, int s) {
  assert(smin < s && s < smax - 1);
  if (walking) return slotPlane(o, walk_.gradSlot[0]);
  if (!gradAllLevels) return temp;
  return temp + 2 * static_cast<long>(s - smin - 1) * getOctaveWidth(o) * getOctaveHeight(o);
}

pixel_t* Sift::gradientAngles(int o, int s) {
  if (walking) return slotPlane(o, walk_.gradSlot[1]);
  return gradientLevel(o, s) + static_cast<long>(getOctaveWidth(o)) * getOctaveHeight(o);
}

namespace {
const int tileRows = Settings::gradTileRows;
const int tileColumns = Settings::gradTileColumns;
}  // namespace

// Fills the gradient of all inner levels of octave o. A cache of one level or of some tiles is not
// enough and is made anew.
void Sift::prepareGrad(int o) {
  assert(!walking);
  if (tempIsGrad && tempOctave == o && gradAllLevels && gradComplete) return;
  // Room for every level's planes (the engine's own work holds one level).
  const int64_t need = 2 * static_cast<int64_t>(std::max(0, smax - smin - 2)) * bufferWidth * bufferHeight;
  if (tempReserved < need) {
    Detail::BufferPool* pool = bufferPool();
    // The new buffer is obtained before the old one goes, so temp stays valid if the allocation
    // throws. The old samples are not copied, since the planes are rewritten below.
    pixel_t* bigger = pool ? pool->take(need) : Detail::newSamples(need);
    if (pool) pool->give(temp, tempReserved);
    else delete[] temp;
    temp = bigger;
    tempReserved = need;
  }
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const Detail::GradientRows rows = kernels->gradientRows;
  // Must be set before the rows run, as gradientLevel and gradientAngles place the levels by it.
  gradAllLevels = true;
  // The rows of all levels go in one split, so threads start once per octave.
  Detail::forEachRowBlock(
      threadPool(), h - 2,
      [&](int first, int end) {
        for (int s = smin + 1; s <= smax - 2; ++s)
          rows(gradientLevel(o, s), gradientAngles(o, s), getLevel(o, s), w, 1 + first, 1 + end, 1, w - 1);
      },
      Settings::minRowsPerThread, Settings::blocksPerThread);
  tempIsGrad = true;
  tempOctave = o;
  gradComplete = true;
}

void Sift::prepareGradLevel(int o, int s) {
  if (tempIsGrad && tempOctave == o && (gradAllLevels || tempLevel == s) && gradComplete) return;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const Detail::GradientRows rows = kernels->gradientRows;
  // Cleared before the planes are looked up, which outside the walk puts this level at the start
  // of temp.
  gradAllLevels = false;
  pixel_t* M = gradientLevel(o, s);
  pixel_t* A = gradientAngles(o, s);
  const pixel_t* L = getLevel(o, s);
  Detail::forEachRowBlock(
      threadPool(), h - 2, [&](int first, int end) { rows(M, A, L, w, 1 + first, 1 + end, 1, w - 1); },
      Settings::minRowsPerThread, Settings::blocksPerThread);
  tempIsGrad = true;
  tempOctave = o;
  tempLevel = s;
  gradComplete = true;
}

// Fills only the tiles that the window touches and that are not yet done. The bounds are
// inclusive. The tile marks and cache flags change without a lock, so calls on one engine must not
// overlap.
void Sift::prepareGradWindow(int o, int s, int yFirst, int yLast, int xFirst, int xLast) {
  const bool here = tempIsGrad && tempOctave == o && (gradAllLevels || tempLevel == s);
  if (here && gradComplete) return;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  // Rounded up: 98 interior rows in tiles of 32 would need (98 + 31) / 32 = 4 tiles.
  const int tilesDown = (std::max(h - 2, 0) + tileRows - 1) / tileRows;
  const int tilesAcross = (std::max(w - 2, 0) + tileColumns - 1) / tileColumns;
  if (!here) {
    // The cache takes level s alone, tile by tile.
    gradTiles.assign(static_cast<size_t>(tilesDown) * tilesAcross, 0);
    gradAllLevels = false;
    tempIsGrad = true;
    tempOctave = o;
    tempLevel = s;
    gradComplete = false;
  }
  assert(smin < s && s < smax - 1);
  yFirst = std::max(yFirst, 1);
  yLast = std::min(yLast, h - 2);
  xFirst = std::max(xFirst, 1);
  xLast = std::min(xLast, w - 2);
  if (yFirst > yLast || xFirst > xLast) return;
  unsigned char* done = gradTiles.data();
  pixel_t* M = gradientLevel(o, s);
  pixel_t* A = gradientAngles(o, s);
  const pixel_t* L = getLevel(o, s);
  const Detail::GradientRows rows = kernels->gradientRows;
  // Tiles count from row and column 1, so row y belongs to tile (y - 1) / tileRows.
  for (int ty = (yFirst - 1) / tileRows; ty <= (yLast - 1) / tileRows; ++ty)
    for (int tx = (xFirst - 1) / tileColumns; tx <= (xLast - 1) / tileColumns; ++tx) {
      unsigned char& tile = done[static_cast<size_t>(ty) * tilesAcross + tx];
      if (tile) continue;
      const int y0 = 1 + ty * tileRows, x0 = 1 + tx * tileColumns;
      rows(M, A, L, w, y0, std::min(y0 + tileRows, h - 1), x0, std::min(x0 + tileColumns, w - 1));
      tile = 1;
    }
}

namespace {

// A keypoint's window of half-width W on its octave grid, clipped to the
// octave's interior.
Detail::WindowFrame frameOf(Sift& sift, const Sift::Keypoint& k, int W) {
  Detail::WindowFrame f;
  f.period = std::ldexp(1.0f, k.o);
  f.sigma = k.sigma;
  f.xk = k.x / f.period;
  f.yk = k.y / f.period;
  f.xi = Detail::truncToInt(f.xk + 0.5f);
  f.yi = Detail::truncToInt(f.yk + 0.5f);
  f.w = sift.getOctaveWidth(k.o);
  f.h = sift.getOctaveHeight(k.o);
  f.W = W;
  // Offsets from the centre, kept to columns 1 to w - 2. With W = 10, a centre at column 3 gives
  // xFirst = -2, and one at column 95 of 100 gives xLast = 3.
  f.xFirst = std::max(-W, 1 - f.xi);
  f.xLast = std::min(W, f.w - 2 - f.xi);
  f.yFirst = std::max(-W, 1 - f.yi);
  f.yLast = std::min(W, f.h - 2 - f.yi);
  // Comes before the plane lookups, because it can switch the cache to a single level and so move
  // the planes.
  sift.prepareGradWindow(k.o, k.is, f.yi + f.yFirst, f.yi + f.yLast, f.xi + f.xFirst, f.xi + f.xLast);
  f.M = sift.gradientLevel(k.o, k.is);
  f.A = sift.gradientAngles(k.o, k.is);
  return f;
}

}  // namespace

// An unusable keypoint gives 0 and leaves angles untouched.
int Sift::computeKeypointOrientations(float_t* angles, Keypoint keypoint) {
  if (!isUsable(keypoint)) {
    std::cerr << "!" << std::endl;
    return 0;
  }
  const float_t period = std::ldexp(1.0f, keypoint.o);
  const float_t sigmaw = Settings::orientationSigmas * keypoint.sigma / period;
  const int W = Detail::windowHalfWidth(std::floor(Settings::orientationRadius * sigmaw), getOctaveWidth(keypoint.o),
                                        getOctaveHeight(keypoint.o));
  return kernels->orientationWindow(frameOf(*this, keypoint, W), angles);
}

void Sift::computeKeypointDescriptor(float_t* descr, Keypoint keypoint, float_t angle) {
  if (!isUsable(keypoint)) return;
  const float_t period = std::ldexp(1.0f, keypoint.o);
  const float_t SBP = magnif * keypoint.sigma / period;
  // Half the diagonal of a square of descriptorWindowBins bins of side SBP, to take in the square
  // however it is turned. With SBP = 6 and 5 bins it would be floor(21.2 + 0.5) = 21.
  const int W = Detail::windowHalfWidth(
      std::floor(static_cast<float_t>(M_SQRT2) * SBP * Settings::descriptorWindowBins / 2.0f + 0.5f),
      getOctaveWidth(keypoint.o), getOctaveHeight(keypoint.o));
  kernels->descriptorWindow(frameOf(*this, keypoint, W), magnif, normalizeDescriptor, angle, descr);
}

}  // namespace SiftEngine
