#ifndef TAVORIN_EXTRACTION_SIFT_SIMD_H
#define TAVORIN_EXTRACTION_SIFT_SIMD_H

// Which instruction-set code the engine is built with. The x86 kernels (SSE2
// intrinsics, AVX and AVX2 variants chosen at run time) are compiled only on
// x86 and only without TAVORIN_PORTABLE (the CMake option of that name defines
// it); everywhere else the portable kernels, which are always compiled and
// give the same bits, do the work. Internal (not installed).

#if defined(TAVORIN_PORTABLE) || !(defined(__x86_64__) || defined(__i386__))
#define TAVORIN_X86_KERNELS 0
#else
#define TAVORIN_X86_KERNELS 1
#endif

// Functions worth a second build for AVX2 processors (the same operations,
// wider lanes, no contraction): one clone per instruction set where the x86
// kernels are on, a plain function elsewhere.
#if TAVORIN_X86_KERNELS
#define TAVORIN_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVORIN_AVX2_CLONES
#endif

// The fast path's entry points built for AVX2 with fused multiply-add and for
// AVX-512 (whose loops the compiler then runs in sixteen lanes); plain
// functions where the x86 kernels are off.
#if TAVORIN_X86_KERNELS
#define TAVORIN_TARGET_AVX2 __attribute__((target("avx2,fma")))
#if defined(__clang__)
#define TAVORIN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")))
#else
#define TAVORIN_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,prefer-vector-width=512")))
#endif
#else
#define TAVORIN_TARGET_AVX2
#define TAVORIN_TARGET_AVX512
#endif

#endif
