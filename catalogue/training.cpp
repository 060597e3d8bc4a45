// The catalogue's training operations: learn, add-view and add-model.
// Images are extracted before the write lock is taken (unless their pixels
// and scale spaces are to be stored, which happens one image at a time
// inside the transaction); the knowledge base in memory learns them
// through the service's keypoint forms, and exactly the rows those records
// make or touch are written.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "catalogue/internal.h"
#include "knowledge/recognition.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// The ID of the object whose model fits the keypoints with an error of at
// most the merge limit, the best fit first; -1 when none does. The search
// reads the index as last built, so that learning many images builds it
// once: the images learned since then are not searched (the caller compares
// those by their pixels).
int knownAs(KnowledgeBase& kb, const std::vector<keypoint*>& keypoints) {
  if (kb.objects.empty() || keypoints.empty()) return -1;
  if (!kb.lastBuildSearchable()) kb.ensureIndex();
  std::vector<keypoint*> copies;
  copies.reserve(keypoints.size());
  // Copies: the look at the catalogue must not leave match state on the
  // keypoints that will be learned (matching appends to their transform
  // matches, which learning a new model then reads).
  for (const keypoint* k : keypoints) copies.push_back(frameCopy(k));
  int found = -1;
  {
    recognitionResult result;
    if (recognise(kb, copies, false, -1, result, IndexView::lastBuilt)) {
      for (KnowledgeBase::modelMatchingInfo* c : result.candidates) {
        if (c && c->model && c->model->parentObject && c->error <= kMergeErrorLimit) {
          found = c->model->parentObject->id;
          break;
        }
      }
    }
  }
  for (keypoint* k : copies) delete k;
  return found;
}

// What matching left on keypoints that are stored now: their nearest
// neighbours and transform pairings, which nothing reads again and a load of
// the catalogue leaves empty. On a view matched against the catalogue they
// take about as much room as the keypoints' records.
void dropMatchState(const std::vector<keypoint*>& keypoints) {
  for (keypoint* k : keypoints) {
    std::vector<double>().swap(k->bestSqDists);
    std::vector<keypoint*>().swap(k->bestMatches);
    std::vector<keypoint*>().swap(k->transformMatches);
    std::vector<double>().swap(k->transformErrors);
  }
}


std::string quoted(const std::string& name) { return "\"" + name + "\""; }

void checkKeypoints(const std::string& label, size_t keypoints, const ChangeOptions& options) {
  if (options.requireKeypoints && keypoints == 0)
    throwCatalogueError(CatalogueErrorKind::usage,
                        "image " + label + " has no keypoints: nothing could match what it would learn");
}

}  // namespace

keypoint* frameCopy(const keypoint* k) {
  keypoint* c = new keypoint(k->id);
  c->imageX = k->imageX;
  c->imageY = k->imageY;
  c->imageScale = k->imageScale;
  c->imageOrientation = k->imageOrientation;
  c->modelX = k->modelX;
  c->modelY = k->modelY;
  c->modelScale = k->modelScale;
  c->modelOrientation = k->modelOrientation;
  c->scaleIndex = k->scaleIndex;
  c->octave = k->octave;
  c->desc = k->desc;
  return c;
}

void deleteKeypoints(std::vector<keypoint*>& keypoints) {
  for (keypoint* k : keypoints) delete k;
  keypoints.clear();
}

Catalogue::ExtractorLease::ExtractorLease(Catalogue& catalogue) : catalogue_(catalogue) {
  {
    std::lock_guard<std::mutex> pool(catalogue.extractorsMutex_);
    if (!catalogue.extractors_.empty()) {
      extractor_ = std::move(catalogue.extractors_.back());
      catalogue.extractors_.pop_back();
    }
  }
  if (!extractor_) {
    extractor_.reset(new KeypointExtractor());
    extractor_->setThreads(catalogue.workThreads());
  }
}

Catalogue::ExtractorLease::~ExtractorLease() {
  std::lock_guard<std::mutex> pool(catalogue_.extractorsMutex_);
  catalogue_.extractors_.push_back(std::move(extractor_));
}

