// The detector's candidate scan: the fastest version this processor runs.
#include "extraction/sift-cpu.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-simd.h"

namespace SiftEngine {
namespace Detail {

// Dispatches each row to the widest scan the processor supports, or to the scalar loop in portable
// builds; the choice affects speed, not which columns are written.
int scanDogRow(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
#if TAVORIN_X86_KERNELS
  // Queried on the first call only; later rows reuse the answer.
  static const bool avx512 = cpuHasAvx512();
  static const bool avx = processorHasAvx();
  // With w = 12 the sixteen-lane loop never runs (1 + 16 > 11), and scanDogRowFrom tests columns 1
  // to 10.
  if (avx512) return scanDogRowAvx512(rows, w, threshold, columns);
  return avx ? scanDogRowAvx(rows, w, threshold, columns) : scanDogRowSse2(rows, w, threshold, columns);
#else
  return scanDogRowReference(rows, w, threshold, columns);
#endif
}

// Skips the processor query, so the choice is fixed at build time.
int scanDogRowBaseline(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
#if TAVORIN_X86_KERNELS
  return scanDogRowSse2(rows, w, threshold, columns);
#else
  return scanDogRowReference(rows, w, threshold, columns);
#endif
}

}  // namespace Detail
}  // namespace SiftEngine
