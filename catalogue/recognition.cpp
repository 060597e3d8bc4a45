// Recognition: find over a list of images, each extracted on an extractor of
// its own and recognised through the one internal function, which reads the
// loaded knowledge base only; and extraction alone for the keypoints command.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "knowledge/recognition.h"

#include "catalogue/internal.h"
#include "service/Answer.h"

namespace {

Pose poseOf(double scale, double orientation, double columnTranslation, double rowTranslation) {
  Pose p;
  p.scale = scale;
  p.orientation = orientation;
  p.columnTranslation = columnTranslation;
  p.rowTranslation = rowTranslation;
  return p;
}

// Fills IDs, probability, error and pose; inliers and outline are added by recognise when asked
// for, and the names by nameFound.
FoundMatch foundFrom(const SiftMatch& m) {
  FoundMatch f;
  f.objectID = m.objectID;
  f.modelID = m.modelID;
  f.probability = m.probOfMatch;
  f.error = m.error;
  f.pose = poseOf(m.scale, m.orientation, m.columnTranslation, m.rowTranslation);
  return f;
}

// Maps the corners of a model box (left, top, right, bottom) into the image by the pose: rotate
// and scale, then translate. The corners go round the box in order, so joining them in sequence
// draws the outline. With scale 2, orientation 0, translation (10, 5) and box 0, 0, 100, 50, a is
// 2 and b is 0, giving (10, 5), (210, 5), (210, 105), (10, 105).
void setOutline(FoundMatch& f, const double box[4]) {
  const double a = f.pose.scale * std::cos(f.pose.orientation);
  const double b = f.pose.scale * std::sin(f.pose.orientation);
  const double xs[4] = {box[0], box[2], box[2], box[0]};
  const double ys[4] = {box[1], box[1], box[3], box[3]};
  for (int c = 0; c < 4; ++c) {
    f.outlineX[c] = a * xs[c] - b * ys[c] + f.pose.columnTranslation;
    f.outlineY[c] = b * xs[c] + a * ys[c] + f.pose.rowTranslation;
  }
  f.hasOutline = true;
}

// Copies the frame by value, so a mark stays usable after its keypoint is deleted, which both find
// and extractKeypointMarks do.
KeypointMark markOf(const keypoint* k) {
  KeypointMark mark;
  mark.x = k->imageX;
  mark.y = k->imageY;
  mark.scale = k->imageScale;
  mark.orientation = k->imageOrientation;
  return mark;
}

FoundAnswer foundAnswerFrom(const Answer& a, bool marks) {
  FoundAnswer f;
  f.objectID = a.objectID;
  f.objectName = a.objectName;
  f.modelID = a.modelID;
  f.modelName = a.modelName;
  f.probability = a.probability;
  f.error = a.error;
  f.score = a.score;
  f.pose = poseOf(a.scale, a.orientation, a.columnTranslation, a.rowTranslation);
  f.inliers = a.inliers;
  f.support = a.support;
  f.homographyOutline = a.outline == Answer::homographyOutline;
  std::copy(a.homography, a.homography + 9, f.homography);
  std::copy(a.corners, a.corners + 8, f.corners);
  std::copy(a.modelBox, a.modelBox + 4, f.modelBox);
  f.imageWidth = a.imageWidth;
  f.imageHeight = a.imageHeight;
  f.merged = a.merged;
  // The support marks are the one part that depends on the caller's inliers option; the other
  // fields are filled either way.
  if (marks)
    for (const AnswerPair& p : a.pairs)
      f.supportMarks.push_back(KeypointMark{p.imageX, p.imageY, p.imageScale, p.imageOrientation});
  return f;
}

}  // namespace

