// Learning: a training image's keypoints into the store as a new object, as
// a new model of an object (linked to the best-matching models), or as one
// more image of a model through a fitted transform; and learn, which matches
// the image first and chooses.

#include <algorithm>
#include <cmath>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/projection.h"
#include "knowledge/settings.h"
#include "records/settings.h"

namespace {

// Keeps match tables sized by maxModelCount + 1 valid: model IDs are the
// largest + 1 and can pass the model count after a removal.
void raiseMaxModelCount(int& maxModelCount, object* o, model* added) {
  // The added model must already be in o->models, since the count is taken from there.
  const int count = static_cast<int>(o->models.size());
  if (count > maxModelCount) maxModelCount = count;
  // With models 0 and 2 left after a removal, adding ID 3 gives a count of 3, but index 3 needs
  // four columns, so the maximum becomes 4.
  if (added->id >= maxModelCount) maxModelCount = added->id + 1;
}

// Each record is five consecutive doubles, so the record of keypoint i starts at 5 * i in
// whichever vector it is appended to.
void appendRecord(std::vector<double>& data, int id, double x, double y, double scale,
                  double orientation) {
  data.push_back(static_cast<double>(id));
  data.push_back(x);
  data.push_back(y);
  data.push_back(scale);
  data.push_back(orientation);
}

void appendImageRecord(matchInfo& result, keypoint* k) {
  appendRecord(result.imageData, k->id, k->imageX, k->imageY, k->imageScale,
               k->imageOrientation);
}

// Call this once the keypoint's model frame is final, because the values are copied here. One
// entry goes into each of the three vectors per keypoint, which keeps them aligned by position.
void appendModelAndMatchRecords(matchInfo& result, keypoint* k) {
  appendRecord(result.modelData, k->id, k->modelX, k->modelY, k->modelScale,
               k->modelOrientation);
  keypoint* m = k->matchedKeypoint;
  // A keypoint without a match still gets a flag and a five-value placeholder below; skipping it
  // would shift the records of every later keypoint.
  result.hasMatch.push_back(m != nullptr);
  if (m)
    appendRecord(result.matchData, m->id, m->modelX, m->modelY, m->modelScale,
                 m->modelOrientation);
  else
    appendRecord(result.matchData, -1, -1.0, -1.0, -1.0, -1.0);
}

// Every stored descriptor holds exactly kDescriptorLength values: the k-d
// tree, the distance and the file reader rely on it, and a caller's keypoint
// list may hold other lengths. Missing values read as 0, extra ones are dropped.
void keepDescriptorLength(keypoint* k) {
  if (k->desc.size() != RecordSettings::kDescriptorLength)
    k->desc.resize(RecordSettings::kDescriptorLength, 0.0);
}

// Matching may leave bestMatches empty or filled with nulls when nothing was found, so both forms
// count as no neighbour.
bool hasNearestNeighbour(keypoint* k) {
  return !k->bestMatches.empty() && k->bestMatches[0] != nullptr;
}

}  // namespace

// Walks k's transform matches in order and links g to the keygroup of each one that lies in a
// leading candidate's model. Matches that are passed over do not use up the link limit. With no
// candidates, no link is made.
void linkToCandidateKeygroups(keypoint* k, keygroup* g,
                              const std::vector<KnowledgeBase::modelMatchingInfo*>& candidates,
                              bool bothWays) {
  // Candidates arrive sorted by rising error, so this prefix holds the best fits; the minimum
  // keeps the index valid when there are fewer.
  const size_t linkable = std::min(candidates.size(), KnowledgeSettings::kLinkedCandidates);
  int links = 0;
  for (keypoint* stored : k->transformMatches) {
    if (links >= KnowledgeSettings::kMaxLinks) break;
    if (stored == nullptr || stored->group == nullptr) continue;  // left by unlearning
    keygroup* h = stored->group;
    if (h->parentModel == nullptr) continue;
    bool ofACandidate = false;
    for (size_t i = 0; i < linkable; ++i)
      ofACandidate = ofACandidate || h->parentModel == candidates[i]->model;
    if (!ofACandidate) continue;
    // Matching propagates along the neighbors of the nearest keypoint's keygroup, so links both
    // ways let a hit in either model also count for the other.
    if (bothWays) h->neighbors.push_back(g);
    g->neighbors.push_back(h);
    ++links;
  }
}

