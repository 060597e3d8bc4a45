#ifndef TAVORIN_SERVICE_KEYPOINTEXTRACTOR_H
#define TAVORIN_SERVICE_KEYPOINTEXTRACTOR_H

// Keypoints of 8-bit images, extracted reentrantly with the service's
// settings: what the service's training and recognition extract with, and
// what a program (a command, a server's thread, a Python binding) uses to get
// keypoints of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "extraction/extractor.h"
#include "image/ImageBuffer.h"
#include "records/keypoint.h"

typedef std::vector<std::vector<std::vector<int>>> GaussianSpace;

// Owns its engine buffers and its threads: extractors on different threads
// share nothing (only the process-wide keypoint ID counter, which is
// atomic), so two extract concurrently with the results of running alone.
// One extractor is used by one thread at a time. Results are the same for
// every thread count and equal the driver's with the service's argument
// vector (first octave -1, 3 levels, threshold 0.04 / 3 / 2, edge threshold
// 10, magnif 1.5, byte descriptors) on the same arithmetic.
class KeypointExtractor {
public:
  KeypointExtractor();

  // Threads of the row loops and keypoints: n >= 1, or 0 (the default) to
  // follow SiftEngine::getExtractionThreads() (1 unless the program says).
  void setThreads(int n);
  int getThreads() const;  // the count in effect

  // Engine buffers kept between extractions, bytes (0 keeps none; negative,
  // the default, follows SiftEngine::getSpareBufferBytes()).
  void setSpareBytes(int64_t bytes);

  // The exact path (true) or the fast path (false) of the engine, whatever
  // the process-wide choice (see SiftEngine::setExactArithmetic);
  // followProcessArithmetic, the default, takes the process-wide choice.
  void setExactArithmetic(bool exact);
  void followProcessArithmetic();
  bool exactArithmetic() const;

  // Whether extract hands back the scale space when it is given somewhere to
  // put it (true by default). The service gives it each image it takes: off,
  // stored and test images keep no scale space, and peak memory drops by
  // about 64 bytes per input pixel.
  void setScaleSpaceKept(bool keep);
  bool scaleSpaceKept() const;

  // Extracts image (row by row, 1 x 1 to 2^28 pixels; only read). Appends
  // the new keypoints (new'ed, the caller's; image and model frames equal,
  // 128 descriptor values 0-255, fresh IDs from the process-wide counter)
  // to keypoints and, when gss is given and the scale space is kept, the
  // driver's scale space (per octave, levels 0 to 2, each {width, height,
  // samples 0-255}) to *gss. True on success; false with *error (when given)
  // saying why (no pixels, too large, out of memory), and then nothing is
  // appended to either.
  bool extract(const ImageBuffer& image, std::vector<keypoint*>& keypoints, GaussianSpace* gss, std::string* error);

  // The vectors of a scale space no longer wanted (old is emptied): the next
  // extraction that hands one back fills them again instead of fresh memory.
  void recycle(GaussianSpace& old);

private:
  SiftEngine::Extractor engine_;
  bool keepScaleSpace_;
};

#endif