void extractWith(KeypointExtractor& extractor, const CatalogueImage& image, std::vector<keypoint*>& keypoints,
                 GaussianSpace* scaleSpace) {
  extractor.setScaleSpaceKept(scaleSpace != nullptr);
  std::string error;
  if (!extractor.extract(image.buffer, keypoints, scaleSpace, &error))
    throwCatalogueError(CatalogueErrorKind::extraction, "keypoint extraction failed on " + image.label + ": " + error);
}

// ---------------------------------------------------------------- preparing images

bool Catalogue::willKeepImages(const ChangeOptions& options) {
  if (options.images == ImageKeeping::keep) return true;
  if (options.images == ImageKeeping::drop) return false;
  Reader reader(*this);
  SqlTransaction t(reader.store().db(), false);
  return reader.store().counters().keepsImages;
}

void Catalogue::extractInto(Prepared& p, const CatalogueImage& image, bool keepImages) {
  GaussianSpace space;
  {
    ExtractorLease extractor(*this);
    extractWith(extractor.get(), image, p.keypoints, keepImages ? &space : nullptr);
  }
  if (keepImages) {
    p.scaleSpace.swap(space);
    p.pixels.assign(reinterpret_cast<const char*>(image.buffer.pixels),
                    static_cast<size_t>(image.buffer.width) * static_cast<size_t>(image.buffer.height));
  }
  p.extracted = true;
}

