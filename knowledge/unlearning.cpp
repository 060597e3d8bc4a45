// Unlearning: taking an object, a model or one image of a model back out of
// the store; what goes is kept on the retired lists until the store is
// cleared.

#include <algorithm>
#include <iostream>
#include <unordered_set>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/projection.h"

namespace {
// The keypoints of given that are listed in stored.
std::unordered_set<keypoint*> storedAmong(const std::vector<keypoint*>& given,
                                          const std::vector<keypoint*>& stored) {
  // Hashing the given keypoints lets one pass over the store settle them all, instead of a scan of
  // the store per keypoint. Duplicates in given collapse here.
  const std::unordered_set<keypoint*> wanted(given.begin(), given.end());
  std::unordered_set<keypoint*> found;
  if (wanted.empty()) return found;
  for (keypoint* k : stored)
    if (wanted.count(k)) found.insert(k);
  return found;
}
}  // namespace

// Moves records from the flat lists to the retired lists without deleting them, so pointers to
// them stay valid until deleteRetired. The lists inside models and objects are not touched:
// callers detach the records there themselves. A record that is not in the flat lists is passed
// over.
void KnowledgeBase::retire(const std::vector<keypoint*>& keys,
                           const std::vector<keygroup*>& groups) {
  const std::unordered_set<keypoint*> goneKeys(keys.begin(), keys.end());
  const std::unordered_set<keygroup*> goneGroups(groups.begin(), groups.end());
  // The last build may hold these: it must not be searched any more.
  if (!goneKeys.empty() || !goneGroups.empty()) markIndexRemovals();

  // Only what the flat lists held is retired, so nothing is deleted twice and
  // no caller's keypoint is ever taken over.
  if (!goneKeys.empty()) {
    std::vector<keypoint*> kept;
    kept.reserve(keypoints.size());
    for (keypoint* k : keypoints) {
      if (goneKeys.count(k))
        retiredKeypoints.push_back(k);
      else
        kept.push_back(k);
    }
    keypoints.swap(kept);
  }
  if (!goneGroups.empty()) {
    std::vector<keygroup*> kept;
    kept.reserve(keygroups.size());
    for (keygroup* g : keygroups) {
      if (goneGroups.count(g))
        retiredKeygroups.push_back(g);
      else
        kept.push_back(g);
    }
    // The swap comes first, so the loop below visits the remaining keygroups alone. Their
    // neighbour lists lose every retired keygroup, which would dangle once deleteRetired runs; the
    // retired keygroups keep their own lists.
    keygroups.swap(kept);
    for (keygroup* g : keygroups) {
      std::vector<keygroup*>& n = g->neighbors;
      n.erase(std::remove_if(n.begin(), n.end(),
                             [&](keygroup* h) { return goneGroups.count(h) != 0; }),
              n.end());
    }
  }
  // Links between the remaining keypoints and retired ones would be written
  // as IDs that no stored keypoint carries.
  if (!goneKeys.empty()) {
    for (keypoint* k : keypoints) {
      if (k->matchedKeypoint && goneKeys.count(k->matchedKeypoint)) k->matchedKeypoint = nullptr;
      std::vector<keypoint*>& by = k->matchedBy;
      by.erase(std::remove_if(by.begin(), by.end(),
                              [&](keypoint* m) { return goneKeys.count(m) != 0; }),
               by.end());
    }
  }
}

// Takes every object with objectID out of the store, with its models, keygroups and keypoints, and
// returns a new record for the given image: one model with a keygroup for each keypoint not still
// stored. An ID that matches nothing removes nothing, yet the record is still made. The record is
// on the retired lists already, so the caller must not delete it and may use it until
// deleteRetired. Returns null, with the error set, when keys is null.
object* KnowledgeBase::unlearn_Object(std::vector<keypoint*>* keys, int objectID) {
  lastError_.clear();
  if (keys == nullptr) {
    fail("Cannot unlearn the object: no keypoint list was given.");
    return nullptr;
  }
  object* result = new object(nextObjectID());
  model* resultModel = new model(0);
  resultModel->parentObject = result;
  result->models.push_back(resultModel);
  if (maxModelCount < 1) maxModelCount = 1;

  std::vector<object*> keptObjects;
  std::vector<keypoint*> goneKeys;
  std::vector<keygroup*> goneGroups;
  std::unordered_set<model*> goneModels;
  for (object* o : objects) {
    if (o->getID() != objectID) {
      keptObjects.push_back(o);
      continue;
    }
    retiredObjects.push_back(o);
    for (model* m : o->models) {
      goneModels.insert(m);
      for (keygroup* g : m->keygroups) {
        goneGroups.push_back(g);
        goneKeys.insert(goneKeys.end(), g->keypoints.begin(), g->keypoints.end());
      }
    }
  }
  objects.swap(keptObjects);
  if (!goneModels.empty()) {
    std::vector<model*> keptModels;
    // The flat model list is filtered by address, not by ID, since another object may have a model
    // with the same ID.
    for (model* m : models) {
      if (goneModels.count(m))
        retiredModels.push_back(m);
      else
        keptModels.push_back(m);
    }
    models.swap(keptModels);
  }
  retire(goneKeys, goneGroups);

