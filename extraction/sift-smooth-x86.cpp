// The exact smoothing kernel in eight AVX or sixteen AVX-512 lanes (x86 only; built without
// contraction, so the products and sums round apart as in the reference).
#include "extraction/sift-simd.h"
#include "extraction/sift-smooth.h"

#if TAVORIN_X86_KERNELS

#include "extraction/sift-smooth-ring.h"

namespace SiftEngine {
namespace Detail {

__attribute__((target("avx"))) void smoothRowsAvx(pixel_t* dst, const pixel_t* src, int width, int height,
                                                  const pixel_t* filter, int W, int first, int end) {
  ringSmooth<8>(dst, src, width, height, filter, W, first, end);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void smoothRowsAvx512(
    pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W, int first, int end) {
  ringSmooth<16>(dst, src, width, height, filter, W, first, end);
}

}  // namespace Detail
}  // namespace SiftEngine

#else

namespace SiftEngine {
namespace Detail {

void smoothRowsAvx(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                   int first, int end) {
  smoothRowsPortable(dst, src, width, height, filter, W, first, end);
}
void smoothRowsAvx512(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                      int first, int end) {
  smoothRowsPortable(dst, src, width, height, filter, W, first, end);
}

}  // namespace Detail
}  // namespace SiftEngine

#endif
