#ifndef TAVORIN_EXTRACTION_SIFT_EMIT_H
#define TAVORIN_EXTRACTION_SIFT_EMIT_H

// How results leave an engine, for the driver and the extractor alike: the
// per-keypoint loop that makes records (orientations, descriptors, encoding,
// the key file's lines) and the scale space handed back. Internal (not
// installed).
#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "extraction/extractor.h"
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// Where records go. Each record is appended to *records; with take set,
// records holds only the record being made and take gets each when complete.
struct RecordOutput {
  std::ostream* keyStream = nullptr;   // the key file (open), or null
  bool plainText = false;              // keyStream writes numbers as the "C" locale does
  std::ostream* descStream = nullptr;  // the binary descriptor file, with binary
  bool binary = false;                 // descriptors go to descStream, not the key line
  int* count = nullptr;                // one more per record whose descriptor is output
  std::vector<double>* records = nullptr;
  const RecordTaker* take = nullptr;
};

// The records of keypoints[0..n) in order. Without angles (detected
// keypoints): one record per orientation (per the options), a keypoint the
// engine cannot use printing "!" on standard error and giving none. With
// angles: keypoint i has the one orientation angles[i] and always a
// descriptor (zeros where the engine cannot use it), and the key file
// separates its numbers by two spaces. On several threads (the engine's pool)
// keypoints are described a chunk at a time and emitted in order, so the
// output is the same.
void emitKeypoints(Sift& sift, const Sift::Keypoint* keypoints, const float* angles, size_t n,
                   const ExtractionOptions& options, RecordOutput& out);

// Appends octave o's levels 0 to S - 1 to gss as the driver hands them back,
// filling vectors taken from recycle (when given) where they are large enough;
// handBackLevel appends level s of octave o to the octave's entry.
void handBackOctave(const Sift& sift, int o, HandedBackScaleSpace& gss, HandedBackScaleSpace* recycle);
void handBackLevel(const Sift& sift, int o, int s, std::vector<std::vector<int>>& octave,
                   HandedBackScaleSpace* recycle);

// An engine for a width x height image with the options' parameters, nothing
// built yet (see Sift::process and Sift::beginOctaves).
std::unique_ptr<Sift> engineFor(const ExtractionOptions& options, int width, int height);

}  // namespace Detail
}  // namespace SiftEngine

#endif