  // The image's keypoints stay the caller's; their keygroups belong to the
  // returned record, which is not stored, so they go with it. A given keypoint
  // that is still a stored keypoint of another object is left as it is.
  const std::unordered_set<keypoint*> stillStored = storedAmong(*keys, keypoints);
  for (keypoint* k : *keys) {
    if (stillStored.count(k)) continue;
    keygroup* g = new keygroup();
    g->parentModel = resultModel;
    resultModel->keygroups.push_back(g);
    // Listing the keygroup as retired hands its deletion to deleteRetired; after that, the
    // caller's keypoint must not follow its group pointer.
    retiredKeygroups.push_back(g);
    k->group = g;
    k->modelImageIndex = resultModel->imageCount;
  }
  resultModel->imageCount -= 1;
  retiredModels.push_back(resultModel);
  retiredObjects.push_back(result);
  return result;
}

// Removes the models with modelID from both places that list them, the flat list and the target's
// own, and retires them with their contents. The flat list holds the models of all objects, so
// there the parent must match too; in the target's own list the ID is enough. The target must have
// been checked by the caller.
void KnowledgeBase::takeOutModels(object* target, int modelID) {
  std::vector<model*> removed;
  std::vector<model*> keptModels;
  for (model* m : models) {
    if (m->parentObject == target && m->getID() == modelID)
      removed.push_back(m);
    else
      keptModels.push_back(m);
  }
  models.swap(keptModels);

  std::vector<model*> keptOwn;
  for (model* m : target->models) {
    if (m->getID() == modelID) {
      // A model found in both lists must enter removed once: a second entry would put it on
      // retiredModels twice, and deleteRetired would delete it twice.
      if (std::find(removed.begin(), removed.end(), m) == removed.end()) removed.push_back(m);
    } else {
      keptOwn.push_back(m);
    }
  }
  target->models.swap(keptOwn);

  std::vector<keypoint*> goneKeys;
  std::vector<keygroup*> goneGroups;
  for (model* m : removed) {
    retiredModels.push_back(m);
    for (keygroup* g : m->keygroups) {
      goneGroups.push_back(g);
      goneKeys.insert(goneKeys.end(), g->keypoints.begin(), g->keypoints.end());
    }
  }
  retire(goneKeys, goneGroups);
}

// Succeeds also when the target has no model with this ID; false means that the target was
// unusable.
bool KnowledgeBase::removeModels(object* target, int modelID) {
  lastError_.clear();
  const std::string wrong = unusableTarget(target);
  if (!wrong.empty()) return fail("Cannot remove the model: " + wrong + ".");
  takeOutModels(target, modelID);
  return true;
}

// Removes the target's models with modelID and returns a record built from the given keypoints.
// The record names target as its parent but is not in the target's model list, and it is retired
// from the start, so it lasts until deleteRetired.
model* KnowledgeBase::unlearn_Model(std::vector<keypoint*>* keys, object* target,
                                    std::vector<modelMatchingInfo*> candidates, int modelID) {
  lastError_.clear();
  const std::string wrong = keys == nullptr ? "no keypoint list was given" : unusableTarget(target);
  if (!wrong.empty()) {
    fail("Cannot unlearn the model: " + wrong + ".");
    return nullptr;
  }
  model* result = new model(nextModelID(target));
  result->parentObject = target;

  // The search's report, model by model in both lists, as it always ran.
  for (model* m : models) {
    std::cout << "checking..." << m->getName() << " " << modelID;
    if (m->parentObject == target && m->getID() == modelID) std::cout << "Found and removed from models.";
  }
  for (model* m : target->models) {
    std::cout << "checking..." << m->getName() << " " << modelID;
    if (m->getID() == modelID) std::cout << "Found and removed from O's models.";
  }
  // The loops above print and change nothing; they need the lists still whole, so the removal
  // comes after them.
  takeOutModels(target, modelID);
  if (static_cast<int>(target->models.size()) > maxModelCount)
    maxModelCount = static_cast<int>(target->models.size());

  const std::unordered_set<keypoint*> stillStored = storedAmong(*keys, keypoints);
  for (keypoint* k : *keys) {
    if (stillStored.count(k)) continue;  // a stored keypoint of another model
    keygroup* g = new keygroup();
    g->parentModel = result;
    result->keygroups.push_back(g);
    retiredKeygroups.push_back(g);
    g->keypoints.push_back(k);
    k->group = g;
    k->modelImageIndex = result->imageCount;

    // The returned model is not stored and its keygroups hold the caller's
    // keypoints, so stored keygroups must not lead into them: the links are
    // kept on the returned side only.
    linkToCandidateKeygroups(k, g, candidates, false);
  }
  result->imageCount += 1;
  retiredModels.push_back(result);
  return result;
}

