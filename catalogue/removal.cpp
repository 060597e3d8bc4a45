// The catalogue's removals: forget, forget-model and forget-view. Each
// deletes its rows and, when the loaded knowledge base is that of the store
// as the change found it, takes the same records out of it in the same
// change, so that the next find only rebuilds the index instead of loading
// everything again. The records left are those a load of the changed store
// makes, in the same order (keypoints in view order, models and objects in
// row order, keygroups as their rows list them), and the counts a load
// derives are set as it sets them. Where the loaded records do not let that
// be proven (keypoint IDs repeated within a model, a record the rows name
// and memory lacks), the loaded knowledge base is dropped and the next find
// loads it, as after a change by another process.

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "catalogue/internal.h"

namespace {

bool near(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

// Whether stored keypoints are those of a fresh extraction: the same frames
// and descriptors, in order. A text database keeps 8 decimals, so values
// need only agree to well below anything extraction could tell apart.
bool sameKeypoints(const std::vector<keypoint*>& stored, const std::vector<keypoint*>& fresh) {
  if (stored.size() != fresh.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const keypoint* a = stored[i];
    const keypoint* b = fresh[i];
    if (a->octave != b->octave || a->scaleIndex != b->scaleIndex) return false;
    if (!near(a->imageX, b->imageX) || !near(a->imageY, b->imageY) || !near(a->imageScale, b->imageScale) ||
        !near(a->imageOrientation, b->imageOrientation))
      return false;
    const size_t n = std::min<size_t>(128, b->desc.size());
    if (a->desc.size() < n) return false;
    for (size_t j = 0; j < n; ++j)
      if (!near(a->desc[j], b->desc[j])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the loaded knowledge base

model* Catalogue::loadedModel(int64_t seq) {
  for (const auto& place : loaded_->places)
    if (place.second.seq == seq) return const_cast<model*>(place.first);
  return nullptr;
}

void Catalogue::settleLoadedCounts(const CatalogueCounters& counters) {
  // As a load derives it: the counter, raised so that match tables hold
  // every model ID and count.
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  kb.maxModelCount = counters.maxModelCount;
  for (object* o : kb.objects) {
    kb.maxModelCount = std::max(kb.maxModelCount, static_cast<int>(o->models.size()));
    for (model* m : o->models)
      if (m->id >= kb.maxModelCount && m->id < INT_MAX) kb.maxModelCount = m->id + 1;
  }
}

void Catalogue::removeLoadedObject(int objectID) {
  if (!loaded_->valid) return;
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  if (kb.objectExists(objectID) == nullptr) {
    loaded_->valid = false;
    return;
  }
  for (object* o : kb.objects)
    if (o->id == objectID)
      for (model* m : o->models) loaded_->places.erase(m);
  std::vector<keypoint*> none;
  kb.unlearn_Object(&none, objectID);
}

void Catalogue::removeLoadedModel(const ModelRow& row) {
  if (!loaded_->valid) return;
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  model* m = loadedModel(row.seq);
  object* o = m ? m->parentObject : nullptr;
  size_t sameID = 0;
  if (o)
    for (model* other : kb.models)
      if (other->parentObject == o && other->id == row.id) ++sameID;
  // Models are removed by ID, rows by place: only one model may carry it.
  if (sameID != 1 || !kb.removeModels(o, row.id)) {
    loaded_->valid = false;
    return;
  }
  loaded_->places.erase(m);
}

void Catalogue::removeLoadedView(const ModelRow& row, const std::vector<keypoint*>& viewKeys,
                                 const std::vector<DecodedKeypointLinks>& links, const GroupList& kept) {
  if (!loaded_->valid) return;
  loaded_->valid = false;  // until the records are proven to be those a load makes
  KnowledgeBase& kb = loaded_->service->knowledgeBase;
  model* m = loadedModel(row.seq);
  if (m == nullptr || links.size() != viewKeys.size()) return;
  // A load gives a keypoint the first keygroup of its ID; the model's
  // keypoints are told apart by ID, which must then be unique.
  std::unordered_map<int, keygroup*> groupOf;
  std::unordered_map<int, keypoint*> byID;
  for (keygroup* g : m->keygroups) {
    groupOf.emplace(g->id, g);
    for (keypoint* k : g->keypoints)
      if (!byID.emplace(k->id, k).second) return;
  }
  std::vector<keypoint*> stored;
  stored.reserve(viewKeys.size());
  for (size_t i = 0; i < viewKeys.size(); ++i) {
    auto g = groupOf.find(links[i].groupID);
    if (g == groupOf.end()) continue;  // a load dropped it with its keygroup
    auto k = byID.find(viewKeys[i]->id);
    if (k == byID.end() || k->second->group != g->second) return;
    stored.push_back(k->second);
    byID.erase(k);
  }
  if (!kb.removeKeypoints(m, stored)) return;
  m->imageCount = std::max(0, row.imageCount - 1);
  // The keygroups left are those the rows keep, in their order; else a load
  // would make others.
  if (m->keygroups.size() != kept.ids.size()) return;
  for (size_t i = 0; i < kept.ids.size(); ++i)
    if (m->keygroups[i]->id != kept.ids[i]) return;
  loaded_->places[m].groupSeqs = GroupPlaces(kept.seqs);
  loaded_->valid = true;
}

// ---------------------------------------------------------------- forget and forget-model

// A catalogue that keeps images keeps those of removals too, as the
// service's database did (with the keypoints they had, which are not stored).
void Catalogue::storeRemovalImage(const CatalogueImage& image, CatalogueCounters& counters) {
  const std::vector<CatalogueImage> one(1, image);
  const ImageSupply supply = ImageSupply::of(one);
  std::vector<Prepared> prepared = prepare(supply, false, ImageProgress());
  completePrepared(supply, 0, prepared[0], true, ImageProgress());
  numberKeypoints(prepared[0], counters);
  storeImage(prepared[0], counters);
}

CatalogueResult<ForgottenObject> Catalogue::forget(const std::string& objectRef, const CatalogueImage* image,
                                                   const ChangeOptions& options) {
  return catalogueCall<ForgottenObject>([&]() {
    if (image) checkUsableImage(*image);
    ForgottenObject result;
    change(options, KnowledgeUse::editsLoaded, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      store.deleteObject(o.id);
      removeLoadedObject(o.id);
      // As the knowledge base's removal does: match tables keep at least one model row.
      counters.maxModelCount = std::max(counters.maxModelCount, 1);
      ++counters.generation;
      if (image && counters.keepsImages) storeRemovalImage(*image, counters);
      if (loaded_->valid) settleLoadedCounts(counters);
      result.objectID = o.id;
      result.name = o.name;
    });
    return result;
  });
}

CatalogueResult<ForgottenModel> Catalogue::forgetModel(const std::string& objectRef, const std::string& modelRef,
                                                       const CatalogueImage* image, const ChangeOptions& options) {
  return catalogueCall<ForgottenModel>([&]() {
    if (image) checkUsableImage(*image);
    ForgottenModel result;
    change(options, KnowledgeUse::editsLoaded, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      const ModelRow m = resolveModel(store, o, modelRef);
      store.deleteModel(m.seq);
      removeLoadedModel(m);
      ++counters.generation;
      if (image && counters.keepsImages) storeRemovalImage(*image, counters);
      if (loaded_->valid) settleLoadedCounts(counters);
      result.objectID = o.id;
      result.modelID = m.id;
      result.modelName = m.name;
    });
    return result;
  });
}

// ---------------------------------------------------------------- forget-view

// Takes one view out of its model: its row and keypoints, the keygroups only
// it filled, one training image of the model's count (never below 0).
void Catalogue::removeView(const ModelRow& model, const ViewRow& view) {
  CatalogueStore& store = *writer_;
  std::unordered_map<int, size_t> elsewhere, here;
  std::vector<DecodedKeypointLinks> links, viewLinks;
  struct Owned {
    std::vector<keypoint*> keys;
    ~Owned() { deleteKeypoints(keys); }
  } view_;
  std::vector<keypoint*>& viewKeys = view_.keys;
  for (const ViewRow& v : store.viewsOf(model.seq)) {
    std::vector<keypoint*> keys = store.viewKeypoints(v.seq, links);
    std::unordered_map<int, size_t>& counts = v.seq == view.seq ? here : elsewhere;
    for (const DecodedKeypointLinks& l : links) ++counts[l.groupID];
    if (v.seq == view.seq) {
      viewKeys.swap(keys);
      viewLinks.swap(links);
    }
    deleteKeypoints(keys);
  }
  const GroupList groups = store.groups(model.seq);
  GroupList kept;
  std::unordered_map<int, bool> dropped;
  for (size_t i = 0; i < groups.ids.size(); ++i) {
    const int id = groups.ids[i];
    // Keypoints name their keygroup by ID, and the first keygroup of an ID
    // is the one they reach.
    if (here.count(id) && !elsewhere.count(id) && !dropped[id]) {
      dropped[id] = true;
      continue;
    }
    kept.ids.push_back(id);
    kept.seqs.push_back(groups.seqs[i]);
    kept.neighbourStart.push_back(kept.neighbours.size());
    kept.neighbours.insert(kept.neighbours.end(), groups.neighbours.begin() + groups.neighbourStart[i],
                           groups.neighbours.begin() + groups.neighbourStart[i + 1]);
  }
  kept.neighbourStart.push_back(kept.neighbours.size());
  store.writeGroups(model.seq, kept);
  store.updateModel(model.seq, std::max(0, model.imageCount - 1), static_cast<int>(kept.ids.size()));
  store.deleteView(view.seq);
  removeLoadedView(model, viewKeys, viewLinks, kept);
}

CatalogueResult<std::vector<ForgottenView>> Catalogue::forgetView(const std::string& objectRef,
                                                                  const ImageSupply& images,
                                                                  const ChangeOptions& options) {
  return catalogueCall<std::vector<ForgottenView>>([&]() {
    if (images.count == 0) throwCatalogueError(CatalogueErrorKind::usage, "no image given");
    { const CatalogueResult<int> found = objectID(objectRef); if (!found.ok()) throw CatalogueFailure{found.error}; }
    std::vector<Prepared> prepared = prepare(images, true, options.progress);
    std::vector<ForgottenView> results;
    change(options, KnowledgeUse::editsLoaded, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      const ObjectRow row = resolveObject(store, objectRef);
      bool removedAny = false;
      for (size_t i = 0; i < prepared.size(); ++i) {
        Prepared& p = prepared[i];
        if (counters.keepsImages) {
          completePrepared(images, i, p, true, ImageProgress());
          numberKeypoints(p, counters);
          storeImage(p, counters);
        }
        ForgottenView r;
        r.objectID = row.id;
        r.image = p.label;
        for (const ModelRow& m : store.modelsOf(row.id)) {
          for (const ViewRow& v : store.viewsOf(m.seq)) {
            if (v.keypointCount != p.keypoints.size()) continue;
            if (v.width > 0 && (v.width != p.width || v.height != p.height)) continue;
            std::vector<DecodedKeypointLinks> links;
            std::vector<keypoint*> keys = store.viewKeypoints(v.seq, links);
            const bool same = sameKeypoints(keys, p.keypoints);
            deleteKeypoints(keys);
            if (!same) continue;
            removeView(m, v);
            r.removed = true;
            r.modelID = m.id;
            r.keypoints = v.keypointCount;
            r.merged = v.origin == ViewOrigin::merged;
            r.error = v.error;
            r.pose = v.pose;
            break;
          }
          if (r.removed) break;
        }
        removedAny = removedAny || r.removed;
        results.push_back(r);
      }
      if (removedAny) ++counters.generation;
      if (removedAny && loaded_->valid) settleLoadedCounts(counters);
    });
    return results;
  });
}
