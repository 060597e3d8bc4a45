// Recognition: find over a list of images, through the one internal
// function that runs the service's recognition on the loaded knowledge base,
// and extraction alone for the keypoints command.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "catalogue/internal.h"

namespace {

FoundMatch foundFrom(const SiftMatch& m) {
  FoundMatch f;
  f.objectID = m.objectID;
  f.modelID = m.modelID;
  f.probability = m.probOfMatch;
  f.error = m.error;
  f.pose.scale = m.scale;
  f.pose.orientation = m.orientation;
  f.pose.columnTranslation = m.columnTranslation;
  f.pose.rowTranslation = m.rowTranslation;
  return f;
}

// The model-frame box of a model's stored keypoints.
bool keypointBox(model* m, double box[4]) {
  bool any = false;
  for (keygroup* g : m->keygroups) {
    for (keypoint* k : g->keypoints) {
      if (!std::isfinite(k->modelX) || !std::isfinite(k->modelY)) continue;
      if (!any) {
        box[0] = box[2] = k->modelX;
        box[1] = box[3] = k->modelY;
        any = true;
      }
      box[0] = std::min(box[0], k->modelX);
      box[1] = std::min(box[1], k->modelY);
      box[2] = std::max(box[2], k->modelX);
      box[3] = std::max(box[3], k->modelY);
    }
  }
  return any;
}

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

KeypointMark markOf(const keypoint* k) {
  KeypointMark mark;
  mark.x = k->imageX;
  mark.y = k->imageY;
  mark.scale = k->imageScale;
  mark.orientation = k->imageOrientation;
  return mark;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The inliers come from matching the test keypoints once more: the service
// hands out no pairs, and matching is deterministic, so the candidates are
// those recognition found.
std::vector<FoundMatch> Catalogue::recognise(const CatalogueImage& image, int objectID, bool inliers,
                                             const ModelFrames& frames) {
  std::lock_guard<std::mutex> service(catalogueServiceMutex());
  SiftTavorin& tavorin = *loaded_->service;
  KnowledgeBase& kb = tavorin.knowledgeBase;
  std::vector<SiftMatch*> matches;
  std::string messages;
  {
    CerrCapture capture;
    if (objectID >= 0)
      tavorin.findObjectInImage(objectID, image.buffer, matches);
    else
      tavorin.findAllObjectsInImage(image.buffer, matches);
    messages = capture.text();
  }
  std::vector<FoundMatch> found;
  for (SiftMatch* m : matches) {
    found.push_back(foundFrom(*m));
    delete m;
  }
  if (!messages.empty() && messages.find("matching failed") == std::string::npos) {
    tavorin.clearTestState();
    throwCatalogueError(CatalogueErrorKind::extraction,
                        "keypoint extraction failed on " + image.label + ": " + trimmed(messages));
  }
  if (inliers && !found.empty()) {
    std::vector<keypoint*> test;
    tavorin.testImage_getKeypoints(test);
    std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
    try {
      MatchTable stored = kb.makeMatchTable();
      MatchTable testMatches = kb.makeMatchTable();
      kb.keypointMatching(&test, stored, testMatches, objectID >= 0, objectID);
      kb.modelMatching(static_cast<int>(test.size()), stored, testMatches, candidates);
    } catch (...) {
      // Without pairs the answers still carry their outlines.
    }
    for (FoundMatch& f : found) {
      object* o = kb.objectExists(f.objectID);
      model* md = o ? o->modelExists(f.modelID) : nullptr;
      for (KnowledgeBase::modelMatchingInfo* c : candidates) {
        if (c->model != md || c->pairs == nullptr) continue;
        for (keypointPair* p : *c->pairs)
          if (p && p->key1) f.inliers.push_back(markOf(p->key1));
        break;
      }
      auto frame = frames.find(std::make_pair(f.objectID, f.modelID));
      double box[4];
      if (frame != frames.end()) {
        box[0] = 0;
        box[1] = 0;
        box[2] = frame->second.first;
        box[3] = frame->second.second;
        setOutline(f, box);
      } else if (md && keypointBox(md, box)) {
        setOutline(f, box);
      }
    }
    for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  }
  // The test image and its keypoints are not needed after the answer.
  tavorin.clearTestState();
  return found;
}

CatalogueResult<std::vector<ImageMatches>> Catalogue::find(const ImageSupply& images, const FindOptions& options) {
  return catalogueCall<std::vector<ImageMatches>>([&]() {
    Reader reader(*this);
    CatalogueStore& store = reader.store();
    std::vector<ImageMatches> results;
    std::unique_lock<std::shared_mutex> state(stateMutex_);
    int objectID = -1;
    Parameters parameters;
    ModelFrames frames;
    {
      SqlTransaction t(store.db(), false);
      store.checkSchema(false);
      if (!options.object.empty()) objectID = resolveObject(store, options.object).id;
      parameters = store.parameters();
      ensureLoaded(store);
      if (options.inliers)
        for (const ObjectSummary& o : store.summaries())
          for (const ModelSummary& m : o.models)
            if (m.frameWidth > 0 && m.frameHeight > 0)
              frames[std::make_pair(o.objectID, m.modelID)] = std::make_pair(m.frameWidth, m.frameHeight);
    }
    KnowledgeBase& kb = loaded_->service->knowledgeBase;
    kb.setParameter("probOfMatch", parameters.probOfMatch);
    kb.setParameter("errorThreshold", parameters.errorThreshold);
    for (size_t i = 0; i < images.count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ImageMatches entry;
      CatalogueImage image;
      const CatalogueError e = images.fetch(i, image);
      entry.image = image.label.empty() ? "image " + std::to_string(i + 1) : image.label;
      entry.width = image.buffer.width;
      entry.height = image.buffer.height;
      if (e.failed()) {
        entry.error = e;
      } else {
        try {
          checkUsableImage(image);
          entry.matches = recognise(image, objectID, options.inliers, frames);
        } catch (const CatalogueFailure& f) {
          if (f.error.kind != CatalogueErrorKind::extraction && f.error.kind != CatalogueErrorKind::usage) throw;
          entry.error = f.error;
        }
      }
      results.push_back(std::move(entry));
      if (options.progress)
        options.progress(i, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.unlock();

    // Names as they stand now (a rename needs no new load).
    SqlTransaction t(store.db(), false);
    std::map<std::pair<int, int>, std::string> names;
    for (ImageMatches& entry : results) {
      for (FoundMatch& f : entry.matches) {
        auto object = names.find(std::make_pair(f.objectID, -1));
        if (object == names.end())
          object = names.emplace(std::make_pair(f.objectID, -1), store.objectName(f.objectID)).first;
        auto model = names.find(std::make_pair(f.objectID, f.modelID));
        if (model == names.end())
          model = names.emplace(std::make_pair(f.objectID, f.modelID), store.modelName(f.objectID, f.modelID)).first;
        f.objectName = object->second;
        f.modelName = model->second;
      }
    }
    return results;
  });
}

CatalogueResult<std::vector<KeypointMark>> extractKeypointMarks(const CatalogueImage& image) {
  return catalogueCall<std::vector<KeypointMark>>([&]() {
    checkUsableImage(image);
    std::vector<keypoint*> keypoints;
    GaussianSpace space;
    std::string failure;
    {
      std::lock_guard<std::mutex> service(catalogueServiceMutex());
      CerrCapture capture;
      catalogueExtractor().detectKeypoints(image.buffer, keypoints, space);
      failure = capture.text();
    }
    std::vector<KeypointMark> marks;
    marks.reserve(keypoints.size());
    for (keypoint* k : keypoints) {
      marks.push_back(markOf(k));
      delete k;
    }
    if (!failure.empty())
      throwCatalogueError(CatalogueErrorKind::extraction,
                          "keypoint extraction failed on " + image.label + ": " + trimmed(failure));
    return marks;
  });
}
