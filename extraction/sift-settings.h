#ifndef TAVORIN_EXTRACTION_SIFT_SETTINGS_H
#define TAVORIN_EXTRACTION_SIFT_SETTINGS_H

// Every constant of the SIFT engine and its driver, with its unit and the
// stage it acts in. The algorithm's parameters fix the results (changing one
// changes the keypoints); the tuning constants only move work and memory
// around and leave every result as it is. Internal (not installed).
#include <climits>
#include <cstddef>
#include <cstdint>

namespace SiftEngine {
namespace Settings {

// ---------------------------------------------------------------- driver defaults
// What an extraction uses when nobody says otherwise (the service says nothing).
const int defaultLevels = 3;           // S: scale steps per octave
const int maxLevels = (1 << 28) - 1;   // larger S would take the level arithmetic (S + 1 and beyond) out of an int
const int defaultFirstOctave = -1;     // omin: -1 doubles the input
const int autoOctaves = -1;            // octave count chosen from the image size
// The automatic octave count stops this many octaves before one sample: the
// smallest octave keeps at least 2^3 samples across (see octaveCount).
const int octavesKeptAboveOneSample = 3;
const float defaultThreshold = static_cast<float>(0.04 / 3 / 2);  // DoG units (samples 0-1), 0.0066666668
const float defaultEdgeThreshold = 10.0f;  // ratio of principal curvatures
const float defaultMagnif = 1.5f;          // descriptor bin side, in keypoint sigmas
const float inputBlur = 0.5f;              // sigman: blur already in the input, input pixels
const double baseBlur = 1.6;               // sigma0 = baseBlur * 2^(1/S), octave samples
const int firstLevel = -1;                 // smin: levels held below level 0
const int levelsAboveLast = 1;             // smax = S + levelsAboveLast
// Images above this many pixels are refused before anything is allocated
// (the image classes refuse them too).
const int64_t maxPixels = int64_t(1) << 28;

// ---------------------------------------------------------------- engine defaults
const float engineMagnif = 3.0f;  // magnif of a new engine, before the driver sets its own

// ---------------------------------------------------------------- scale space
// Smoothing kernels reach this many standard deviations either side (W = ceil(4 s)).
const float kernelHalfWidthSigmas = 4.0f;
// Rows doubled per pass of the upsampling (cache blocking; tuning).
const int upsampleRowBlock = 16;
// Smoothing goes in strips of at most this many columns, so that its ring of
// rows stays in the cache (tuning).
const int smoothStripColumns = 1024;

// ---------------------------------------------------------------- detection
// A DoG sample is a candidate when its magnitude reaches this share of the
// threshold (DoG units) and it beats its 26 neighbours.
const float candidateThresholdShare = 0.8f;
// Refinement moves a candidate one sample when its offset exceeds this
// (octave samples), for at most this many evaluations.
const float refineMoveOffset = 0.6f;
const int refineEvaluations = 5;
// A refined keypoint whose offset reaches this (octave samples, or levels) is dropped.
const float refineOffsetLimit = 1.5f;
// Pivots below this make the offset 0 (a flat neighbourhood).
const float singularPivot = 1e-10f;

// ---------------------------------------------------------------- orientations
const int orientationBins = 36;          // bins of 10 degrees
const float orientationSigmas = 1.5f;    // window sigma, in keypoint sigmas
const float orientationRadius = 3.0f;    // window half-width, in window sigmas
const double orientationDiscSlack = 0.5;  // samples with r^2 >= W^2 + this (samples^2) are left out
const int orientationSmoothingPasses = 6;  // circular three-tap box filters
const float orientationPeakShare = 0.8f;   // peaks below this share of the highest are dropped
const int maxOrientations = 4;

// ---------------------------------------------------------------- descriptors
const int descriptorSpatialBins = 4;  // per side
const int descriptorAngleBins = 8;    // of 45 degrees
const int descriptorLength = descriptorSpatialBins * descriptorSpatialBins * descriptorAngleBins;  // 128
// Window half-width: sqrt(2) * bin side * windowBins / 2 + 0.5 octave samples.
const float descriptorWindowBins = 5.0f;
const float descriptorWeightDivisor = 8.0f;  // Gaussian weight exp(-(nx^2 + ny^2) / 8): sigma 2 bins
const float descriptorClip = 0.2f;           // normalised values are clipped here, then normalised again
// The window weights' exp(-x) takes arguments up to this; larger ones count
// as this one (only outside keypoints of tiny scale reach it).
const float windowExpMax = 25.0f;

// ---------------------------------------------------------------- records and files
const int frameValues = 6;  // x, y, sigma, orientation, level, octave
const int recordValues = frameValues + descriptorLength;  // 134
// The byte encoding of a descriptor value d: low 8 bits of (int16) (512 d).
const float descriptorByteScale = 512.0f;
const int keyPositionDecimals = 2;     // x, y, sigma in the key file (input pixels)
const int keyOrientationDecimals = 3;  // orientation in the key file (radians)
// Key and descriptor files are written through buffers of this many bytes.
const int outputBufferBytes = 1 << 16;
// A PGM comment line, its line end included, is at most this long; a longer
// one fails the stream (the engine's PGM reader).
const int pgmCommentLineBytes = 1024;
// Scale-space samples are converted to bytes this many at a time (tuning).
const int sampleConversionBlock = 1024;

// ---------------------------------------------------------------- threads (tuning)
// A row loop gives each thread at least this many rows; smaller loops stay on
// the caller's thread.
const int minRowsPerThread = 16;
// Loops whose blocks cost little to split go in this many blocks a thread, so
// that the other threads take over the blocks of one that is held up.
const int blocksPerThread = 4;
// Smoothing blocks hold at least this many kernel half-widths of rows: each
// block also smooths the 2W rows its edges read.
const int smoothBlockHalfWidths = 8;
// Keypoints described between two emissions of their records.
const size_t keypointChunk = 1024;
// Keypoints a thread describes at a time, at least.
const int minKeypointsPerBlock = 8;

// ---------------------------------------------------------------- gradient cache (tuning)
// The windows compute the cache in tiles of this many interior rows and columns.
const int gradTileRows = 8;
const int gradTileColumns = 32;

// ---------------------------------------------------------------- windows (tuning)
const int windowRowSegment = 128;        // samples of a row per stage
const int descriptorBatchSize = 256;     // packed samples per descriptor batch (>= windowRowSegment)
const int orientationBatchSize = 512;    // samples per orientation batch (a 29 x 29 window in two)
const int orientationSpareBins = 8;      // bins that take samples without an angle
const int cacheLineFloats = 16;          // prefetch step: 64 bytes

// ---------------------------------------------------------------- kept buffers (tuning)
// Engine buffers kept between extractions, per extractor (or per thread for
// engines that have none), so the next image of the same size writes into
// memory that is already mapped. Bytes; the larger sets are freed instead.
// 256 MiB keeps the buffers of inputs up to about two megapixels.
const int64_t defaultSpareBytes = int64_t(256) << 20;

}  // namespace Settings
}  // namespace SiftEngine

#endif
