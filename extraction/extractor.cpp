// Reentrant extraction: an image walked octave by octave on an extractor's
// own threads and buffers, records handed on as they are complete.
#include "extraction/extractor.h"

#include <cmath>
#include <climits>
#include <exception>
#include <new>
#include <sstream>

#include "extraction/sift-buffers.h"
#include "extraction/sift-emit.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"

namespace SiftEngine {

// Runs one image through a freshly made engine, octave by octave, handing records to the caller's
// taker during the walk. run checks options and image first, then lends the engine this
// extractor's threads and buffers, which outlive it and serve the next run. Thread count and
// arithmetic are stored either as a choice or as a marker to follow the process-wide setting,
// resolved when read. Failures end as a text in run, where an empty text means success.
ExtractionOptions::ExtractionOptions()
    : levels(Settings::defaultLevels), firstOctave(Settings::defaultFirstOctave), octaves(Settings::autoOctaves),
      threshold(Settings::defaultThreshold), edgeThreshold(Settings::defaultEdgeThreshold),
      magnif(Settings::defaultMagnif), orientations(true), descriptors(true), normalize(true), floatingPoint(false) {}

// For 640 x 480 the shorter side counts: log2(480) is about 8.9, floored to 8, and firstOctave -1
// raises that to 9 before the constant is taken off. The subtraction is done in 64 bits so that an
// extreme firstOctave cannot overflow before the clamp.
int automaticOctaves(int width, int height, int firstOctave) {
  const int64_t o = static_cast<int64_t>(std::floor(std::log2(static_cast<double>(std::min(width, height))))) -
                    firstOctave - Settings::octavesKeptAboveOneSample;
  return o < 1 ? 1 : (o > INT_MAX ? INT_MAX : static_cast<int>(o));
}

Extractor::Extractor() : threads_(0), arithmetic_(-1), buffers_(new Detail::BufferPool()) {}

Extractor::~Extractor() = default;

void Extractor::setThreads(int n) { threads_ = n < 0 ? 0 : n; }

int Extractor::threads() const { return threads_ >= 1 ? threads_ : getExtractionThreads(); }

void Extractor::setExactArithmetic(bool exact) { arithmetic_ = exact ? 1 : 0; }

void Extractor::followProcessArithmetic() { arithmetic_ = -1; }

bool Extractor::exactArithmetic() const { return arithmetic_ < 0 ? getExactArithmetic() : arithmetic_ == 1; }

void Extractor::setSpareBytes(int64_t bytes) { buffers_->setLimit(bytes); }

int64_t Extractor::keptBytes() const { return buffers_->keptBytes(); }

Detail::ThreadPool* Extractor::pool() {
  const int n = threads();
  if (n <= 1) return nullptr;
  // The old pool is destroyed before its successor is built, so the two never exist together, and
  // a throwing constructor leaves pool_ null for the next call to fill.
  if (!pool_ || pool_->size() != n) {
    pool_.reset();
    pool_.reset(new Detail::ThreadPool(n));
  }
  return pool_.get();
}

void Extractor::recycle(HandedBackScaleSpace& old) {
  for (auto& octave : old) spare_.push_back(std::move(octave));
  old.clear();
}

namespace {

std::string invalidOptions(const ExtractionOptions& o) {
  if (o.levels < 1 || o.levels > Settings::maxLevels) return "the number of levels must lie between 1 and 2^28 - 1";
  if (o.octaves != Settings::autoOctaves && o.octaves < 1) return "the number of octaves cannot be smaller than one";
  return std::string();
}

}  // namespace

bool Extractor::run(const ExtractionOptions& options, const pixel_t* image, int width, int height,
                    const RecordTaker& take, HandedBackScaleSpace* gss, std::string* error) {
  // gss may already hold octaves from earlier runs; a failure cuts it back to this size and no
  // further.
  const size_t octavesBefore = gss ? gss->size() : 0;
  std::string why = invalidOptions(options);
  if (why.empty() && (!image || width < 1 || height < 1)) why = "the image holds no pixels";
  // Widened before multiplying: 65536 x 65536 is 2^32, which would overflow int and could slip
  // past the limit.
  if (why.empty() && static_cast<int64_t>(width) * height > Settings::maxPixels) {
    std::ostringstream m;
    m << "the image of " << width << " x " << height << " pixels is larger than 2^28 pixels";
    why = m.str();
  }
  if (why.empty()) {
    try {
      // Local to the try block, so the engine is gone before any handler runs and before the pools
      // it borrows.
      std::unique_ptr<Sift> sift = Detail::engineFor(options, width, height);
      sift->setExactArithmetic(exactArithmetic());
      sift->walking = true;
      sift->threads = pool();
      sift->buffers = buffers_.get();
      std::vector<double> record;
      record.reserve(Settings::recordValues);
      int count = 0;
      Detail::RecordOutput out;
      out.count = &count;
      out.records = &record;
      out.take = &take;
      sift->beginOctaves(image, width, height);
      Sift& engine = *sift;
      for (int o = sift->omin; o < sift->omin + sift->O; ++o) {
        // Appended before the walk, because the level callback fills gss->back().
        if (gss) gss->emplace_back();
        // Only this octave's keypoints: the earlier ones are out already.
        sift->keypoints.clear();
        sift->walkOctave(
            o, options.threshold, options.edgeThreshold,
            [&](int s) {
              // With S = 3 only levels 0, 1 and 2 are handed back.
              if (gss && s >= 0 && s < engine.S) Detail::handBackLevel(engine, o, s, gss->back(), &spare_);
            },
            [&](size_t first, size_t end) {
              Detail::emitKeypoints(engine, engine.keypoints.data() + first, nullptr, end - first, options, out);
            });
      }
    } catch (const std::bad_alloc&) {
      // This handler must precede the std::exception one, which would catch bad_alloc as well.
      std::ostringstream m;
      m << "out of memory for the " << width << " x " << height << " image";
      why = m.str();
    } catch (const Exception& e) {
      why = e.msg;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unexpected failure";
    }
  }
  // Reached on success and failure alike, even for rejected options, so recycled vectors last for
  // one run only.
  spare_.clear();
  if (why.empty()) return true;
  if (gss && gss->size() > octavesBefore) gss->resize(octavesBefore);
  if (error) *error = why;
  return false;
}

}  // namespace SiftEngine
