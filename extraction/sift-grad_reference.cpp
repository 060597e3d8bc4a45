// The gradient cache as defined: central differences, then modulus and
// angle of each sample by its own expressions.
#include <cmath>

#include "extraction/sift-grad.h"
#include "extraction/sift-kernels.h"

namespace SiftEngine {
namespace Detail {

float_t gradientAngle(float_t gx, float_t gy) {
  const double twoPi = static_cast<double>(static_cast<float_t>(2 * M_PI));
  return static_cast<float_t>(
      std::fmod(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) + twoPi, twoPi));
}

void gradientRowsReference(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                           int xEnd) {
  for (int y = yFirst; y < yEnd; ++y)
    for (int x = xFirst; x < xEnd; ++x) {
      const long i = static_cast<long>(y) * w + x;
      const float_t gx = 0.5f * (L[i + 1] - L[i - 1]);
      const float_t gy = 0.5f * (L[i + w] - L[i - w]);
      M[i] = std::sqrt(gx * gx + gy * gy);
      A[i] = gradientAngle(gx, gy);
    }
}

}  // namespace Detail
}  // namespace SiftEngine
