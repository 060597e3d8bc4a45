#ifndef TAVORIN_EXTRACTION_SIFT_INTERNAL_H
#define TAVORIN_EXTRACTION_SIFT_INTERNAL_H

// Pieces of the engine and the driver that tests reach directly; not
// installed with the public headers.

#include <iosfwd>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// The detector's candidate scan (see ScanRow in sift-kernels.h) in the
// fastest version this processor runs; with four lanes (SSE2) and with eight
// (AVX, only where processorHasAvx()), on x86 builds with the x86 kernels
// only (see sift-simd.h).
int scanDogRow(const pixel_t* const* rows, int w, float_t threshold, int* columns);
// The x86-64 baseline's scan (SSE2; the reference loop off x86).
int scanDogRowBaseline(const pixel_t* const* rows, int w, float_t threshold, int* columns);
int scanDogRowSse2(const pixel_t* const* rows, int w, float_t threshold, int* columns);
int scanDogRowAvx(const pixel_t* const* rows, int w, float_t threshold, int* columns);
// Sixteen lanes, where cpuHasAvx512() (sift-cpu.h).
int scanDogRowAvx512(const pixel_t* const* rows, int w, float_t threshold, int* columns);
bool processorHasAvx();
// Doubles the width x height image src into dst (2 width x 2 height): the
// result of copyAndUpsampleRows twice (rows, then columns), in one pass over
// dst, its rows split over the pool's threads.
void upsampleDouble(pixel_t* dst, const pixel_t* src, int width, int height, ThreadPool* pool);
// copyAndDownsample with its rows split over the pool's threads.
void downsample(pixel_t* dst, const pixel_t* src, int width, int height, int d, ThreadPool* pool);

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
// [0, 1] (NaN counts as 0), times 255, plus 0.5, truncated. The fastest
// version of this build, the portable loop, and SSE2 lanes (x86 kernels only).
void samplesToBytes(const float* in, int n, int* out);
void samplesToBytesPortable(const float* in, int n, int* out);
void samplesToBytesSse2(const float* in, int n, int* out);

// The byte encoding of 128 descriptor values (see insertDescriptor) into
// bytes, and the same bytes as doubles into values; versions as above.
void encodeDescriptor(const float* descr, unsigned char* bytes, double* values);
void encodeDescriptorPortable(const float* descr, unsigned char* bytes, double* values);
void encodeDescriptorSse2(const float* descr, unsigned char* bytes, double* values);

// " b" in decimal for each of the 128 bytes, as a plain stream writes them;
// returns the end of the text (at most 512 characters). Each byte's four
// characters are copied whole and the end moves by its length, so nothing is
// written at or past p + 4 * 128.
char* appendDescriptorText(char* p, const unsigned char* bytes);

}  // namespace Detail
}  // namespace SiftEngine

#endif