// Reads loaded_ without locking, so the caller must hold stateMutex_ and have checked that the
// index is current, as atPrepared does for find. A negative objectID means no restriction to one
// object. Returns the candidates as matches and replaces the contents of answers; failures are
// thrown.
std::vector<FoundMatch> Catalogue::recognise(std::vector<keypoint*>& keypoints, int objectID, bool inliers,
                                             const ModelFrames& frames, std::vector<FoundAnswer>& answers,
                                             const ShardContext* shard, bool searched) {
  SiftTavorin& tavorin = *loaded_->service;
  const KnowledgeBase& kb = tavorin.knowledgeBase;
  recognitionResult result;
  // The one-call path serves the plain case. With a shard, or when the keypoints were searched
  // beforehand, search and recognition run as separate steps so that facts from elsewhere can come
  // in between.
  if (shard == nullptr && !searched) {
    if (!::recognise(kb, keypoints, objectID >= 0, objectID, result))
      throwCatalogueError(CatalogueErrorKind::io, "recognition failed: " + result.error);
  } else {
    std::string error;
    // When searched is set, the keypoints must already carry their search results, and searching
    // again is skipped.
    if (!searched && !::searchForRecognition(kb, keypoints, error))
      throwCatalogueError(CatalogueErrorKind::io, "recognition failed: " + error);
    recognitionElsewhere elsewhere;
    // shard can still be null here, when only searched is set; elsewhere then keeps its defaults.
    if (shard) {
      elsewhere.storedCount = shard->storedKeypoints;
      // Passes the address of the shard's own list, not a copy, so the list must stay unchanged
      // until recogniseSearched returns.
      if (!shard->nearestElsewhere.empty()) elsewhere.nearestSqDists = &shard->nearestElsewhere;
    }
    if (!::recogniseSearched(kb, keypoints, objectID >= 0, objectID, elsewhere, result))
      throwCatalogueError(CatalogueErrorKind::io, "recognition failed: " + result.error);
  }
  std::vector<FoundMatch> found;
  found.reserve(result.candidates.size());
  for (KnowledgeBase::modelMatchingInfo* c : result.candidates) {
    // Null candidates are skipped, so found may be shorter than result.candidates.
    if (c == nullptr) continue;
    // Reads the candidate only, as SiftTavorin::findInImage reports it.
    SiftMatch m;
    tavorin.convertSiftMatchFromModelMatchingInfo(m, *c);
    FoundMatch f = foundFrom(m);
    if (inliers) {
      if (c->pairs)
        for (keypointPair* p : *c->pairs)
          if (p && p->key1) f.inliers.push_back(markOf(p->key1));
      // The recorded frame size is preferred for the outline, as the box from (0, 0) to width and
      // height. Without one, the box comes from the model's stored keypoints, and if that fails
      // too no outline is set.
      auto frame = frames.find(std::make_pair(f.objectID, f.modelID));
      double box[4];
      if (frame != frames.end()) {
        box[0] = 0;
        box[1] = 0;
        box[2] = frame->second.first;
        box[3] = frame->second.second;
        setOutline(f, box);
      } else if (c->model && storedKeypointBox(*c->model, box)) {
        setOutline(f, box);
      }
    }
    found.push_back(f);
  }
  // The answers, from the same recognition (reading the knowledge base only).
  ModelImageSizes sizes;
  for (const auto& frame : frames) sizes[frame.first] = ImageSize{frame.second.first, frame.second.second};
  AnswerOptions options;
  if (shard) options.storedKeypoints = shard->storedKeypoints;
  answers.clear();
  for (const Answer& a : makeAnswers(kb, keypoints, result.storedMatches, result.testMatches,
                                     result.candidates, sizes, options))
    answers.push_back(foundAnswerFrom(a, inliers));
  return found;
}

// Reads the object, parameters, generation, names and frames in one transaction, then brings the
// loaded knowledge base up to date with them. The returned generation is what atPrepared later
// compares, because the state lock is released on return and a change may follow.
long long Catalogue::prepareRecognition(CatalogueStore& store, const FindOptions& options, int& objectID,
                                        ModelFrames& frames, CatalogueNames& names) {
  SqlTransaction t(store.db(), false);
  store.checkSchema(false);
  objectID = options.object.empty() ? -1 : resolveObject(store, options.object).id;
  const Parameters parameters = store.parameters();
  const long long generation = store.counters().generation;
  frames.clear();
  names.clear();
  for (const ObjectSummary& o : store.summaries()) {
    // Model ID -1 marks the object's own name: object 7 with model 2 gives the keys (7, -1) and
    // (7, 2). nameFound looks names up the same way.
    names[std::make_pair(o.objectID, -1)] = o.name;
    for (const ModelSummary& m : o.models) {
      names[std::make_pair(o.objectID, m.modelID)] = m.name;
      // Models lacking a positive width or height get no entry, which sends recognise to the
      // stored keypoint box instead.
      if (m.frameWidth > 0 && m.frameHeight > 0)
        frames[std::make_pair(o.objectID, m.modelID)] = std::make_pair(m.frameWidth, m.frameHeight);
    }
  }
  // Most finds find everything current, and then take the lock shared only:
  // taken exclusively, it would wait for every recognition under way and
  // hold back every one that comes, so that finds on many threads would
  // recognise one after another.
  auto current = [&]() {
    const Loaded& l = *loaded_;
    // These checks come first because the next line dereferences the service.
    if (!l.valid || l.generation != generation || !l.service) return false;
    const KnowledgeBase& kb = l.service->knowledgeBase;
    return kb.getParameter("probOfMatch") == parameters.probOfMatch &&
           kb.getParameter("errorThreshold") == parameters.errorThreshold && kb.indexIsCurrent();
  };
  {
    std::shared_lock<StateLock> state(stateMutex_);
    if (current()) return generation;
  }
  // The shared lock has ended with its block; asking for the exclusive one while still holding it
  // would block this thread on itself. Another thread may have done the work in the gap, so the
  // parameters are compared again below before being set.
  std::unique_lock<StateLock> state(stateMutex_);
  ensureLoaded(store);
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  if (kb.getParameter("probOfMatch") != parameters.probOfMatch) kb.setParameter("probOfMatch", parameters.probOfMatch);
  if (kb.getParameter("errorThreshold") != parameters.errorThreshold)
    kb.setParameter("errorThreshold", parameters.errorThreshold);
  // Searches that run at once need the index built before they start.
  kb.ensureIndex();
  return loaded_->generation;
}