// Takes the listed keypoints out of their keygroups in target, then retires them along with any
// keygroup left empty. Nulls, keypoints without a group, those of other models and repeats are
// skipped. For a keygroup holding a and b, the list {a, b, a} first leaves {b}, then empties the
// group, and the last a is skipped.
void KnowledgeBase::takeOutKeypoints(model* target, const std::vector<keypoint*>& stored) {
  std::unordered_set<keypoint*> goneKeySet;
  std::vector<keypoint*> goneKeys;
  std::vector<keygroup*> emptied;
  for (keypoint* m : stored) {
    if (!m || !m->group || m->group->parentModel != target || goneKeySet.count(m)) continue;
    std::vector<keypoint*>& members = m->group->keypoints;
    std::vector<keypoint*>::iterator it = std::find(members.begin(), members.end(), m);
    if (it == members.end()) continue;
    members.erase(it);
    goneKeySet.insert(m);
    goneKeys.push_back(m);
    // A keygroup can get here once at most: when empty, it has no member left for the search above
    // to find.
    if (members.empty()) emptied.push_back(m->group);
  }
  if (!emptied.empty()) {
    const std::unordered_set<keygroup*> gone(emptied.begin(), emptied.end());
    std::vector<keygroup*>& own = target->keygroups;
    own.erase(std::remove_if(own.begin(), own.end(),
                             [&](keygroup* g) { return gone.count(g) != 0; }),
              own.end());
  }
  retire(goneKeys, emptied);
}

// True does not mean that anything was removed, since keypoints that do not belong to target are
// skipped silently.
bool KnowledgeBase::removeKeypoints(model* target, const std::vector<keypoint*>& stored) {
  lastError_.clear();
  const std::string wrong = unusableTarget(target);
  if (!wrong.empty()) return fail("Cannot remove keypoints from the model: " + wrong + ".");
  takeOutKeypoints(target, stored);
  return true;
}

// Undoes one image of a model: the image's keypoints are projected through the transform, and the
// stored keypoints they were matched to are taken out of target. All arguments are checked before
// anything is written, so on failure the four outputs keep their old values.
bool KnowledgeBase::unlearn_fromModel(std::vector<keypoint*>* keys, model* target,
                                      NEWMAT::Matrix* transform, double& scale,
                                      double& orientation, double& translationX,
                                      double& translationY) {
  lastError_.clear();
  std::string wrong = keys == nullptr ? "no keypoint list was given" : unusableTarget(target);
  if (wrong.empty()) wrong = unusableTransform(transform);
  if (!wrong.empty()) return fail("Cannot unlearn from the model: " + wrong + ".");
  std::cout << "Locating data in database... \n";
  const modelToImageTransform t = transformParameters(transform);
  scale = t.scale;
  orientation = t.orientation;
  translationX = t.translationX;
  translationY = t.translationY;

  // The stored keypoints these image keypoints were matched to go (those of
  // the target model's).
  std::vector<keypoint*> matched;
  matched.reserve(keys->size());
  // Several image keypoints may share one stored match, and some matches may lie in other models;
  // takeOutKeypoints sorts out both.
  for (keypoint* k : *keys)
    if (k->matchedKeypoint) matched.push_back(k->matchedKeypoint);
  for (keypoint* k : *keys) {
    projectIntoModel(k, t);
    k->modelImageIndex = target->imageCount;
    if (!k->bestMatches.empty() && k->bestMatches[0] != nullptr) {
      for (keypoint*& stored : k->transformMatches) {
        if (stored && stored->group && stored->group->parentModel == target) {
          // The first entry that leads into target is set to null rather than erased, so the other
          // entries keep their positions.
          stored = nullptr;
          break;
        }
      }
    }
  }
  // Given keypoints that are not stored themselves keep their matchedKeypoint, because retire
  // clears such links in stored keypoints alone. The link then leads to a retired record, valid
  // until deleteRetired.
  takeOutKeypoints(target, matched);
  std::cout << "Done \n";
  target->imageCount -= 1;
  return true;
}

bool KnowledgeBase::unlearn_fromModel(std::vector<keypoint*>* keys, model* target,
                                      NEWMAT::Matrix* transform) {
  double scale, orientation, translationX, translationY;
  return unlearn_fromModel(keys, target, transform, scale, orientation, translationX,
                           translationY);
}

// Ends the life of everything retired, including the records that unlearn_Object and unlearn_Model
// returned. Refuses while the index is not current, since the last build may still point to
// retired keypoints.
bool KnowledgeBase::deleteRetired() {
  if (!indexIsCurrent()) return false;
  for (keypoint* k : retiredKeypoints) delete k;
  // Swapping with an empty temporary also gives back the list's memory, which clear() would keep,
  // and leaves no deleted pointer for a later call.
  std::vector<keypoint*>().swap(retiredKeypoints);
  for (keygroup* g : retiredKeygroups) delete g;
  std::vector<keygroup*>().swap(retiredKeygroups);
  for (model* m : retiredModels) delete m;
  std::vector<model*>().swap(retiredModels);
  for (object* o : retiredObjects) delete o;
  std::vector<object*>().swap(retiredObjects);
  return true;
}
