#ifndef TAVORIN_EXTRACTION_SIFT_CPU_H
#define TAVORIN_EXTRACTION_SIFT_CPU_H

// What the processor offers the engine's x86 kernels, asked once. All false
// in the portable build and off x86, where only the portable kernels exist.
// Internal (not installed).
namespace SiftEngine {
namespace Detail {

bool cpuHasAvx();
bool cpuHasAvx2();    // AVX2 with fused multiply-add
bool cpuHasAvx512();  // AVX-512 F, BW, DQ and VL

}  // namespace Detail
}  // namespace SiftEngine

#endif
