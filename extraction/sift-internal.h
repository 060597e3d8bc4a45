#ifndef TAVORIN_EXTRACTION_SIFT_INTERNAL_H
#define TAVORIN_EXTRACTION_SIFT_INTERNAL_H

// Pieces of the engine and the driver that tests reach directly; not
// installed with the public headers.

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// The detector's candidate scan (see ScanRow in sift-kernels.h) in the
// fastest version this processor runs; with four lanes (SSE2) and with eight
// (AVX, only where processorHasAvx()), on x86 builds with the x86 kernels
// only (see sift-simd.h).
int scanDogRow(const pixel_t* const* rows, int w, float_t threshold, int* columns);
int scanDogRowSse2(const pixel_t* const* rows, int w, float_t threshold, int* columns);
int scanDogRowAvx(const pixel_t* const* rows, int w, float_t threshold, int* columns);
bool processorHasAvx();
// The scan one column at a time from column x on (the vector scans' ends).
int scanDogRowFrom(const pixel_t* const* rows, int x, int w, float_t threshold, int* columns);

// The driver's number text. formatFixed writes value as a stream in fixed
// notation with the given precision (0 to 6) writes it under plainNumberStream
// conditions, and returns the number of characters (at most 21), or -1 for a
// value it leaves to the stream (not finite, or 2^53 or more after scaling).
int formatFixed(char* out, float value, int decimals);
// True when os writes numbers as the "C" locale does, with no width, sign,
// point or base decorations and a decimal base, and the rounding mode is to
// nearest: then formatFixed and plain decimal digits give its exact text.
bool plainNumberStream(const std::ostream& os);

// Scale-space samples as the driver hands them back: each value clamped to
// [0, 1] (NaN counts as 0), times 255, plus 0.5, truncated.
void samplesToBytes(const float* in, int n, int* out);

// Takes the driver's records one at a time, as each is complete: values[0..n)
// are what siftdriver would append to its record vector for it.
class RecordSink {
public:
  virtual void take(const double* values, std::size_t n) = 0;

protected:
  ~RecordSink() = default;
};

// siftdriver with every record handed to sink instead of appended to a
// vector; otherwise the same (files, count, gss, result). A sink that throws
// ends the extraction as an error does.
Sift* siftdriverToSink(int argc, char** argv, int* count, RecordSink& sink,
                       std::vector<std::vector<std::vector<int>>>& gss, pixel_t* image, int width, int height);

}  // namespace Detail
}  // namespace SiftEngine

#endif
