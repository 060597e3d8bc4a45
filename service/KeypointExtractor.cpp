// The service's extraction: 8-bit pixels to single-precision samples, the
// engine walked octave by octave, records to keypoint records.
#include "service/KeypointExtractor.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

namespace {

const size_t kValuesPerRecord = 134;  // x, y, sigma, orientation, level, octave, 128 descriptor values

}  // namespace

KeypointExtractor::KeypointExtractor() : keepScaleSpace_(true) {}

void KeypointExtractor::setThreads(int n) { engine_.setThreads(n); }

int KeypointExtractor::getThreads() const { return engine_.threads(); }

void KeypointExtractor::setSpareBytes(int64_t bytes) { engine_.setSpareBytes(bytes); }

void KeypointExtractor::setExactArithmetic(bool exact) { engine_.setExactArithmetic(exact); }

void KeypointExtractor::followProcessArithmetic() { engine_.followProcessArithmetic(); }

bool KeypointExtractor::exactArithmetic() const { return engine_.exactArithmetic(); }

void KeypointExtractor::setScaleSpaceKept(bool keep) { keepScaleSpace_ = keep; }

bool KeypointExtractor::scaleSpaceKept() const { return keepScaleSpace_; }

void KeypointExtractor::recycle(GaussianSpace& old) { engine_.recycle(old); }

bool KeypointExtractor::extract(const ImageBuffer& image, std::vector<keypoint*>& keypoints, GaussianSpace* gss,
                                std::string* error) {
  if (image.pixels == nullptr || image.width < 1 || image.height < 1) {
    if (error) *error = "the image holds no pixels";
    return false;
  }
  const size_t before = keypoints.size();
  bool ok = false;
  std::string why;
  try {
    const size_t n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // byte / 255 rounded once to single precision, looked up per pixel.
    std::unique_ptr<SiftEngine::pixel_t[]> values(new SiftEngine::pixel_t[n]);
    SiftEngine::pixel_t scaled[256];
    for (int b = 0; b < 256; ++b) scaled[b] = static_cast<SiftEngine::pixel_t>(b / 255.0);
    for (size_t i = 0; i < n; ++i) values[i] = scaled[image.pixels[i]];

    // Each record becomes a keypoint as soon as the engine has it, so the
    // records are never gathered in a vector of their own.
    const SiftEngine::RecordTaker take = [&keypoints](const double* r, size_t count) {
      if (count != kValuesPerRecord) return;
      std::unique_ptr<keypoint> k(new keypoint());
      k->imageX = k->modelX = r[0];
      k->imageY = k->modelY = r[1];
      k->imageScale = k->modelScale = r[2];
      k->imageOrientation = k->modelOrientation = r[3];
      k->scaleIndex = static_cast<int>(r[4]);
      k->octave = static_cast<int>(r[5]);
      k->desc.assign(r + 6, r + kValuesPerRecord);
      keypoints.push_back(k.get());
      k.release();
    };
    ok = engine_.run(SiftEngine::ExtractionOptions(), values.get(), image.width, image.height, take,
                     keepScaleSpace_ ? gss : nullptr, &why);
  } catch (const std::bad_alloc&) {
    why = "out of memory for the image's samples";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (ok) return true;
  for (size_t i = before; i < keypoints.size(); ++i) delete keypoints[i];
  keypoints.resize(before);
  if (error) *error = why;
  return false;
}
