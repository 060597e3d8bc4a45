// Which vector instructions the k-d tree's kernels may use. On x86 the hot
// loops are compiled twice, for AVX2 and for the baseline, and the processor
// picks one at load time (no fused multiply-add either way: the results are
// the same); the 8-bit distances use SSE2 intrinsics. Where those do not
// exist, or with TAVORIN_PORTABLE defined (cmake -DTAVORIN_PORTABLE=ON), the
// plain C++ versions alone are built.
#ifndef TAVORIN_SEARCH_SIMD_H
#define TAVORIN_SEARCH_SIMD_H

#if !defined(TAVORIN_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define TAVORIN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVORIN_CLONES
#endif

#if !defined(TAVORIN_PORTABLE) && defined(__SSE2__)
#define TAVORIN_SEARCH_SSE2 1
#else
#define TAVORIN_SEARCH_SSE2 0
#endif

#define TAVORIN_INLINE inline __attribute__((always_inline))

#endif
