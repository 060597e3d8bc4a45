#include <cassert>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// One pass of the separable Gaussian: rows in, columns out, so that the second
// pass again reads contiguous rows. Samples beyond either end of a row take the
// end sample's value. Taps are summed in increasing order.
void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter_pt, int W) {
  for (int j = 0; j < height; ++j) {
    const pixel_t* row = src + static_cast<long>(j) * width;
    for (int i = 0; i < width; ++i) {
      float_t acc = 0;
      const pixel_t* g = filter_pt;
      for (int k = i - W; k <= i + W; ++k) {
        const int c = k < 0 ? 0 : (k >= width ? width - 1 : k);
        acc += *g++ * row[c];
      }
      assert(g - filter_pt == 2*W+1);
      dst[static_cast<long>(i) * height + j] = acc;
    }
  }
}

}  // namespace Detail
}  // namespace SiftEngine
