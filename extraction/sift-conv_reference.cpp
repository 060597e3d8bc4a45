// The smoothing pass as defined: clamped indices, taps summed in order from
// zero, one output sample at a time, written transposed.
#include <algorithm>

#include "extraction/sift-kernels.h"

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

}  // namespace Detail
}  // namespace SiftEngine
