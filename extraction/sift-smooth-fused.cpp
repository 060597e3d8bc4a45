// The fast path's smoothing kernel: the same ring with each product and sum
// fused into one rounding (this file is built with contraction; x86 only,
// elsewhere the portable exact kernel runs). Within the tolerance of the
// exact path, not bit for bit.
#include "extraction/sift-simd.h"
#include "extraction/sift-smooth.h"

#if TAVORIN_X86_KERNELS

#include "extraction/sift-smooth-ring.h"

namespace SiftEngine {
namespace Detail {

__attribute__((target("avx2,fma"))) void smoothRowsFusedAvx2(pixel_t* dst, const pixel_t* src, int width,
                                                             int height, const pixel_t* filter, int W, int first,
                                                             int end) {
  ringSmooth<8>(dst, src, width, height, filter, W, first, end);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))) void smoothRowsFusedAvx512(
    pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W, int first, int end) {
  ringSmooth<16>(dst, src, width, height, filter, W, first, end);
}

}  // namespace Detail
}  // namespace SiftEngine

#else

namespace SiftEngine {
namespace Detail {

void smoothRowsFusedAvx2(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                         int first, int end) {
  smoothRowsPortable(dst, src, width, height, filter, W, first, end);
}
void smoothRowsFusedAvx512(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                           int first, int end) {
  smoothRowsPortable(dst, src, width, height, filter, W, first, end);
}

}  // namespace Detail
}  // namespace SiftEngine

#endif
