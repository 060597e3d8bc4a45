// The exact smoothing kernel: the ring of horizontal rows in four portable
// lanes or eight AVX or sixteen AVX-512 lanes, products and sums rounded apart (this file and
// sift-smooth-x86.cpp are built without contraction). Also the scratch every
// version's ring lives in.
#include <cstdint>
#include <vector>

#include "extraction/sift-cpu.h"
#include "extraction/sift-smooth-ring.h"
#include "extraction/sift-smooth.h"

namespace SiftEngine {
namespace Detail {

pixel_t* smoothScratch(size_t floats) {
  // Where a fresh vector landed decided how the ring aliased the levels in
  // the caches, and the same code ran up to half as fast in some builds: the
  // place is fixed instead, 3 KB past a page boundary, away from the level
  // buffers, which start just past one.
  const size_t page = 4096 / sizeof(pixel_t);
  const size_t offset = 3072 / sizeof(pixel_t);
  thread_local std::vector<pixel_t> scratch;
  const size_t need = floats + 2 * page;
  if (scratch.size() < need) scratch.assign(need, 0);  // std::bad_alloc when it cannot be had
  const uintptr_t address = reinterpret_cast<uintptr_t>(scratch.data());
  const uintptr_t aligned = (address + 4095) & ~uintptr_t(4095);
  return scratch.data() + (aligned - address) / sizeof(pixel_t) + offset;
}

void smoothRowsPortable(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                        int first, int end) {
  ringSmooth<4>(dst, src, width, height, filter, W, first, end);
}

void smoothRowsExact(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                     int first, int end) {
  if (cpuHasAvx512()) smoothRowsAvx512(dst, src, width, height, filter, W, first, end);
  else if (cpuHasAvx()) smoothRowsAvx(dst, src, width, height, filter, W, first, end);
  else smoothRowsPortable(dst, src, width, height, filter, W, first, end);
}

}  // namespace Detail
}  // namespace SiftEngine
