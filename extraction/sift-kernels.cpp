// The kernel tables: the reference, the exact path and the fast path on each
// instruction set, the choice a new engine makes, and the process-wide
// choice between the exact and the fast path.
//
// The fast path smooths exactly, with products and sums rounded apart, so its
// scale space and keypoints are the exact path's: fused, a level moved by a
// unit in the last place, a keypoint's scale by 1e-5 relative, and where
// that crossed a whole orientation window width (floor(4.5 sigma) samples) a
// ring of samples came or went and an orientation turned by 0.012 rad
// (camera.pgm: one record in 367, more than the tolerance allows on so small
// an image). Here, where fused and unfused sums run on different ports, the
// fused smoothing was only 15 % faster. (Sixteen lanes gain a tenth over
// eight, so the AVX-512 table smooths in sixteen.)
#include "extraction/sift-kernels.h"

#include <atomic>

#include "extraction/sift-cpu.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-simd.h"
#include "extraction/sift-smooth.h"

namespace SiftEngine {
namespace Detail {

const Kernels referenceKernels = {"reference", smoothRowsReference, gradientRowsReference,
                                  orientationWindowReference, descriptorWindowReference, scanDogRowReference};
const Kernels exactKernels = {"exact", smoothRowsExact, gradientRowsExact, orientationWindowExact,
                              descriptorWindowExact, scanDogRow};
const Kernels fastPortableKernels = {"fast portable", smoothRowsPortable, gradientRowsFastPortable,
                                     orientationWindowFastPortable, descriptorWindowFastPortable,
                                     scanDogRowReference};
const Kernels fastSse2Kernels = {"fast sse2", smoothRowsPortable, gradientRowsFastPortable,
                                 orientationWindowFastPortable, descriptorWindowFastPortable, scanDogRowBaseline};
const Kernels fastAvx2Kernels = {"fast avx2", smoothRowsAvx, gradientRowsFastAvx2, orientationWindowFastAvx2,
                                 descriptorWindowFastAvx2, scanDogRow};
const Kernels fastAvx512Kernels = {"fast avx512", smoothRowsAvx512, gradientRowsFastAvx512,
                                   orientationWindowFastAvx512, descriptorWindowFastAvx512, scanDogRow};

std::vector<const Kernels*> fastKernelTargets() {
  std::vector<const Kernels*> targets = {&fastPortableKernels};
#if TAVORIN_X86_KERNELS
  targets.push_back(&fastSse2Kernels);
  if (cpuHasAvx2()) targets.push_back(&fastAvx2Kernels);
  if (cpuHasAvx512()) targets.push_back(&fastAvx512Kernels);
#endif
  return targets;
}

const Kernels* fastKernels() {
  static const Kernels* const best = fastKernelTargets().back();
  return best;
}

namespace {
std::atomic<bool> exactArithmetic(false);
}  // namespace

const Kernels* defaultKernels() { return exactArithmetic.load() ? &exactKernels : fastKernels(); }

}  // namespace Detail

void setExactArithmetic(bool exact) { Detail::exactArithmetic.store(exact); }
bool getExactArithmetic() { return Detail::exactArithmetic.load(); }

}  // namespace SiftEngine
