// The knowledge base's store: construction and clearing, the parameters, the
// lazily rebuilt index, identifiers and match tables, and the checks and
// messages of the operations that can fail.

#include "knowledge/KnowledgeBase.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "knowledge/houghcommon.h"
#include "knowledge/projection.h"
#include "knowledge/settings.h"

// Stored items are raw pointers freed here, and a search tree over the keypoints is rebuilt only
// on demand. markIndexStale and markIndexRemovals record how far the tree lags behind the store,
// and ensureIndex builds a new one when it is not current. Parameters sit in a hash table that
// owns nothing, so their keys and values are allocated and freed here as well. The unusable checks
// answer with a reason, or an empty string when the argument will do.
const char* paramList[2] = {"probOfMatch", "errorThreshold"};

KnowledgeBase::modelMatchingInfo::modelMatchingInfo()
    : model(nullptr), transform(nullptr), pairs(nullptr),
      error(std::numeric_limits<double>::infinity()),
      probability(std::numeric_limits<double>::infinity()) {}

// The record owns its transform, the pair list and each pair in it, but not the model. Two records
// must therefore never share these pointers.
KnowledgeBase::modelMatchingInfo::~modelMatchingInfo() {
  delete transform;
  if (pairs) {
    for (keypointPair* p : *pairs) delete p;
    delete pairs;
  }
}

KnowledgeBase::KnowledgeBase()
    : kdTree(nullptr), maxModelCount(0), indexState_(IndexState::current) {
  kdTree = new KDTree(keypoints);  // empty index, built quietly
  setParameter("probOfMatch", KnowledgeSettings::kDefaultProbOfMatch);
  setParameter("errorThreshold", KnowledgeSettings::kDefaultErrorThreshold);
}

KnowledgeBase::~KnowledgeBase() { cleanUpMemory(); }

// Running this twice is harmless, since every list is emptied and kdTree is null afterwards; the
// destructor relies on that after an earlier call. The default parameters go too, so getParameter
// answers 0.0 until they are set again.
void KnowledgeBase::cleanUpMemory() {
  maxModelCount = 0;
  // The index holds pointers to the keypoints, so it goes first.
  delete kdTree;
  kdTree = nullptr;
  indexState_ = IndexState::removed;
  for (keypoint* k : keypoints) delete k;
  keypoints.clear();
  for (keygroup* g : keygroups) delete g;
  keygroups.clear();
  for (model* m : models) delete m;
  models.clear();
  for (object* o : objects) delete o;
  objects.clear();
  // An item must be in the live list or the retired list, never in both, or it would be deleted
  // twice.
  for (keypoint* k : retiredKeypoints) delete k;
  retiredKeypoints.clear();
  for (keygroup* g : retiredKeygroups) delete g;
  retiredKeygroups.clear();
  for (model* m : retiredModels) delete m;
  retiredModels.clear();
  for (object* o : retiredObjects) delete o;
  retiredObjects.clear();

  // The table owns neither keys nor values: collect both, then remove and free.
  std::vector<double*> values;
  std::vector<CharPtrKey*> keys;
  for (int s = 0; s < parameters.tableSize; ++s)
    if ((*parameters.occupied)[s] && (*parameters.keys)[s]) values.push_back((*parameters.values)[s]);
  for (int s = 0; s < parameters.tableSize; ++s)
    if ((*parameters.occupied)[s] && (*parameters.keys)[s]) keys.push_back((*parameters.keys)[s]);
  for (CharPtrKey* k : keys) {
    // remove hashes and compares the key's text, so the key has to be alive until it returns.
    parameters.remove(k);
    delete k;
  }
  for (double* v : values) delete v;
}

void KnowledgeBase::setParameter(const char* name, double value) {
  CharPtrKey* key = new CharPtrKey(name);
  double* stored = parameters.retrieve(key);
  if (stored) {
    *stored = value;
    // The table keeps the equal key it already holds, so the new one is surplus.
    delete key;
    return;
  }
  double* fresh = new double(value);
  parameters.insert(key, fresh);
  // The table refuses a key it cannot place; then nothing may stay allocated.
  if (parameters.retrieve(key) != fresh) {
    delete key;
    delete fresh;
  }
}

// An unknown name gives 0.0, which a caller cannot tell from a stored zero.
double KnowledgeBase::getParameter(const char* name) const {
  CharPtrKey key(name);
  double* stored = parameters.retrieve(&key);
  return stored ? *stored : 0.0;
}

int KnowledgeBase::getNumParams() { return 2; }

const char* KnowledgeBase::getParamList(int index) {
  if (index < 0 || index >= 2) return nullptr;
  return paramList[index];
}

object* KnowledgeBase::objectExists(int id) {
  for (object* o : objects)
    if (o->getID() == id) return o;
  return nullptr;
}

