#ifndef TAVORIN_CATALOGUE_INTERNAL_H
#define TAVORIN_CATALOGUE_INTERNAL_H

// What the catalogue's operation files share and no caller needs: the
// process-wide lock, the loaded recognition state, prepared training images,
// names and references, and the wrapper that turns thrown failures into
// results.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "catalogue/store.h"
#include "service/SiftTavorin.h"

// An image fitted to a model with at most this error is merged into it (the
// service's fixed limit); the duplicate check uses the same limit.
const double kMergeErrorLimit = 3.2;

// The keygroup ID counter is process-wide and not atomic, and the service's
// file operations use process-wide streams: every learning and every text
// import or export by any catalogue holds this lock.
std::mutex& catalogueServiceMutex();

// The knowledge base as last loaded, and where its records live in the store.
struct Catalogue::Loaded {
  std::unique_ptr<SiftTavorin> service;
  ModelPlaces places;
  long long generation = -1;
  bool valid = false;
  long long loads = 0;  // loads so far: the records of an earlier one are gone
};

// One training image, extracted (keypoints taken from the extraction, IDs
// given in the write transaction) and, when images are kept, with its pixels
// and scale space. Deletes the keypoints it still holds.
struct Catalogue::Prepared {
  std::string label;
  int width = 0;
  int height = 0;
  uint64_t pixelHash = 0;
  bool extracted = false;
  std::vector<keypoint*> keypoints;
  GaussianSpace scaleSpace;
  std::string pixels;
  int imageID = -1;

  Prepared() = default;
  Prepared(Prepared&& other) noexcept;
  Prepared& operator=(Prepared&&) = delete;
  Prepared(const Prepared&) = delete;
  ~Prepared();
  // The keypoints now belong to the knowledge base.
  void handOver() { keypoints.clear(); }
};

// What the training loop hands each learning step: the writer's store, the
// loaded service, the counters, and for add-model and add-view the object.
struct Catalogue::Training {
  CatalogueStore& store;
  SiftTavorin& tavorin;
  CatalogueCounters& counters;
  ObjectRow object;
  ::object* target;
  int nextModelID;
};

// A reading connection: one of the catalogue's own for a file (so reads run
// beside a change), the writer's for an in-memory catalogue (holding the
// writer lock meanwhile).
class Catalogue::Reader {
public:
  explicit Reader(Catalogue& catalogue);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  CatalogueStore& store() { return *store_; }

private:
  Catalogue& catalogue_;
  std::unique_ptr<CatalogueStore> own_;
  CatalogueStore* store_ = nullptr;
  std::unique_lock<std::mutex> writerLock_;
};

// Runs f, turning a thrown CatalogueFailure (or any other exception) into
// the result's error.
template <typename T, typename F>
CatalogueResult<T> catalogueCall(F&& f) {
  CatalogueResult<T> result;
  try {
    result.value = f();
  } catch (const CatalogueFailure& failure) {
    result.error = failure.error;
  } catch (const std::bad_alloc&) {
    result.error = CatalogueError(CatalogueErrorKind::io, "out of memory");
  } catch (const std::exception& e) {
    result.error = CatalogueError(CatalogueErrorKind::io, e.what());
  }
  return result;
}

// Names: why a name cannot be given, or empty when it can.
std::string catalogueNameProblem(const std::string& name);
// The name a label suggests ("dir/cat.png" gives "cat"), made valid.
std::string nameFromLabel(const std::string& label);
// A decimal integer, the whole text; false otherwise.
bool parseCatalogueID(const std::string& text, int& id);

// The object or model a reference names (kind notFound when none).
ObjectRow resolveObject(CatalogueStore& store, const std::string& ref);
ModelRow resolveModel(CatalogueStore& store, const ObjectRow& object, const std::string& ref);

// Keeps what the library writes to std::cerr meanwhile (the service's file
// operations print their failures there besides lastError()), so that the
// catalogue reports each failure once. Use under catalogueServiceMutex().
class CerrSilence {
public:
  CerrSilence() : old_(nullptr) { old_ = std::cerr.rdbuf(buffer_.rdbuf()); }
  ~CerrSilence() { std::cerr.rdbuf(old_); }
  CerrSilence(const CerrSilence&) = delete;
  CerrSilence& operator=(const CerrSilence&) = delete;

private:
  std::streambuf* old_;
  std::ostringstream buffer_;
};

// One of the catalogue's extractors, for one thread while it is held: a
// free one from the catalogue's pool or a new one, given back when done.
class Catalogue::ExtractorLease {
public:
  explicit ExtractorLease(Catalogue& catalogue);
  ~ExtractorLease();
  ExtractorLease(const ExtractorLease&) = delete;
  ExtractorLease& operator=(const ExtractorLease&) = delete;
  KeypointExtractor& get() { return *extractor_; }

private:
  Catalogue& catalogue_;
  std::unique_ptr<KeypointExtractor> extractor_;
};

// Extracts an image with the extractor; throws an extraction error naming
// the image when it fails. The scale space is handed back only when asked.
void extractWith(KeypointExtractor& extractor, const CatalogueImage& image, std::vector<keypoint*>& keypoints,
                 GaussianSpace* scaleSpace);

// Deletes the keypoints and empties the list.
void deleteKeypoints(std::vector<keypoint*>& keypoints);
// A fresh keypoint with k's ID, frames and descriptor, and none of the match
// state that searches and matching leave on k.
keypoint* frameCopy(const keypoint* k);

// 64-bit FNV-1a over an image's size and pixels.
uint64_t catalogueImageHash(const ImageBuffer& image);
// Whether an image buffer can be extracted (pixels present, a sane size).
void checkUsableImage(const CatalogueImage& image);

#endif
