#ifndef TAVORIN_EXTRACTION_SIFT_SMOOTH_RING_H
#define TAVORIN_EXTRACTION_SIFT_SMOOTH_RING_H

// The smoothing loops every fast version shares, written once over generic
// vectors of N lanes: each file that includes this builds its own copy (the
// anonymous namespace) with its own instruction set and its own contraction
// rule, which decides whether a product and a sum fuse. Internal to the
// engine (not installed).
//
// The Gaussian is separable: each output sample is the taps over the
// horizontally smoothed rows above and below (rows clamped), and those the
// taps over the row's samples (ends replicated), both summed from zero in
// increasing tap order, one product and one sum per tap. The horizontal rows
// a block of output rows needs are made one at a time into a ring that holds
// just the 2W + R rows the next R output rows read, so the intermediate stays
// in cache instead of making a round trip through a whole plane; wide images
// go in strips of columns so that the ring stays small. Every lane adds its
// own products in the defining order, so the sums do not depend on the lane,
// the strip or the block a sample falls in.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "extraction/sift-settings.h"
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// A scratch of at least `floats` samples for the calling thread, reused from
// call to call (one per thread: the blocks of a loop run on different
// threads). Starts a fixed distance past a page boundary.
pixel_t* smoothScratch(size_t floats);

