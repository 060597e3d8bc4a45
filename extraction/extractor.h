#ifndef TAVORIN_EXTRACTION_EXTRACTOR_H
#define TAVORIN_EXTRACTION_EXTRACTOR_H

// Reentrant extraction without an argument vector or files: the records of
// one image, computed octave by octave so that only one octave's levels are
// held at a time, on the extractor's own threads and buffers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {

// The scale space as the driver hands it back: per octave, levels 0 to S - 1,
// each {width, height, then width x height samples 0-255 row by row}.
typedef std::vector<std::vector<std::vector<int>>> HandedBackScaleSpace;

// What an extraction computes: the driver's options without its files. The
// defaults are the driver's (and the service's).
struct ExtractionOptions {
  int levels;            // S, scale steps per octave (>= 1)
  int firstOctave;       // omin; -1 doubles the input
  int octaves;           // octave count, or -1: from the image size as the driver chooses it
  float threshold;       // detector threshold, DoG units (samples 0-1)
  float edgeThreshold;   // largest ratio of principal curvatures
  float magnif;          // descriptor bin side, in keypoint sigmas
  bool orientations;     // false: every keypoint gets the one orientation 0
  bool descriptors;      // false: records of 6 values, no descriptor
  bool normalize;        // descriptors normalised and clipped
  bool floatingPoint;    // descriptor values as floats instead of bytes 0-255
  ExtractionOptions();
};

// Each record as soon as it is complete: values[0..n) are x, y, sigma (input
// pixels), orientation (radians), level, octave and, with descriptors, the 128
// descriptor values encoded as the driver encodes them (n = 134, else 6).
typedef std::function<void(const double* values, size_t n)> RecordTaker;

// The octave count the driver chooses for a width x height image: one fewer
// than would leave the smallest octave 8 samples across, at least 1.
int automaticOctaves(int width, int height, int firstOctave);

namespace Detail {
class BufferPool;
class ThreadPool;
}  // namespace Detail

// Extracts images one at a time with buffers and threads of its own: two
// extractors on two threads share nothing, so extractions run concurrently
// with the results of running alone. One extractor is used by one thread at
// a time (it is not locked). Results are the same for every thread count and
// equal the driver's for the same options and arithmetic.
class Extractor {
public:
  Extractor();
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // The threads of this extractor's row loops and keypoints: n >= 1 threads,
  // or 0 (the default) to follow getExtractionThreads(). The workers are made
  // at the first extraction that needs them and kept.
  void setThreads(int n);
  int threads() const;  // the count in effect now

  // The engine buffers kept between extractions, bytes (0 keeps none), or a
  // negative value (the default) to follow getSpareBufferBytes().
  void setSpareBytes(int64_t bytes);
  int64_t keptBytes() const;  // what it keeps now

  // The exact path (true) or the fast path (false) for this extractor's
  // extractions, whatever the process-wide choice (see
  // SiftEngine::setExactArithmetic); followProcessArithmetic, the default,
  // takes the process-wide choice at each extraction.
  void setExactArithmetic(bool exact);
  void followProcessArithmetic();
  bool exactArithmetic() const;  // the choice in effect now

  // Extracts the width x height image (row by row, samples 0 to 1; only read
  // during the call): records go to take as they are complete, in the
  // driver's order; when gss is not null, the scale space is appended to it.
  // True on success. False, with *error saying why (when error is not null),
  // when the image is empty or above 2^28 pixels, the options are invalid,
  // memory was refused, or take threw; then the octaves appended to *gss are
  // taken out again, but records already taken stay taken.
  bool run(const ExtractionOptions& options, const pixel_t* image, int width, int height, const RecordTaker& take,
           HandedBackScaleSpace* gss, std::string* error);

  // Vectors that the next run's hand-back may fill again instead of fresh
  // ones (fewer new pages): old is emptied into them. The next run frees
  // what it does not reuse.
  void recycle(HandedBackScaleSpace& old);

private:
  Detail::ThreadPool* pool();

  int threads_;
  int arithmetic_;  // 1 exact, 0 fast, -1 the process-wide choice
  std::unique_ptr<Detail::ThreadPool> pool_;
  std::unique_ptr<Detail::BufferPool> buffers_;
  HandedBackScaleSpace spare_;
};

}  // namespace SiftEngine

#endif
