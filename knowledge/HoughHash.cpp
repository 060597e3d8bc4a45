// The pose-bin key of the Hough accumulator: its hash and equality.

#include "knowledge/HoughHash.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace {
// Truncation toward zero to 32 bits; a value that is not finite or out of range
// gives the most negative int, as the hardware conversion does.
int32_t truncToInt(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}
}  // namespace

int hashHoughKey(HoughKey* k) {
  int32_t p = truncToInt(k->scaleBin * k->orientationBin * 1024) % (1 << 30);
  int32_t q = truncToInt(k->xBin * k->yBin) % (1 << 30);
  uint32_t r = static_cast<uint32_t>(p) * static_cast<uint32_t>(q);
  r <<= 12;
  int32_t s = static_cast<int32_t>(r);
  if (s == INT32_MIN) return s;
  return s < 0 ? -s : s;
}

bool HoughKeyEquals(HoughKey* a, HoughKey* b) {
  return a->model == b->model && a->xBin == b->xBin && a->yBin == b->yBin &&
         a->scaleBin == b->scaleBin && a->orientationBin == b->orientationBin;
}