namespace {

template <int N>
struct RingLanes {
  typedef float V __attribute__((vector_size(4 * N)));
};

// Output rows per vertical tile, and vectors per tile row.
const int ringTileRows = 4;
const int ringTileVectors = 2;
// Vectors of outputs per horizontal step: enough independent sums to keep
// the adders busy while each waits for its previous tap.
const int ringRowVectors = 8;

// Vectors are copied in and out with memcpy (no alignment asked) and never
// passed by value: their passing convention would depend on the instruction
// set. gb holds each tap in N lanes (gb[t * N + j] = g[t]).
template <int N>
inline __attribute__((always_inline)) void ringLoad(typename RingLanes<N>::V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

// out[i] = sum over t of g[t] p[i + t], for the VB N outputs from out.
template <int N, int VB>
inline __attribute__((always_inline)) void ringHorizontalBlock(pixel_t* __restrict out,
                                                              const pixel_t* __restrict p,
                                                              const float* __restrict gb, int taps) {
  typedef typename RingLanes<N>::V V;
  V acc[VB];
  for (int v = 0; v < VB; ++v) acc[v] = V{};
  for (int t = 0; t < taps; ++t) {
    V gv;
    ringLoad<N>(gv, gb + t * N);
    for (int v = 0; v < VB; ++v) {
      V x;
      ringLoad<N>(x, p + v * N + t);
      acc[v] += gv * x;
    }
  }
  for (int v = 0; v < VB; ++v) std::memcpy(out + v * N, &acc[v], sizeof(V));
}

// The same for outputs [0, n) (n a multiple of N). Each output's sum is its
// own, so the last block may overlap the one before it instead of running
// fewer sums at a time.
template <int N>
inline __attribute__((always_inline)) void ringHorizontal(pixel_t* __restrict out, const pixel_t* __restrict p,
                                                         int n, const float* __restrict gb, int taps) {
  const int step = ringRowVectors * N;
  int i = 0;
  for (; i + step <= n; i += step) ringHorizontalBlock<N, ringRowVectors>(out + i, p + i, gb, taps);
  if (i == n) return;
  if (n >= step) {
    ringHorizontalBlock<N, ringRowVectors>(out + n - step, p + n - step, gb, taps);
    return;
  }
  for (; i + 2 * N <= n; i += 2 * N) ringHorizontalBlock<N, 2>(out + i, p + i, gb, taps);
  if (i < n) ringHorizontalBlock<N, 1>(out + i, p + i, gb, taps);
}

// Rows y0 .. y0 + R - 1 of the output from in[k], the horizontal row
// y0 - W + k (clamped), k < taps + R - 1: acc_i = sum over j of g[j] in[i + j].
// Columns [0, n) are computed (n a multiple of ringTileVectors N); the first
// `width` of them are stored in out[i] for i < rows.
template <int N>
inline __attribute__((always_inline)) void ringVertical(pixel_t* const* out, int rows, const pixel_t* const* in,
                                                       int n, int width, const float* __restrict gb, int taps) {
  typedef typename RingLanes<N>::V V;
  static_assert(ringTileRows == 4 && ringTileVectors == 2, "the tile below is written out for 4 x 2 vectors");
  const int kEnd = taps + 3;
  for (int c = 0; c < n; c += 2 * N) {
    V a0 = V{}, b0 = V{}, a1 = V{}, b1 = V{}, a2 = V{}, b2 = V{}, a3 = V{}, b3 = V{};
    // Input row k reaches output rows i with 0 <= k - i < taps; each output
    // row sees its inputs in increasing k, that is in increasing tap order.
    // The first three and the last three inputs reach only some rows.
    const auto some = [&](int k) __attribute__((always_inline)) {
      V x, y, g;
      ringLoad<N>(x, in[k] + c);
      ringLoad<N>(y, in[k] + c + N);
      if (k < taps) {
        ringLoad<N>(g, gb + k * N);
        a0 += g * x;
        b0 += g * y;
      }
      if (k >= 1 && k - 1 < taps) {
        ringLoad<N>(g, gb + (k - 1) * N);
        a1 += g * x;
        b1 += g * y;
      }
      if (k >= 2 && k - 2 < taps) {
        ringLoad<N>(g, gb + (k - 2) * N);
        a2 += g * x;
        b2 += g * y;
      }
      if (k >= 3) {
        ringLoad<N>(g, gb + (k - 3) * N);
        a3 += g * x;
        b3 += g * y;
      }
    };
    int k = 0;
    for (; k < 3; ++k) some(k);
    for (; k < taps; ++k) {
      V x, y, g;
      ringLoad<N>(x, in[k] + c);
      ringLoad<N>(y, in[k] + c + N);
      ringLoad<N>(g, gb + k * N);
      a0 += g * x;
      b0 += g * y;
      ringLoad<N>(g, gb + (k - 1) * N);
      a1 += g * x;
      b1 += g * y;
      ringLoad<N>(g, gb + (k - 2) * N);
      a2 += g * x;
      b2 += g * y;
      ringLoad<N>(g, gb + (k - 3) * N);
      a3 += g * x;
      b3 += g * y;
    }
    for (; k < kEnd; ++k) some(k);
    const V* const result[4][2] = {{&a0, &b0}, {&a1, &b1}, {&a2, &b2}, {&a3, &b3}};
    const int keep = std::min(2 * N, width - c);
    for (int i = 0; i < rows; ++i) {
      if (keep == 2 * N) {
        std::memcpy(out[i] + c, result[i][0], sizeof(V));
        std::memcpy(out[i] + c + N, result[i][1], sizeof(V));
      } else {
        float tile[2 * N];
        std::memcpy(tile, result[i][0], sizeof(V));
        std::memcpy(tile + N, result[i][1], sizeof(V));
        std::memcpy(out[i] + c, tile, static_cast<size_t>(keep) * sizeof(float));
      }
    }
  }
}

// Output rows [first, end) of the smoothing of src (width x height) into dst
// (another buffer of the same shape) with the 2W + 1 taps g.
template <int N>
inline __attribute__((always_inline)) void ringSmooth(pixel_t* dst, const pixel_t* src, int width, int height,
                                                     const pixel_t* g, int W, int first, int end) {
  if (first >= end || width < 1) return;
  const int taps = 2 * W + 1;
  const int R = ringTileRows;
  const int chunk = ringTileVectors * N;
  const int stripMax = std::max(chunk, Settings::smoothStripColumns / chunk * chunk);
  const int strip = std::min(stripMax, (width + chunk - 1) / chunk * chunk);
  // Rows of the ring a whole number of cache lines apart, not a multiple of 4 KB.
  size_t stride = (static_cast<size_t>(strip) + 15) / 16 * 16;
  if (stride % 1024 == 0) stride += 16;
  // The horizontal rows this block reads, and the ring that holds them.
  const int kFirst = std::max(0, first - W);
  const int kLast = std::min(height - 1, end - 1 + W);
  const int slots = std::min(taps + R - 1, kLast - kFirst + 1);
  const size_t padLength = (static_cast<size_t>(strip) + 2 * static_cast<size_t>(W) + N + 15) / 16 * 16;
  pixel_t* const ring = smoothScratch(stride * slots + padLength + static_cast<size_t>(taps) * N);
  pixel_t* const pad = ring + stride * slots;
  float* const gb = pad + padLength;
  for (int t = 0; t < taps; ++t)
    for (int j = 0; j < N; ++j) gb[t * N + j] = g[t];
  // The rows a tile reads and writes.
  std::vector<const pixel_t*> inRows(static_cast<size_t>(taps + R - 1));
  const pixel_t** in = inRows.data();
  pixel_t* rowsOut[ringTileRows];
  const auto slot = [&](int k) { return ring + stride * static_cast<size_t>((k - kFirst) % slots); };

  for (int x0 = 0; x0 < width; x0 += strip) {
    const int columns = std::min(strip, width - x0);
    const int n = (columns + chunk - 1) / chunk * chunk;
    int next = kFirst;  // the next horizontal row to make
    for (int y0 = first; y0 < end; y0 += R) {
      const int rows = std::min(R, end - y0);
      const int need = std::min(kLast, y0 + rows - 1 + W);
      for (; next <= need; ++next) {
        // Outputs [left, right) read inside the row, a whole number of
        // horizontal steps; the others read pad[k] = row[x0 - W + k], the
        // row's end samples repeated beyond it.
        const pixel_t* row = src + static_cast<long>(next) * width;
        const long from = static_cast<long>(x0) - W;
        const int step = ringRowVectors * N;
        const int left = std::min(n, (std::max(0, W - x0) + step - 1) / step * step);
        const long inside = std::max(0L, width - from - 2L * W);  // outputs below it read inside
        const int right = left + static_cast<int>(std::max(0L, std::min<long>(n, inside) - left) / step * step);
        const auto fill = [&](long k, long kEnd) {
          for (; k < kEnd && from + k < 0; ++k) pad[k] = row[0];
          const long copyEnd = std::min(kEnd, static_cast<long>(width) - from);
          if (k < copyEnd) {
            std::memcpy(pad + k, row + from + k, static_cast<size_t>(copyEnd - k) * sizeof(pixel_t));
            k = copyEnd;
          }
          for (; k < kEnd; ++k) pad[k] = row[width - 1];
        };
        pixel_t* out = slot(next);
        if (left > 0) {
          fill(0, left + 2L * W);
          ringHorizontal<N>(out, pad, left, gb, taps);
        }
        if (right > left) ringHorizontal<N>(out + left, row + from + left, right - left, gb, taps);
        if (n > right) {
          fill(right, n + 2L * W);
          ringHorizontal<N>(out + right, pad + right, n - right, gb, taps);
        }
      }
      // Rows past the block's last (they are not stored) read its last row.
      for (int k = 0; k < taps + R - 1; ++k)
        in[k] = slot(std::min(std::max(y0 - W + k, 0), std::min(height - 1, need)));
      for (int i = 0; i < rows; ++i) rowsOut[i] = dst + static_cast<long>(y0 + i) * width + x0;
      ringVertical<N>(rowsOut, rows, in, n, columns, gb, taps);
    }
  }
}

}  // namespace
}  // namespace Detail
}  // namespace SiftEngine

#endif