// The store takes over the keypoints themselves, not copies, and gives each its own keygroup; the
// caller's vector is left as it is. The model-frame fields stay as they came, since there is no
// transform to project through. An empty list still creates an object with one model.
object* KnowledgeBase::learn_newObject(std::vector<keypoint*>* keys) {
  lastError_.clear();
  if (keys == nullptr) {
    fail("Cannot learn a new object: no keypoint list was given.");
    return nullptr;
  }
  object* o = new object(nextObjectID());
  objects.push_back(o);
  model* m = new model(0);
  m->parentObject = o;
  o->models.push_back(m);
  raiseMaxModelCount(maxModelCount, o, m);
  models.push_back(m);
  for (keypoint* k : *keys) {
    keepDescriptorLength(k);
    keygroup* g = new keygroup();
    g->parentModel = m;
    m->keygroups.push_back(g);
    keygroups.push_back(g);
    k->group = g;
    k->modelImageIndex = m->imageCount;
    g->keypoints.push_back(k);
    keypoints.push_back(k);
  }
  m->imageCount = 1;
  // The k-d tree does not know the keypoints just added, so it has to be marked stale before the
  // next matching.
  markIndexStale();
  return o;
}

// Expects the keypoints to have been through model matching, whose transform matches supply the
// links. The candidates are only read here and stay with the caller.
model* KnowledgeBase::learn_newModel(std::vector<keypoint*>* keys, object* target,
                                     std::vector<modelMatchingInfo*> candidates) {
  lastError_.clear();
  // The target is checked before anything is created, so a refused call leaves the store
  // unchanged.
  const std::string wrong = keys == nullptr ? "no keypoint list was given" : unusableTarget(target);
  if (!wrong.empty()) {
    fail("Cannot learn a new model: " + wrong + ".");
    return nullptr;
  }
  model* m = new model(nextModelID(target));
  m->parentObject = target;
  target->models.push_back(m);
  raiseMaxModelCount(maxModelCount, target, m);
  models.push_back(m);

  for (keypoint* k : *keys) {
    keepDescriptorLength(k);
    keygroup* g = new keygroup();
    keygroups.push_back(g);
    g->parentModel = m;
    m->keygroups.push_back(g);
    g->keypoints.push_back(k);
    k->group = g;
    k->modelImageIndex = m->imageCount;

    linkToCandidateKeygroups(k, g, candidates, true);
    keypoints.push_back(k);
  }
  m->imageCount += 1;
  markIndexStale();
  return m;
}

// Projects each keypoint into the target's frame and files it either in the keygroup of a feature
// the model already has or in a new one. The four pose outputs are written only after all checks
// pass, so on failure they keep their earlier values.
bool KnowledgeBase::learn_toModel(std::vector<keypoint*>* keys, model* target,
                                  NEWMAT::Matrix* transform, double& scale,
                                  double& orientation, double& translationX,
                                  double& translationY) {
  lastError_.clear();
  std::string wrong = keys == nullptr ? "no keypoint list was given" : unusableTarget(target);
  if (wrong.empty()) wrong = unusableTransform(transform);
  if (!wrong.empty()) return fail("Cannot learn into the model: " + wrong + ".");
  const modelToImageTransform t = transformParameters(transform);
  scale = t.scale;
  orientation = t.orientation;
  translationX = t.translationX;
  translationY = t.translationY;

  for (keypoint* k : *keys) {
    keepDescriptorLength(k);
    keypoints.push_back(k);
    // With a = 2, b = 0 and translation (10, 0), an image point (30, 40) of scale 6 becomes model
    // point (10, 20) of scale 3.
    projectIntoModel(k, t);
    // The index is read before the count rises: with two images already in the target, all
    // keypoints of this one get index 2 and the count then becomes 3.
    k->modelImageIndex = target->imageCount;

    keygroup* joined = nullptr;
    if (hasNearestNeighbour(k)) {
      // The first transform match inside the target decides, so a keypoint joins exactly one
      // keygroup. Sharing it matters later: the ratio test does not treat members of the same
      // keygroup as competitors.
      for (keypoint* stored : k->transformMatches) {
        if (stored == nullptr || stored->group == nullptr) continue;
        if (stored->group->parentModel == target) {
          joined = stored->group;
          break;
        }
      }
    }
    // No stored feature of the target corresponds, so the keypoint starts a new one, without links
    // to other models.
    if (joined == nullptr) {
      joined = new keygroup();
      keygroups.push_back(joined);
      joined->parentModel = target;
      target->keygroups.push_back(joined);
    }
    joined->keypoints.push_back(k);
    k->group = joined;
  }
  target->imageCount += 1;
  markIndexStale();
  return true;
}

