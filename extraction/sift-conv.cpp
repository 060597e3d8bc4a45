// The fast smoothing pass: tiles of outputs summed in vector lanes (generic
// vectors, so the baseline build is portable), with an AVX2 build of the
// same code chosen at run time on x86.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extraction/sift-conv.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-simd.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// One pass of the separable Gaussian: rows in, columns out, so that the second
// pass again reads contiguous rows. Samples beyond either end of a row take the
// end sample's value. Taps are summed in increasing order, from zero:
//   out = ((0 + f[0] x[i - W]) + f[1] x[i - W + 1]) + ... + f[2W] x[i + W].
//
// Each row is first copied with W end samples repeated on both sides, so no
// tap needs clamping. Then N rows at a time and N outputs of each, the N x N
// sums are kept in N vectors (one per row, lanes across outputs) while the
// taps run; every lane still adds its own products tap by tap in increasing
// order, so the sums are the same to the bit. The tile is transposed in
// registers and written as N runs of N samples of N output columns, instead of
// one sample per cache line. N is 8 on processors with AVX2, 4 elsewhere.

namespace {

template <int N>
struct Floats;
template <>
struct Floats<4> {
  typedef float V __attribute__((vector_size(16)));
};
template <>
struct Floats<8> {
  typedef float V __attribute__((vector_size(32)));
};

// One output sample the plain way, for the ends of rows and blocks.
inline pixel_t tapSum(const pixel_t* x, const pixel_t* filter, int taps) {
  float_t acc = 0;
  for (int t = 0; t < taps; ++t) acc += filter[t] * x[t];
  return acc;
}

inline __attribute__((always_inline)) void storeTransposed(const Floats<4>::V* rows, pixel_t* out,
                                                          long stride) {
  typedef Floats<4>::V V;
  const V t0 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 1, 5);
  const V t1 = __builtin_shufflevector(rows[0], rows[1], 2, 6, 3, 7);
  const V t2 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 1, 5);
  const V t3 = __builtin_shufflevector(rows[2], rows[3], 2, 6, 3, 7);
  const V c[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5),
                  __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                  __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
                  __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
  for (int k = 0; k < 4; ++k) std::memcpy(out + k * stride, &c[k], sizeof(V));
}

