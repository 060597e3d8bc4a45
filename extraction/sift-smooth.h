#ifndef TAVORIN_EXTRACTION_SIFT_SMOOTH_H
#define TAVORIN_EXTRACTION_SIFT_SMOOTH_H

// The versions of the smoothing kernel (SmoothRows in sift-kernels.h), for
// the kernel tables and the tests. Internal to the engine (not installed).
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// The ring of horizontal rows (sift-smooth-ring.h) in four lanes of generic
// vectors: the portable version and the SSE2 baseline, without fused
// multiply-adds, so the same bits as the reference.
void smoothRowsPortable(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                        int first, int end);
// The same in eight AVX lanes (where cpuHasAvx()) or sixteen AVX-512 lanes
// (where cpuHasAvx512()); elsewhere the portable version runs. The same bits.
void smoothRowsAvx(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                   int first, int end);
void smoothRowsAvx512(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                      int first, int end);
// The choice between the two.
void smoothRowsExact(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                     int first, int end);

}  // namespace Detail
}  // namespace SiftEngine

#endif