// The state is set last: if the build throws, kdTree stays null and indexIsCurrent still answers
// false.
void KnowledgeBase::rebuildKDTree() {
  delete kdTree;
  kdTree = nullptr;
  std::cout << "Rebuilding with " << static_cast<unsigned long>(keypoints.size()) << " keys..\n";
  kdTree = new KDTree(keypoints, &KDTree::fastBuild, indexThreads_);
  indexState_ = IndexState::current;
  std::cout << "Rebuilding complete\n";
}

// Values below 1 become 1, and the count takes effect at the next rebuild.
void KnowledgeBase::setIndexThreads(int threads) { indexThreads_ = std::max(1, threads); }

int KnowledgeBase::indexThreads() const { return indexThreads_; }

bool KnowledgeBase::ensureIndex() {
  if (indexIsCurrent()) return false;
  rebuildKDTree();
  return true;
}

bool KnowledgeBase::indexIsCurrent() const {
  return indexState_ == IndexState::current && kdTree != nullptr;
}

// A tree that merely lacks added keypoints still counts as searchable; one built before a removal
// does not.
bool KnowledgeBase::lastBuildSearchable() const {
  return indexState_ != IndexState::removed && kdTree != nullptr;
}

void KnowledgeBase::markIndexStale() {
  // Only a current index is downgraded, so a recorded removal is not weakened by a later addition.
  if (indexState_ == IndexState::current) indexState_ = IndexState::added;
}

void KnowledgeBase::markIndexRemovals() { indexState_ = IndexState::removed; }

// One above the highest ID in use, leaving gaps unfilled: IDs 0 and 4 give 5, and an empty store
// gives 0. Objects reachable only through a stored model count too.
int KnowledgeBase::nextObjectID() {
  int next = 0;
  for (object* o : objects) next = std::max(next, o->getID() + 1);
  for (model* m : models)
    if (m->parentObject) next = std::max(next, m->parentObject->getID() + 1);
  return next;
}

int KnowledgeBase::nextModelID(object* target) {
  int next = 0;
  if (!target) return next;
  for (model* m : target->models) next = std::max(next, m->getID() + 1);
  // A model can outlive its place in the object's list; its ID stays taken.
  for (model* m : models)
    if (m->parentObject == target) next = std::max(next, m->getID() + 1);
  return next;
}

// Rows are indexed by object ID and columns by model ID, so the highest IDs set the size, not just
// the counts. With object IDs 0 and 3, highest model ID 2 and maxModelCount 2, the table has 4
// rows of 4 lists.
MatchTable KnowledgeBase::makeMatchTable() const {
  // Every stored keypoint belongs to a keygroup of a stored model, so the
  // models and objects lists reach every ID that a match can carry.
  int objectEntries = static_cast<int>(objects.size());
  int modelEntries = maxModelCount;
  for (object* o : objects) {
    objectEntries = std::max(objectEntries, o->getID() + 1);
    for (model* m : o->models) modelEntries = std::max(modelEntries, m->getID() + 1);
  }
  for (model* m : models) {
    modelEntries = std::max(modelEntries, m->getID() + 1);
    if (m->parentObject) objectEntries = std::max(objectEntries, m->parentObject->getID() + 1);
  }
  return MatchTable(objectEntries, std::vector<std::vector<keypoint*>>(modelEntries + 1));
}

const std::string& KnowledgeBase::lastError() const { return lastError_; }

// Always returns false, so a failing operation can report and return in one statement.
bool KnowledgeBase::fail(const std::string& message) {
  lastError_ = message;
  std::cerr << message << std::endl;
  return false;
}

std::string KnowledgeBase::unusableTarget(const model* target) const {
  if (target == nullptr) return "the target model is null";
  // Only addresses are compared; target itself is not read.
  if (std::find(models.begin(), models.end(), target) == models.end())
    return "the target model is not in the knowledge base";
  return std::string();
}

std::string KnowledgeBase::unusableTarget(const object* target) const {
  if (target == nullptr) return "the target object is null";
  if (std::find(objects.begin(), objects.end(), target) == objects.end())
    return "the target object is not in the knowledge base";
  return std::string();
}

std::string KnowledgeBase::unusableTransform(const NEWMAT::Matrix* transform) {
  if (transform == nullptr) return "the transform is null";
  // The size check must precede the element reads below. Extra columns pass, but only the first is
  // examined.
  if (transform->Nrows() < 4 || transform->Ncols() < 1)
    return "the transform is " + std::to_string(transform->Nrows()) + " x " +
           std::to_string(transform->Ncols()) + ", not a 4 x 1 column";
  for (int r = 0; r < 4; ++r)
    if (!std::isfinite(transform->element(r, 0)))
      return "the transform has an entry that is not finite";
  // As transformParameters reads it: entries in single precision.
  double scale, angle;
  similarityScaleAndAngle(houghDetail::single(transform->element(0, 0)),
                          houghDetail::single(transform->element(1, 0)), &scale, &angle);
  // Finite entries can still fail here: 1e-60 becomes 0 in single precision. The negated
  // comparison also catches a NaN scale.
  if (!(scale > 0) || !std::isfinite(scale)) return "the transform's scale is 0 or not finite";
  return std::string();
}
