#ifndef TAVORIN_EXTRACTION_SIFT_CONV_H
#define TAVORIN_EXTRACTION_SIFT_CONV_H

// The instruction-set variants of the fast smoothing pass (ConvolveRows in
// sift-kernels.h), for tests. Internal to the engine (not installed).
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// Rows [first, end) of econvolve(dst, src, width, height, filter, W), on the
// baseline instruction set (portable: generic vectors of four lanes) or with
// AVX2 where hasAvx2Convolution() (elsewhere, and in the portable build, the
// AVX2 entry runs the baseline code). Same bits as econvolve.
void econvolveRowsBaseline(pixel_t* dst, const pixel_t* src, int width, int height,
                           const pixel_t* filter, int W, int first, int end);
void econvolveRowsAvx2(pixel_t* dst, const pixel_t* src, int width, int height,
                       const pixel_t* filter, int W, int first, int end);
bool hasAvx2Convolution();

}  // namespace Detail
}  // namespace SiftEngine

#endif