std::vector<Catalogue::Prepared> Catalogue::prepare(const ImageSupply& images, bool extractNow,
                                                    const ImageProgress& progress) {
  std::vector<Prepared> out;
  out.reserve(images.count);
  for (size_t i = 0; i < images.count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    CatalogueImage image;
    const CatalogueError e = images.fetch(i, image);
    if (e.failed()) throw CatalogueFailure{e};
    checkUsableImage(image);
    Prepared p;
    p.label = image.label;
    p.width = image.buffer.width;
    p.height = image.buffer.height;
    p.pixelHash = catalogueImageHash(image.buffer);
    if (extractNow) {
      extractInto(p, image, false);
      if (progress) progress(i, secondsSince(start));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void Catalogue::completePrepared(const ImageSupply& images, size_t index, Prepared& p, bool keepImages,
                                 const ImageProgress& progress) {
  if (p.extracted && !keepImages) return;
  const auto start = std::chrono::steady_clock::now();
  CatalogueImage image;
  const CatalogueError e = images.fetch(index, image);
  if (e.failed()) throw CatalogueFailure{e};
  checkUsableImage(image);
  if (catalogueImageHash(image.buffer) != p.pixelHash || image.buffer.width != p.width ||
      image.buffer.height != p.height)
    throwCatalogueError(CatalogueErrorKind::io, image.label + " changed while it was being learned");
  deleteKeypoints(p.keypoints);
  extractInto(p, image, keepImages);
  if (progress) progress(index, secondsSince(start));
}

void Catalogue::numberKeypoints(Prepared& p, CatalogueCounters& counters) {
  if (static_cast<long long>(counters.nextKeypointID) + static_cast<long long>(p.keypoints.size()) >= INT32_MAX)
    throwCatalogueError(CatalogueErrorKind::conflict, "no keypoint IDs are left in " + writer_->where());
  for (keypoint* k : p.keypoints) k->id = counters.nextKeypointID++;
}

void Catalogue::storeImage(Prepared& p, CatalogueCounters& counters) {
  if (counters.nextImageID >= INT32_MAX)
    throwCatalogueError(CatalogueErrorKind::conflict, "no image IDs are left in " + writer_->where());
  StoredImage image;
  image.id = counters.nextImageID++;
  image.width = p.width;
  image.height = p.height;
  image.pixels.swap(p.pixels);
  image.scaleSpace.swap(p.scaleSpace);
  image.keypointIDs.reserve(p.keypoints.size());
  for (const keypoint* k : p.keypoints) image.keypointIDs.push_back(k->id);
  writer_->insertImage(image);
  p.imageID = image.id;
}

void Catalogue::checkDuplicate(const Prepared& p, const std::vector<Prepared>& prepared, size_t index,
                               const std::vector<int>& objectOf) {
  int known = -1;
  for (size_t j = 0; j < index && known < 0; ++j)
    if (prepared[j].pixelHash == p.pixelHash && prepared[j].width == p.width && prepared[j].height == p.height)
      known = objectOf[j];
  if (known < 0) known = knownAs(loaded_->service->knowledgeBase, p.keypoints);
  if (known < 0) return;
  throwCatalogueError(CatalogueErrorKind::conflict,
                      p.label + " is already known as object " + std::to_string(known) + " " +
                          quoted(writer_->objectName(known)) + " (use --allow-duplicate to learn it anyway)");
}

// ---------------------------------------------------------------- writing what learning made

void Catalogue::writeNewModel(model* m, const Prepared& p, ViewOrigin origin, size_t keypointCount,
                              CatalogueCounters& counters) {
  CatalogueStore& store = *writer_;
  const int64_t seq = store.insertModel(*m, p.width, p.height);
  ModelPlace& place = loaded_->places[m];
  place.seq = seq;
  place.groupSeqs.clear();
  store.writeGroups(seq, *m, place.groupSeqs, counters);
  writeView(seq, origin, p, keypointCount, nullptr);
}

void Catalogue::writeView(int64_t modelSeq, ViewOrigin origin, const Prepared& p, size_t keypointCount,
                          const SiftMatch* match) {
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  ViewRow view;
  view.modelSeq = modelSeq;
  view.origin = origin;
  view.width = p.width;
  view.height = p.height;
  if (match) {
    view.pose.scale = match->scale;
    view.pose.orientation = match->orientation;
    view.pose.columnTranslation = match->columnTranslation;
    view.pose.rowTranslation = match->rowTranslation;
    view.error = match->error;
    view.probability = match->probOfMatch;
  }
  // Learning appends the image's keypoints to the store's list, in order.
  const std::vector<keypoint*> keys(kb.keypoints.end() - static_cast<std::ptrdiff_t>(keypointCount),
                                    kb.keypoints.end());
  writer_->insertView(view, keys);
  dropMatchState(keys);
}

void Catalogue::writeTouchedModels(model* m, CatalogueCounters& counters) {
  // A new model's keygroups are linked both ways to keygroups of the models
  // it was matched against; those models' keygroups rows change too.
  std::vector<model*> touched;
  for (keygroup* g : m->keygroups)
    for (keygroup* h : g->neighbors)
      if (h && h->parentModel && h->parentModel != m &&
          std::find(touched.begin(), touched.end(), h->parentModel) == touched.end())
        touched.push_back(h->parentModel);
  for (model* t : touched) {
    auto it = loaded_->places.find(t);
    if (it == loaded_->places.end()) continue;
    writer_->writeGroups(it->second.seq, *t, it->second.groupSeqs, counters);
  }
}




// ---------------------------------------------------------------- the training loop

// Learns each image into the loaded knowledge base inside one write
// transaction: the image extracted (again, when its pixels are to be
// stored), its keypoints numbered, the duplicate check made when asked, its
// image stored when images are kept; then learnOne learns and writes it
// (handing the keypoints over as soon as the knowledge base holds them) and
// returns the ID of the object it went into.
void Catalogue::train(const std::string& objectRef, const ImageSupply& images, const ChangeOptions& options,
                      bool duplicateCheck, const std::function<int(Training&, Prepared&)>& learnOne) {
  if (images.count == 0) throwCatalogueError(CatalogueErrorKind::usage, "no image given");
  if (!objectRef.empty()) {
    // Said before any image is extracted.
    const CatalogueResult<int> found = objectID(objectRef);
    if (!found.ok()) throw CatalogueFailure{found.error};
  }
  std::vector<Prepared> prepared = prepare(images, !willKeepImages(options), options.progress);
  for (const Prepared& p : prepared)
    if (p.extracted) checkKeypoints(p.label, p.keypoints.size(), options);
  change(options, KnowledgeUse::loads, [&](CatalogueCounters& counters) {
    Training t{*writer_, *loaded_->service, counters, ObjectRow(), nullptr, 0};
    if (!objectRef.empty()) {
      t.object = resolveObject(t.store, objectRef);
      t.target = loadedObject(t.object.id);
      t.nextModelID = t.object.nextModelID;
    }
    std::lock_guard<std::mutex> service(catalogueServiceMutex());
    keygroupID = std::max(keygroupID, counters.nextKeygroupID);
    // The duplicate check searches the index as built here: the whole
    // catalogue as the call finds it (images of this call are compared by
    // their pixels), with one build however many images the call learns.
    if (duplicateCheck && !options.allowDuplicate) t.tavorin.knowledgeBase.ensureIndex();
    std::vector<int> objectOf;
    for (size_t i = 0; i < prepared.size(); ++i) {
      Prepared& p = prepared[i];
      completePrepared(images, i, p, counters.keepsImages, options.progress);
      checkKeypoints(p.label, p.keypoints.size(), options);
      numberKeypoints(p, counters);
      if (duplicateCheck && !options.allowDuplicate) checkDuplicate(p, prepared, i, objectOf);
      if (counters.keepsImages) storeImage(p, counters);
      objectOf.push_back(learnOne(t, p));
    }
    if (t.target) t.store.setObjectNextModelID(t.object.id, t.nextModelID);
    KnowledgeBase& kb = t.tavorin.knowledgeBase;
    counters.nextKeygroupID = std::max(counters.nextKeygroupID, keygroupID);
    counters.maxModelCount = std::max(counters.maxModelCount, kb.maxModelCount);
    setKeypointID(counters.nextKeypointID);
    ++counters.generation;
  });
}

object* Catalogue::loadedObject(int id) {
  object* o = loaded_->service->knowledgeBase.objectExists(id);
  if (o == nullptr)
    throwCatalogueError(CatalogueErrorKind::damaged,
                        "object " + std::to_string(id) + " of " + writer_->where() + " did not load");
  return o;
}

// ---------------------------------------------------------------- learn, add-model, add-view

CatalogueResult<std::vector<LearnedObject>> Catalogue::learn(const ImageSupply& images,
                                                             const ChangeOptions& options) {
  return catalogueCall<std::vector<LearnedObject>>([&]() {
    if (!options.names.empty() && options.names.size() != images.count)
      throwCatalogueError(CatalogueErrorKind::usage, "give one name per image, or none");
    for (size_t i = 0; i < options.names.size(); ++i) {
      const std::string problem = catalogueNameProblem(options.names[i]);
      if (!problem.empty()) throwCatalogueError(CatalogueErrorKind::usage, problem);
      for (size_t j = 0; j < i; ++j)
        if (options.names[j] == options.names[i])
          throwCatalogueError(CatalogueErrorKind::usage, "the name '" + options.names[i] + "' is given twice");
    }
    std::vector<LearnedObject> results;
    train(std::string(), images, options, true, [&](Training& t, Prepared& p) {
      std::string name;
      ObjectRow holder;
      if (!options.names.empty()) {
        name = options.names[results.size()];
        if (t.store.objectByName(name, holder))
          throwCatalogueError(CatalogueErrorKind::conflict,
                              "an object is already named '" + name + "' (object " + std::to_string(holder.id) + ")");
      } else {
        const std::string base = nameFromLabel(p.label);
        name = base;
        for (int k = 2; t.store.objectByName(name, holder) || !catalogueNameProblem(name).empty(); ++k)
          name = base + "-" + std::to_string(k);
      }
      const size_t n = p.keypoints.size();
      t.tavorin.train_addNewObject(p.keypoints);
      p.handOver();
      object* o = t.tavorin.knowledgeBase.objects.back();
      o->id = t.counters.nextObjectID++;
      o->name = name;
      model* m = o->models.front();
      t.store.insertObject(*o, 1);
      writeNewModel(m, p, ViewOrigin::newObject, n, t.counters);

      LearnedObject r;
      r.objectID = o->id;
      r.modelID = m->id;
      r.name = name;
      r.keypoints = n;
      r.image = p.label;
      r.imageID = p.imageID;
      results.push_back(r);
      return o->id;
    });
    return results;
  });
}

// A model that learning made: its ID from the object's high-water mark,
// its rows, and the rows of the models it was linked to.
model* Catalogue::writeMadeModel(Training& t, const Prepared& p, size_t keypointCount) {
  KnowledgeBase& kb = t.tavorin.knowledgeBase;
  model* m = t.target->models.back();
  m->id = std::max(m->id, t.nextModelID);
  t.nextModelID = m->id + 1;
  kb.maxModelCount = std::max(kb.maxModelCount, std::max(m->id + 1, static_cast<int>(t.target->models.size())));
  writeNewModel(m, p, ViewOrigin::newModel, keypointCount, t.counters);
  writeTouchedModels(m, t.counters);
  return m;
}

CatalogueResult<std::vector<AddedModel>> Catalogue::addModel(const std::string& objectRef,
                                                             const ImageSupply& images,
                                                             const ChangeOptions& options) {
  return catalogueCall<std::vector<AddedModel>>([&]() {
    std::vector<AddedModel> results;
    train(objectRef, images, options, true, [&](Training& t, Prepared& p) {
      const size_t n = p.keypoints.size();
      const int id = t.tavorin.train_addNewModel(t.object.id, p.keypoints, t.target);
      if (id >= 0) p.handOver();
      if (id < 0)
        throwCatalogueError(CatalogueErrorKind::io, "could not add " + p.label);
      model* m = writeMadeModel(t, p, n);
      AddedModel r;
      r.objectID = t.object.id;
      r.modelID = m->id;
      r.modelName = m->name;
      r.keypoints = n;
      r.image = p.label;
      r.imageID = p.imageID;
      results.push_back(r);
      return t.object.id;
    });
    return results;
  });
}

CatalogueResult<std::vector<AddedView>> Catalogue::addView(const std::string& objectRef, const ImageSupply& images,
                                                           const ChangeOptions& options) {
  return catalogueCall<std::vector<AddedView>>([&]() {
    std::vector<AddedView> results;
    train(objectRef, images, options, false, [&](Training& t, Prepared& p) {
      const size_t n = p.keypoints.size();
      const size_t modelsBefore = t.target->models.size();
      SiftMatch match;
      const int id = t.tavorin.train_addToObject(t.object.id, p.keypoints, t.target, match);
      if (id >= 0) p.handOver();
      if (id < 0) throwCatalogueError(CatalogueErrorKind::io, "could not add " + p.label);
      AddedView r;
      r.objectID = t.object.id;
      r.keypoints = n;
      r.image = p.label;
      r.imageID = p.imageID;
      r.merged = t.target->models.size() == modelsBefore;
      model* m = nullptr;
      if (r.merged) {
        m = t.target->modelExists(id);
        if (m == nullptr) throwCatalogueError(CatalogueErrorKind::io, "could not add " + p.label);
        ModelPlace& place = loaded_->places[m];
        t.store.writeGroups(place.seq, *m, place.groupSeqs, t.counters);
        t.store.updateModel(place.seq, m->imageCount, static_cast<int>(m->keygroups.size()));
        writeView(place.seq, ViewOrigin::merged, p, n, &match);
        r.error = match.error;
        r.probability = match.probOfMatch;
        r.pose.scale = match.scale;
        r.pose.orientation = match.orientation;
        r.pose.columnTranslation = match.columnTranslation;
        r.pose.rowTranslation = match.rowTranslation;
      } else {
        m = writeMadeModel(t, p, n);
      }
      r.modelID = m->id;
      r.modelName = m->name;
      results.push_back(r);
      return t.object.id;
    });
    return results;
  });
}
