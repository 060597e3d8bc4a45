#ifndef TAVORIN_EXTRACTION_SIFT_INTERNAL_H
#define TAVORIN_EXTRACTION_SIFT_INTERNAL_H

// Pieces of the engine and the driver that tests reach directly; not
// installed with the public headers.

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// The detector's candidate test over one interior row of a DoG level. rows[0..8]
// point at the rows y - 1, y, y + 1 (each w samples) of the levels s - 1, s and
// s + 1, in that order. Writes, in increasing order, every column x from 1 to
// w - 2 whose sample v satisfies v >= threshold and v > each of its 26
// neighbours, or v <= -threshold and v < each of them, and returns how many.
int scanDogRow(const pixel_t* const* rows, int w, float_t threshold, int* columns);
// The same with four lanes (the baseline instruction set) and with eight (only
// where processorHasAvx()).
int scanDogRowSse2(const pixel_t* const* rows, int w, float_t threshold, int* columns);
int scanDogRowAvx(const pixel_t* const* rows, int w, float_t threshold, int* columns);
bool processorHasAvx();

}  // namespace Detail
}  // namespace SiftEngine

#endif
