// The detector's candidate scan one sample at a time: the defining test, and
// the columns that the vector scans leave over at the end of a row.
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"

namespace SiftEngine {
namespace Detail {

int scanDogRowFrom(const pixel_t* const* rows, int x, int w, float_t threshold, int* columns) {
  int n = 0;
  for (; x <= w - 2; ++x) {
    const float_t v = rows[4][x];
    bool isMax = v >= threshold;
    bool isMin = v <= -threshold;
    if (!isMax && !isMin) continue;
    for (int r = 0; r < 9; ++r)
      for (int i = -1; i <= 1; ++i) {
        if (r == 4 && i == 0) continue;
        const float_t nb = rows[r][x + i];
        if (!(v > nb)) isMax = false;
        if (!(v < nb)) isMin = false;
      }
    if (isMax || isMin) columns[n++] = x;
  }
  return n;
}

int scanDogRowReference(const pixel_t* const* rows, int w, float_t threshold, int* columns) {
  return scanDogRowFrom(rows, 1, w, threshold, columns);
}

}  // namespace Detail
}  // namespace SiftEngine