// For callers that do not need the pose; the four values are discarded.
bool KnowledgeBase::learn_toModel(std::vector<keypoint*>* keys, model* target,
                                  NEWMAT::Matrix* transform) {
  double scale, orientation, translationX, translationY;
  return learn_toModel(keys, target, transform, scale, orientation, translationX, translationY);
}

void KnowledgeBase::learn(std::vector<keypoint*>& keys, matchInfo& result, bool toLearn) {
  MatchTable storedMatches = makeMatchTable();
  MatchTable testMatches = makeMatchTable();
  // The search covers all objects: with the restriction off, the object ID of -1 is not looked at.
  keypointMatching(&keys, storedMatches, testMatches, false, -1);

  std::vector<modelMatchingInfo*> candidates;
  modelMatching(static_cast<int>(keys.size()), storedMatches, testMatches, candidates);

  if (!candidates.empty()) {
    // Model matching sorts by rising error, so the first candidate is the closest fit.
    modelMatchingInfo* best = candidates[0];
    result.matchedModel = result.resultModel = best->model;
    result.matchedObject = result.resultObject = best->model->parentObject;

    if (best->pairs) {
      for (keypointPair* p : *best->pairs) {
        keypoint* k = p->getKey1();
        keypoint* stored = p->getKey2();
        // Keypoints that are learned become stored, so keep the back-link
        // that a file read rebuilds anyway; keypoints that are only looked
        // at are deleted below and must not be listed anywhere.
        if (k->matchedKeypoint) {
          // The old back-link goes before matchedKeypoint is overwritten; afterwards the former
          // match could no longer be reached from k.
          std::vector<keypoint*>& by = k->matchedKeypoint->matchedBy;
          std::vector<keypoint*>::iterator it = std::find(by.begin(), by.end(), k);
          if (it != by.end()) by.erase(it);
        }
        k->matchedKeypoint = stored;
        if (toLearn && stored) stored->matchedBy.push_back(k);
      }
    }

    if (toLearn) {
      for (keypoint* k : keys) appendImageRecord(result, k);
      learn_toModel(&keys, best->model, best->transform, result.scale, result.orientation,
                    result.translationX, result.translationY);
      // Runs after learn_toModel, which fills in the model-frame fields recorded here.
      for (keypoint* k : keys) appendModelAndMatchRecords(result, k);
    } else {
      // Reports the same pose and projected positions as learning would, but leaves the store
      // untouched.
      const modelToImageTransform t = transformParameters(best->transform);
      result.scale = t.scale;
      result.orientation = t.orientation;
      result.translationX = t.translationX;
      result.translationY = t.translationY;
      for (keypoint* k : keys) {
        appendImageRecord(result, k);
        projectIntoModel(k, t);
        appendModelAndMatchRecords(result, k);
      }
    }
  } else {
    if (toLearn) {
      // The list pointer is never null here, so an object always comes back. matchedModel and
      // matchedObject are not set on this path, which tells a new object from a recognised one.
      object* o = learn_newObject(&keys);
      result.resultObject = o;
      result.resultModel = o->models.empty() ? nullptr : o->models[0];
    }
    // The matchInfo constructor does not initialise the pose, so it is set here even though no
    // transform was fitted.
    result.scale = 0.0;
    result.orientation = 0.0;
    result.translationX = 0.0;
    result.translationY = 0.0;
    for (keypoint* k : keys) {
      appendImageRecord(result, k);
      appendRecord(result.modelData, k->id, k->modelX, k->modelY, k->modelScale,
                   k->modelOrientation);
      result.hasMatch.push_back(false);
      appendRecord(result.matchData, -1, -1.0, -1.0, -1.0, -1.0);
    }
  }

  // The candidates were allocated during model matching and belong to this call. They go only now
  // because the best one's model, transform and pairs were needed above.
  for (modelMatchingInfo* c : candidates) delete c;
  if (!toLearn) {
    // Never stored: they are ours to delete, and the caller's vector must
    // not keep pointers to them.
    for (keypoint* k : keys) {
      // An earlier match may have listed it in a stored keypoint's matchedBy.
      if (k->matchedKeypoint) {
        std::vector<keypoint*>& by = k->matchedKeypoint->matchedBy;
        by.erase(std::remove(by.begin(), by.end(), k), by.end());
      }
      delete k;
    }
    keys.clear();
  }
}
