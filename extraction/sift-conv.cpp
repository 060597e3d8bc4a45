#include <algorithm>
#include <cassert>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// One pass of the separable Gaussian: rows in, columns out, so that the second
// pass again reads contiguous rows. Samples beyond either end of a row take the
// end sample's value. Taps are summed in increasing order.
//
// Each row is first copied with W end samples repeated on both sides, so no
// tap needs clamping; then the taps run in the outer loop and the outputs in
// the inner one. Every output still adds its products tap by tap in
// increasing order, so the sums are the same to the bit, and the inner loop
// vectorises across outputs.
void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter_pt, int W) {
  assert(W >= 0);
  std::vector<pixel_t> padded(static_cast<size_t>(width) + 2 * static_cast<size_t>(W));
  std::vector<float_t> acc(width);
  for (int j = 0; j < height; ++j) {
    const pixel_t* row = src + static_cast<long>(j) * width;
    std::fill(padded.begin(), padded.begin() + W, row[0]);
    std::copy(row, row + width, padded.begin() + W);
    std::fill(padded.begin() + W + width, padded.end(), row[width - 1]);
    float_t* __restrict a = acc.data();
    std::fill(a, a + width, float_t(0));
    for (int t = 0; t <= 2 * W; ++t) {
      const pixel_t g = filter_pt[t];
      const pixel_t* __restrict x = padded.data() + t;
      for (int i = 0; i < width; ++i) a[i] += g * x[i];
    }
    for (int i = 0; i < width; ++i) dst[static_cast<long>(i) * height + j] = a[i];
  }
}

}  // namespace Detail
}  // namespace SiftEngine