inline __attribute__((always_inline)) void storeTransposed(const Floats<8>::V* rows, pixel_t* out,
                                                          long stride) {
  typedef Floats<8>::V V;
  V t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(rows[k], rows[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[k + 1] = __builtin_shufflevector(rows[k], rows[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 8; k += 4)
    for (int h = 0; h < 2; ++h) {
      u[k + h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[k + h + 2] = __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  // u[0..3] hold columns (0, 4), (2, 6), (1, 5), (3, 7) of rows 0-3 in their
  // two halves, u[4..7] the same of rows 4-7.
  const int column[4] = {0, 2, 1, 3};
  for (int k = 0; k < 4; ++k) {
    const V lowHalves = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    const V highHalves = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    std::memcpy(out + column[k] * stride, &lowHalves, sizeof(V));
    std::memcpy(out + (column[k] + 4) * stride, &highHalves, sizeof(V));
  }
}

// Rows padded in one scratch per thread, reused from call to call: where a
// fresh vector landed decided how its rows aliased the source and
// destination levels, and the same code ran up to half as fast again in some
// builds. The place is now fixed: 3 KB past a page boundary, away from the
// level buffers, which start just past one; rows a whole number of cache
// lines apart, a stride that is no multiple of 4 KB.
const size_t scratchOffset = 3072 / sizeof(pixel_t);

pixel_t* paddedRows(int rows, size_t used, size_t& stride) {
  const size_t line = 64 / sizeof(pixel_t);
  stride = (used + line - 1) / line * line;
  if ((stride * sizeof(pixel_t)) % 4096 == 0) stride += line;
  thread_local std::vector<pixel_t> scratch;
  const size_t page = 4096 / sizeof(pixel_t);
  const size_t need = rows * stride + 2 * page;
  if (scratch.size() < need) scratch.assign(need, 0);  // bad_alloc as before
  const uintptr_t address = reinterpret_cast<uintptr_t>(scratch.data());
  const uintptr_t aligned = (address + 4095) & ~uintptr_t(4095);
  return scratch.data() + (aligned - address) / sizeof(pixel_t) + scratchOffset;
}

// Rows [first, end) of the pass. Runs whose taps all lie inside the row read
// the source rows themselves; only those near either end read the padded
// copy, and only that much of it is written.
template <int N>
inline __attribute__((always_inline)) void convolveRows(pixel_t* dst, const pixel_t* src,
                                                       int width, int height,
                                                       const pixel_t* filter, int W, int first,
                                                       int end) {
  typedef typename Floats<N>::V V;
  const int taps = 2 * W + 1;
  const long used = static_cast<long>(width) + 2L * W;
  size_t stride = 0;
  pixel_t* const padded = paddedRows(N, static_cast<size_t>(used), stride);
  const long span = static_cast<long>(stride);
  // Runs of N outputs starting at i0 in [W, width - W - N] read inside the
  // row. The others read padded samples below leftEnd or from rightStart on
  // (tapSum at i reads [i, i + 2W]).
  const long leftEnd = std::min(used, 3L * W + N);
  const long rightStart = std::max(0L, static_cast<long>(width) - W - N);
  // p[k] = row[k - W], clamped to the row, for from <= k < to.
  const auto padRange = [&](const pixel_t* row, pixel_t* p, long from, long to) {
    long k = from;
    for (; k < to && k < W; ++k) p[k] = row[0];
    const long copyEnd = std::min(to, static_cast<long>(W) + width);
    if (k < copyEnd) {
      std::copy(row + (k - W), row + (copyEnd - W), p + k);
      k = copyEnd;
    }
    for (; k < to; ++k) p[k] = row[width - 1];
  };
  const auto pad = [&](int j, pixel_t* p) {
    const pixel_t* row = src + static_cast<long>(j) * width;
    if (leftEnd >= rightStart) {
      padRange(row, p, 0, used);
    } else {
      padRange(row, p, 0, leftEnd);
      padRange(row, p, rightStart, used);
    }
  };
  int j0 = first;
  for (; j0 + N <= end; j0 += N) {
    for (int b = 0; b < N; ++b) pad(j0 + b, padded + b * span);
    const auto tile = [&](int i0, const pixel_t* x, long rowStep) __attribute__((always_inline)) {
      V acc[N];
      for (int b = 0; b < N; ++b) acc[b] = V{};
      for (int t = 0; t < taps; ++t) {
        const V g = V{} + filter[t];
        for (int b = 0; b < N; ++b) {
          V v;
          std::memcpy(&v, x + b * rowStep + t, sizeof v);
          acc[b] += g * v;
        }
      }
      storeTransposed(acc, dst + static_cast<long>(i0) * height + j0, height);
    };
    const pixel_t* rows = src + static_cast<long>(j0) * width;
    int i0 = 0;
    for (; i0 + N <= width && i0 < W; i0 += N) tile(i0, padded + i0, span);
    for (; i0 + W + N <= width; i0 += N) tile(i0, rows + (i0 - W), width);
    for (; i0 + N <= width; i0 += N) tile(i0, padded + i0, span);
    for (; i0 < width; ++i0)
      for (int b = 0; b < N; ++b)
        dst[static_cast<long>(i0) * height + j0 + b] = tapSum(padded + b * span + i0, filter, taps);
  }
  for (; j0 < end; ++j0) {
    padRange(src + static_cast<long>(j0) * width, padded, 0, used);
    for (int i = 0; i < width; ++i)
      dst[static_cast<long>(i) * height + j0] = tapSum(padded + i, filter, taps);
  }
}

}  // namespace

void econvolveRowsBaseline(pixel_t* dst, const pixel_t* src, int width, int height,
                           const pixel_t* filter, int W, int first, int end) {
  convolveRows<4>(dst, src, width, height, filter, W, first, end);
}

#if TAVORIN_X86_KERNELS
__attribute__((target("avx2"))) void econvolveRowsAvx2(pixel_t* dst, const pixel_t* src,
                                                       int width, int height,
                                                       const pixel_t* filter, int W, int first,
                                                       int end) {
  convolveRows<8>(dst, src, width, height, filter, W, first, end);
}
bool hasAvx2Convolution() {
  // Initialised here too, in case an engine is built from a static constructor.
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}
#else
void econvolveRowsAvx2(pixel_t* dst, const pixel_t* src, int width, int height,
                       const pixel_t* filter, int W, int first, int end) {
  convolveRows<4>(dst, src, width, height, filter, W, first, end);
}
bool hasAvx2Convolution() { return false; }
#endif

void convolveRowsFast(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                      int first, int end) {
  if (hasAvx2Convolution()) econvolveRowsAvx2(dst, src, width, height, filter, W, first, end);
  else econvolveRowsBaseline(dst, src, width, height, filter, W, first, end);
}

void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter_pt, int W) {
  assert(W >= 0);
  if (width < 1) return;
  forEachRowBlock(height, [&](int first, int end) {
    convolveRowsFast(dst, src, width, height, filter_pt, W, first, end);
  });
}

}  // namespace Detail
}  // namespace SiftEngine