void Catalogue::prepareFind(const FindOptions& options, Preparation& p) {
  // A reader only while the store is read: an in-memory catalogue's reader
  // is the writer's connection under its lock, which would otherwise hold
  // every other find and change back while the images are recognised.
  Reader reader(*this);
  p.generation = prepareRecognition(reader.store(), options, p.objectID, p.frames, p.names);
}

// Runs work once under the shared lock, with the loaded state matching p, so nothing can replace
// the knowledge base meanwhile. If p was prepared at generation 41 and 42 is now loaded, p is
// prepared anew and the check repeated. As p is updated in place, work should read IDs and frames
// through it rather than from earlier copies.
void Catalogue::atPrepared(const FindOptions& options, Preparation& p, const std::function<void()>& work) {
  for (;;) {
    {
      std::shared_lock<StateLock> state(stateMutex_);
      const Loaded& l = *loaded_;
      if (l.valid && l.generation == p.generation && l.service->knowledgeBase.indexIsCurrent()) {
        work();
        return;
      }
    }
    // A change in this process came in between: recognise against it.
    prepareFind(options, p);
  }
}

void Catalogue::nameFound(const Preparation& p, ImageMatches& entry) {
  // Names of the state each answer was recognised in: a forget committed
  // meanwhile (which leaves the loaded knowledge base until the next
  // preparation) must not take them away, nor a learn add others.
  auto nameOf = [&p](int objectID, int modelID) {
    // A missing key gives an empty name, not an error.
    auto it = p.names.find(std::make_pair(objectID, modelID));
    return it == p.names.end() ? std::string() : it->second;
  };
  for (FoundMatch& f : entry.matches) {
    f.objectName = nameOf(f.objectID, -1);
    f.modelName = nameOf(f.objectID, f.modelID);
  }
  for (FoundAnswer& a : entry.answers) {
    a.objectName = nameOf(a.objectID, -1);
    a.modelName = nameOf(a.objectID, a.modelID);
  }
}

// Handles the images in order, giving one entry per image. A failure that concerns a single image
// is kept in its entry, while one that concerns the catalogue ends the call with an error and no
// results.
CatalogueResult<std::vector<ImageMatches>> Catalogue::find(const ImageSupply& images, const FindOptions& options) {
  return catalogueCall<std::vector<ImageMatches>>([&]() {
    std::vector<ImageMatches> results;
    Preparation prepared;
    prepareFind(options, prepared);
    for (size_t i = 0; i < images.count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ImageMatches entry;
      CatalogueImage image;
      const CatalogueError e = images.fetch(i, image);
      // The label is settled before the fetch error is looked at, so a failed image is named too;
      // an unlabelled image at index 0 becomes "image 1".
      entry.image = image.label.empty() ? "image " + std::to_string(i + 1) : image.label;
      entry.width = image.buffer.width;
      entry.height = image.buffer.height;
      std::vector<keypoint*> keypoints;
      try {
        // Thrown so that a failed fetch goes through the same handler as a failed extraction.
        if (e.failed()) throw CatalogueFailure{e};
        checkUsableImage(image);
        {
          // The inner block gives the extractor back before recognition, which may have to wait
          // for the state lock.
          ExtractorLease extractor(*this);
          extractWith(extractor.get(), image, keypoints, nullptr);
        }
        atPrepared(options, prepared, [&]() {
          entry.matches = recognise(keypoints, prepared.objectID, options.inliers, prepared.frames, entry.answers);
        });
        nameFound(prepared, entry);
      } catch (const CatalogueFailure& f) {
        // Freed here because the rethrow below would skip the deletion after the handler; the list
        // is cleared when the loop goes on, so nothing is deleted twice.
        for (keypoint* k : keypoints) delete k;
        // Extraction, usage and io errors belong to this image. Other kinds, such as notFound from
        // a repeated preparation, would affect the following images as well and are passed on.
        if (f.error.kind != CatalogueErrorKind::extraction && f.error.kind != CatalogueErrorKind::usage &&
            f.error.kind != CatalogueErrorKind::io)
          throw;
        entry.error = f.error;
        keypoints.clear();
      }
      for (keypoint* k : keypoints) delete k;
      results.push_back(std::move(entry));
      // Reports failed images too, with the zero-based index and the seconds since before the
      // fetch.
      if (options.progress)
        options.progress(i, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return results;
  });
}

CatalogueResult<std::vector<KeypointMark>> extractKeypointMarks(const CatalogueImage& image, int threads) {
  return catalogueCall<std::vector<KeypointMark>>([&]() {
    checkUsableImage(image);
    // One extractor per thread, kept for the next image (its buffers and threads).
    thread_local KeypointExtractor extractor;
    // Set on each call because the extractor keeps its setting from the previous image.
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
    extractor.setThreads(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency()));
    std::vector<keypoint*> keypoints;
    extractWith(extractor, image, keypoints, nullptr);
    std::vector<KeypointMark> marks;
    marks.reserve(keypoints.size());
    for (keypoint* k : keypoints) {
      marks.push_back(markOf(k));
      delete k;
    }
    return marks;
  });
}
