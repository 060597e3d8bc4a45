// The smoothing as defined: each pass a loop over samples with clamped
// indices and taps summed in order from zero. The one-dimensional pass
// (econvolve) writes its rows transposed; the two-dimensional one runs it
// over the rows, then over the columns.
#include <algorithm>
#include <vector>

#include "extraction/sift-kernels.h"
#include "extraction/sift-threads.h"

namespace SiftEngine {
namespace Detail {

void convolveRowsReference(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter,
                           int W, int first, int end) {
  for (int j = first; j < end; ++j) {
    const pixel_t* row = src + static_cast<long>(j) * width;
    for (int i = 0; i < width; ++i) {
      float_t acc = 0;
      for (int t = 0; t <= 2 * W; ++t) acc += filter[t] * row[std::min(std::max(i + t - W, 0), width - 1)];
      dst[static_cast<long>(i) * height + j] = acc;
    }
  }
}

void smoothRowsReference(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                         int first, int end) {
  if (first >= end || width < 1) return;
  // The rows of the first pass that rows [first, end) read, transposed:
  // column i of `across` holds source row kFirst + i.
  const int kFirst = std::max(0, first - W);
  const int kEnd = std::min(height, end + W);
  const int rows = kEnd - kFirst;
  std::vector<pixel_t> across(static_cast<size_t>(width) * rows);
  convolveRowsReference(across.data(), src + static_cast<long>(kFirst) * width, width, rows, filter, W, 0, rows);
  for (int y = first; y < end; ++y)
    for (int x = 0; x < width; ++x) {
      const pixel_t* column = across.data() + static_cast<long>(x) * rows;
      float_t acc = 0;
      for (int t = 0; t <= 2 * W; ++t) acc += filter[t] * column[std::min(std::max(y + t - W, 0), height - 1) - kFirst];
      dst[static_cast<long>(y) * width + x] = acc;
    }
}

void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter_pt, int W) {
  if (width < 1) return;
  forEachRowBlock(height, [&](int first, int end) { convolveRowsReference(dst, src, width, height, filter_pt, W, first, end); });
}

}  // namespace Detail
}  // namespace SiftEngine
