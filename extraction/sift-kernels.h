#ifndef TAVORIN_EXTRACTION_SIFT_KERNELS_H
#define TAVORIN_EXTRACTION_SIFT_KERNELS_H

// The engine's hot components, each in three kinds of version of one
// signature: the straightforward one (the *_reference.cpp files: the
// defining loops, one sample at a time); the exact path's, faster and giving
// the same bits; and the fast path's, within a stated tolerance of them (see
// Sift::setExactArithmetic), one per instruction set. An engine runs the set
// its kernels field names. Internal (not installed).
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// Rows [first, end) of the Gaussian smoothing of the width x height image
// src into dst (another buffer of that shape) with the 2W + 1 taps of
// filter: the taps over the rows of the first pass (rows clamped), each of
// those the taps over the samples of a row of src (end samples replicated),
// both sums from zero in increasing tap order.
typedef void (*SmoothRows)(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                           int first, int end);

// Gradient modulus and angle of the samples of rows [yFirst, yEnd) and
// columns [xFirst, xEnd) of level L (w samples wide; interior samples only)
// into the planes M and A, sample (x, y) at y w + x: the central differences
// gx = (L(x+1) - L(x-1)) / 2, gy likewise, modulus sqrt(gx^2 + gy^2) in
// single precision and angle gradientAngle(gx, gy).
typedef void (*GradientRows)(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                             int xEnd);

// A keypoint's window on the gradient cache of its level, as its wrapper
// (Sift::computeKeypointOrientations, computeKeypointDescriptor) prepares
// it: the samples with offsets [xFirst, xLast] x [yFirst, yLast] from (xi, yi)
// hold their gradients (the square of half-width W clipped to the interior).
struct WindowFrame {
  const pixel_t* M;  // the level's gradient cache: modulus and angle planes (see GradientRows)
  const pixel_t* A;
  int w, h;          // octave size, samples
  float_t period;    // input pixels per octave sample
  float_t sigma;     // keypoint scale, input pixels
  float_t xk, yk;    // keypoint position, octave samples
  int xi, yi;        // nearest sample
  int W;             // half-width, samples
  int xFirst, xLast, yFirst, yLast;
};

// Up to four orientations (radians, [0, 2pi)) into angles; returns how many.
typedef int (*OrientationWindow)(const WindowFrame& frame, float_t* angles);
// The 128 values for orientation angle (radians), with bins of magnif
// keypoint sigmas, normalised and clipped when normalize.
typedef void (*DescriptorWindow)(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                                 float_t* descr);

// The detector's candidate test over one interior row of a DoG level. rows[0..8]
// point at the rows y - 1, y, y + 1 (each w samples) of the levels s - 1, s and
// s + 1, in that order. Writes, in increasing order, every column x from 1 to
// w - 2 whose sample v satisfies v >= threshold and v > each of its 26
// neighbours, or v <= -threshold and v < each of them, and returns how many.
typedef int (*ScanRow)(const pixel_t* const* rows, int w, float_t threshold, int* columns);

struct Kernels {
  const char* name;
  SmoothRows smoothRows;
  GradientRows gradientRows;
  OrientationWindow orientationWindow;
  DescriptorWindow descriptorWindow;
  ScanRow scanRow;
};

// The defining loops.
extern const Kernels referenceKernels;
// The exact path: the fastest versions of this processor that give the
// reference's bits.
extern const Kernels exactKernels;
// The fast path on each instruction set: the portable code, the x86-64
// baseline (SSE2), AVX2 with fused multiply-add, AVX-512. Off x86, and in
// the portable build, all four run the portable code.
extern const Kernels fastPortableKernels;
extern const Kernels fastSse2Kernels;
extern const Kernels fastAvx2Kernels;
extern const Kernels fastAvx512Kernels;
// The fast tables this processor runs, the best last; and the best.
std::vector<const Kernels*> fastKernelTargets();
const Kernels* fastKernels();
// What a new engine runs: exactKernels while getExactArithmetic(), else fastKernels().
const Kernels* defaultKernels();

// The versions, for tests and for the tables above (the smoothing ones are
// in sift-smooth.h).
void smoothRowsReference(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                         int first, int end);
// One pass of econvolve, rows [first, end).
void convolveRowsReference(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter,
                           int W, int first, int end);
void gradientRowsReference(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                           int xEnd);
void gradientRowsExact(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst, int xEnd);
void gradientRowsFastPortable(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                              int xEnd);
void gradientRowsFastAvx2(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                          int xEnd);
void gradientRowsFastAvx512(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst,
                            int xEnd);
int orientationWindowReference(const WindowFrame& frame, float_t* angles);
int orientationWindowExact(const WindowFrame& frame, float_t* angles);
int orientationWindowFastPortable(const WindowFrame& frame, float_t* angles);
int orientationWindowFastAvx2(const WindowFrame& frame, float_t* angles);
int orientationWindowFastAvx512(const WindowFrame& frame, float_t* angles);
void descriptorWindowReference(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                               float_t* descr);
void descriptorWindowExact(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                           float_t* descr);
void descriptorWindowFastPortable(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                                  float_t* descr);
void descriptorWindowFastAvx2(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                              float_t* descr);
void descriptorWindowFastAvx512(const WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                                float_t* descr);
int scanDogRowReference(const pixel_t* const* rows, int w, float_t threshold, int* columns);

// The fast path's window weight exp(-x) in single precision, relative error
// below 3e-7 for x in [0, 25] (larger x and NaN count as 25, negative as 0).
float_t fastWindowExp(float_t x);
// The fast path's single-precision gradient angle: atan2(gy, gx) moved into
// [0, 2pi] (see sift-grad-fast.cpp), within 1e-6 rad of gradientAngle.
float_t fastGradientAngle(float_t gx, float_t gy);

// Helpers the versions share, so that both read the same window.
// The descriptor's and the orientation histogram's window half-widths:
// a half-width large enough to cover the whole octave behaves like an
// infinite one and is capped to keep the int arithmetic in range.
int windowHalfWidth(float_t wf, int w, int h);
// a - b reduced into [0, 2pi) with the single-precision 2pi.
float_t mod2pi(float_t x);
// Smooths the 36-bin histogram and picks its peaks (the end of every version).
int orientationPeaks(float_t* hist, float_t* angles);
// The samples of each row of an orientation window inside its disc, by the
// defining test (r^2 below W^2 + 1/2, computed as the reference does):
// row ys from offset first[ys - yFirst] to last[ys - yFirst] (first > last:
// none). The disc is convex, so they are one run per row.
void orientationDisc(const WindowFrame& frame, int* first, int* last);
// Normalises, clips and normalises again (the end of both descriptor versions).
void finishDescriptor(float_t* descr, bool normalize);
// Conversion toward zero that saturates instead of overflowing; NaN gives INT_MIN.
int truncToInt(float_t f);

}  // namespace Detail
}  // namespace SiftEngine

#endif
