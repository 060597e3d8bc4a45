// The processor's instruction sets, as the kernel tables need them.
#include "extraction/sift-cpu.h"

#include "extraction/sift-simd.h"

namespace SiftEngine {
namespace Detail {

#if TAVORIN_X86_KERNELS
// Each initialises the processor data too, in case an engine is built from
// a static constructor.
bool cpuHasAvx() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  return has;
}
bool cpuHasAvx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  return has;
}
bool cpuHasAvx512() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                     __builtin_cpu_supports("avx512bw") &&
                                                     __builtin_cpu_supports("avx512dq") &&
                                                     __builtin_cpu_supports("avx512vl")) &&
                          cpuHasAvx2();
  return has;
}
#else
bool cpuHasAvx() { return false; }
bool cpuHasAvx2() { return false; }
bool cpuHasAvx512() { return false; }
#endif

}  // namespace Detail
}  // namespace SiftEngine
