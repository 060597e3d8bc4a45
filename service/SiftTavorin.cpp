#include "service/SiftTavorin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <unordered_set>

#include "image/PGMImg.h"
#include "service/imagekeys.h"

namespace {

// An image fitted to a model with at most this error is merged into the model;
// a looser fit makes a new view. Independent of "errorThreshold".
const double kMergeErrorLimit = 3.2;

const int kDriverArgSlots = 20;
const int kDriverArgBufferSize = 1024;
const int kDriverArgBuffers = 7;
const size_t kMaxNameBytes = 2047;  // what a name line of a database file holds

typedef std::vector<KnowledgeBase::modelMatchingInfo*> CandidateList;

// A buffer the service can take: pixels present, at least 1 x 1, and no more
// pixels than the image class accepts.
bool usableImage(const ImageBuffer& image) {
  return image.pixels != nullptr && image.width >= 1 && image.height >= 1 &&
         static_cast<long long>(image.width) * image.height <= PGMImg::maxPixels;
}

// A malloc'ed copy of the pixels (null for an empty image).
unsigned char* copyPixels(const unsigned char* pixels, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return nullptr;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(n));
  if (copy) std::memcpy(copy, pixels, n);
  return copy;
}

// Fills out from an image: its size and a malloc'ed copy of its pixels, or
// 0 x 0 and null when it holds none.
void copyImageOut(const ImageBuffer& from, ImageBuffer& out) {
  unsigned char* copy = copyPixels(from.pixels, from.width, from.height);
  out.width = copy ? from.width : 0;
  out.height = copy ? from.height : 0;
  out.pixels = copy;
}

void deleteCandidates(CandidateList& candidates) {
  for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  candidates.clear();
}

bool validName(const std::string& name) {
  return name.size() <= kMaxNameBytes && name.find_first_of("\r\n") == std::string::npos;
}

bool isStoredObject(KnowledgeBase& kb, object* target) {
  return target != nullptr && std::find(kb.objects.begin(), kb.objects.end(), target) != kb.objects.end();
}

// Keypoint and model matching of keypoints against the whole store (or one
// object). A fault inside the matrix library ends in no candidates instead of
// an exception leaving the service.
void matchKeypoints(KnowledgeBase& kb, std::vector<keypoint*>& keypoints, bool restrictToObject,
                    int objectID, CandidateList& candidates) {
  MatchTable storedMatches = kb.makeMatchTable();
  MatchTable testMatches = kb.makeMatchTable();
  try {
    kb.keypointMatching(&keypoints, storedMatches, testMatches, restrictToObject, objectID);
    kb.modelMatching(static_cast<int>(keypoints.size()), storedMatches, testMatches, candidates);
  } catch (const std::exception& e) {
    std::cerr << "siftTavorin: matching failed: " << e.what() << std::endl;
    deleteCandidates(candidates);
  } catch (...) {
    std::cerr << "siftTavorin: matching failed" << std::endl;
    deleteCandidates(candidates);
  }
}

// The candidate of the target object with the lowest fit error, or null.
KnowledgeBase::modelMatchingInfo* candidateOf(CandidateList& candidates, object* target) {
  for (KnowledgeBase::modelMatchingInfo* c : candidates)
    if (c->model != nullptr && c->model->parentObject == target) return c;
  return nullptr;
}

// Links each pair's new keypoint to its stored keypoint and back; the stored
// keypoints are recorded in touched when it is given.
void linkPairs(KnowledgeBase::modelMatchingInfo& candidate, std::vector<keypoint*>* touched) {
  if (candidate.pairs == nullptr) return;
  for (keypointPair* p : *candidate.pairs) {
    if (p == nullptr || p->key1 == nullptr) continue;
    p->key1->matchedKeypoint = p->key2;
    if (p->key2 != nullptr) {
      p->key2->matchedBy.push_back(p->key1);
      if (touched) touched->push_back(p->key2);
    }
  }
}

// Whether an image ID is left to give out. IDs are never reused and a loaded
// database may set the counter to its last value; counting past it would wrap
// to negative IDs that no database file can hold.
bool imageIDLeft(const SiftTavorin& service) {
  if (service.nextImageID >= 0 && service.nextImageID < INT32_MAX) return true;
  std::cerr << "siftTavorin: no image ID is left to store the image under" << std::endl;
  return false;
}

// Extracts the image, then stores a copy of it with its keypoints and scale
// space under the next image ID. Null, with nothing stored and no ID used,
// when the extraction or the copy fails (lastError then says why).
SIFTImage* storeImage(SiftTavorin& service, const ImageBuffer& image, unsigned& imageID) {
  service.lastErrorMessage.clear();
  std::vector<keypoint*> keypoints;
  GaussianSpace space;
  service.detectKeypoints(image, keypoints, space);
  if (!service.lastErrorMessage.empty()) return nullptr;
  unsigned char* pixels = copyPixels(image.pixels, image.width, image.height);
  if (pixels == nullptr) {
    service.lastErrorMessage = "no memory for a copy of the image";
    for (keypoint* k : keypoints) delete k;
    return nullptr;
  }
  const int id = service.nextImageID++;
  SIFTImage* stored = new SIFTImage(id);
  imageID = static_cast<unsigned>(id);
  service.imageDatabase.push_back(stored);
  stored->buffer.width = image.width;
  stored->buffer.height = image.height;
  stored->buffer.pixels = pixels;
  stored->keypoints.swap(keypoints);
  stored->gaussianSpace.swap(space);
  return stored;
}

// Reads a plain 8-bit PGM file into a new buffer; false (the image class has
// said why) when the file gives no pixels.
bool readImageFile(const std::string& fileName, ImageBuffer& buffer) {
  PGMImg image;
  image.fromFile(fileName);
  buffer.width = 0;
  buffer.height = 0;
  buffer.pixels = nullptr;
  if (image.getWidth() < 1 || image.getHeight() < 1 || image.pixels == nullptr) return false;
  convertPGMImgToImageBuffer(image, buffer);
  if (!usableImage(buffer)) {
    std::free(buffer.pixels);
    buffer.pixels = nullptr;
    return false;
  }
  return true;
}

void discardImage(SIFTImage* image) {
  image->clearImage();
  delete image;
}

}  // namespace

std::vector<keypoint*> keypointsOnlyImagesHold(const std::vector<SIFTImage*>& images,
                                               const KnowledgeBase& kb) {
  std::unordered_set<keypoint*> owned(kb.keypoints.begin(), kb.keypoints.end());
  owned.insert(kb.retiredKeypoints.begin(), kb.retiredKeypoints.end());
  std::vector<keypoint*> result;
  for (SIFTImage* image : images)
    for (keypoint* k : image->keypoints)
      if (k != nullptr && owned.insert(k).second) result.push_back(k);
  return result;
}

// ---------------------------------------------------------------- lifecycle

SiftTavorin::SiftTavorin()
    : testImage(-1), nextImageID(0), driverArgs(nullptr), driverArgsOrigin(nullptr),
      driverArgBufferCount(kDriverArgBuffers) {
  driverArgs = static_cast<char**>(std::calloc(kDriverArgSlots, sizeof(char*)));
  driverArgsOrigin = driverArgs;
  for (int i = 0; i < driverArgBufferCount; ++i)
    driverArgs[i] = static_cast<char*>(std::calloc(kDriverArgBufferSize, 1));
}

SiftTavorin::~SiftTavorin() {
  driverArgs = driverArgsOrigin;
  for (int i = 0; i < driverArgBufferCount; ++i) std::free(driverArgs[i]);
  std::free(driverArgs);
  driverArgs = driverArgsOrigin = nullptr;

  const std::vector<keypoint*> orphans = keypointsOnlyImagesHold(imageDatabase, knowledgeBase);
  for (SIFTImage* image : imageDatabase) discardImage(image);
  imageDatabase.clear();
  clearTestState();
  knowledgeBase.cleanUpMemory();
  for (keypoint* k : orphans) delete k;
}

int SiftTavorin::convertSiftImageIDToIndex(int imageID) {
  for (size_t i = 0; i < imageDatabase.size(); ++i)
    if (imageDatabase[i]->id == imageID) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------- names

std::string SiftTavorin::getObjectName(int objectID) {
  object* o = knowledgeBase.objectExists(objectID);
  return o ? o->getName() : std::string();
}

std::string SiftTavorin::getModelName(int objectID, int modelID) {
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) return std::string();
  model* m = o->modelExists(modelID);
  return m ? m->getName() : std::string();
}

int SiftTavorin::getObjectID(std::string name) {
  for (size_t i = 0; i < knowledgeBase.objects.size(); ++i)
    if (knowledgeBase.objects[i]->name == name) return static_cast<int>(i);
  return -1;
}

int SiftTavorin::getModelID(int objectID, std::string name) {
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) return -1;
  for (size_t i = 0; i < o->models.size(); ++i)
    if (o->models[i]->name == name) return static_cast<int>(i);
  return -1;
}

bool SiftTavorin::setObjectName(int objectID, std::string name) {
  object* o = knowledgeBase.objectExists(objectID);
  if (!o || !validName(name) || getObjectID(name) != -1) return false;
  o->setName(name);
  return true;
}

bool SiftTavorin::setModelName(int objectID, int modelID, std::string name) {
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) return false;
  model* m = o->modelExists(modelID);
  if (!m || !validName(name) || getModelID(objectID, name) != -1) return false;
  m->setName(name);
  return true;
}

// ---------------------------------------------------------------- parameters

double SiftTavorin::getParameter(const char* name) {
  if (name == nullptr) return 0.0;
  return knowledgeBase.getParameter(name);
}

void SiftTavorin::setParameter(const char* name, double value) {
  if (name == nullptr) return;
  knowledgeBase.setParameter(name, value);
}

// ---------------------------------------------------------------- image accessors

void SiftTavorin::testImage_getImageBuffer(ImageBuffer& out) { copyImageOut(testImage.buffer, out); }

void SiftTavorin::testImage_getKeypoints(std::vector<keypoint*>& out) {
  out.clear();
  out.insert(out.end(), testImage.keypoints.begin(), testImage.keypoints.end());
}

void SiftTavorin::testImage_getGaussianSpace(GaussianSpace& out) {
  out.clear();
  out.insert(out.end(), testImage.gaussianSpace.begin(), testImage.gaussianSpace.end());
}

bool SiftTavorin::trainImage_getImageBuffer(unsigned imageID, ImageBuffer& out) {
  if (imageID > static_cast<unsigned>(INT32_MAX)) return false;
  const int index = convertSiftImageIDToIndex(static_cast<int>(imageID));
  if (index < 0) return false;
  copyImageOut(imageDatabase[index]->buffer, out);
  return true;
}

bool SiftTavorin::trainImage_getKeypoints(unsigned imageID, std::vector<keypoint*>& out) {
  if (imageID > static_cast<unsigned>(INT32_MAX)) return false;
  const int index = convertSiftImageIDToIndex(static_cast<int>(imageID));
  if (index < 0) return false;
  out.clear();
  out.insert(out.end(), imageDatabase[index]->keypoints.begin(), imageDatabase[index]->keypoints.end());
  return true;
}

bool SiftTavorin::trainImage_getGaussianSpace(unsigned imageID, GaussianSpace& out) {
  if (imageID > static_cast<unsigned>(INT32_MAX)) return false;
  const int index = convertSiftImageIDToIndex(static_cast<int>(imageID));
  if (index < 0) return false;
  out.clear();
  const GaussianSpace& space = imageDatabase[index]->gaussianSpace;
  out.insert(out.end(), space.begin(), space.end());
  return true;
}

// ---------------------------------------------------------------- test state

void SiftTavorin::clearTestState() {
  testImage.clearImage();

  // A test keypoint can be listed by several stored keypoints (one per pair
  // of the best candidate it took part in), so every stored keypoint the last
  // recognitions linked is cleaned, besides each test keypoint's own link.
  std::unordered_set<keypoint*> tests(testImage.keypoints.begin(), testImage.keypoints.end());
  std::unordered_set<keypoint*> cleaned;
  auto unhook = [&](keypoint* stored) {
    if (stored == nullptr || !cleaned.insert(stored).second) return;
    std::vector<keypoint*>& by = stored->matchedBy;
    by.erase(std::remove_if(by.begin(), by.end(), [&](keypoint* k) { return tests.count(k) != 0; }),
             by.end());
  };
  if (!tests.empty()) {
    for (keypoint* stored : recognitionLinks) unhook(stored);
    for (keypoint* k : testImage.keypoints) unhook(k->matchedKeypoint);
  }
  recognitionLinks.clear();
  for (keypoint* k : testImage.keypoints) delete k;
  testImage.keypoints.clear();
  testImage.gaussianSpace.clear();
  testImage.clearImage();
}

// ---------------------------------------------------------------- extraction

void SiftTavorin::detectKeypoints(ImageBuffer image, std::vector<keypoint*>& keypoints,
                                  GaussianSpace& gaussianSpace) {
  lastErrorMessage.clear();
  std::string why;
  if (!usableImage(image)) {
    why = "the image holds no pixels or more than 2^28";
  } else if (extractor.extract(image, keypoints, &gaussianSpace, &why)) {
    return;
  }
  lastErrorMessage = "extraction failed: " + why;
  std::cerr << "siftTavorin: " << lastErrorMessage << std::endl;
}

// ---------------------------------------------------------------- training: keypoint forms

int SiftTavorin::train_addNewObject(std::vector<keypoint*>& keypoints) {
  object* o = knowledgeBase.learn_newObject(&keypoints);
  return o ? o->getID() : -1;
}

int SiftTavorin::train_removeObject(std::vector<keypoint*>& keypoints, int objectID) {
  object* o = knowledgeBase.unlearn_Object(&keypoints, objectID);
  return o ? o->getID() : -1;
}

int SiftTavorin::train_addNewModel(int objectID, std::vector<keypoint*>& keypoints, object* target) {
  (void)objectID;
  if (!isStoredObject(knowledgeBase, target)) return -1;
  CandidateList candidates;
  matchKeypoints(knowledgeBase, keypoints, false, -1, candidates);
  model* m = knowledgeBase.learn_newModel(&keypoints, target, candidates);
  const int id = m ? m->getID() : -1;
  deleteCandidates(candidates);
  return id;
}

int SiftTavorin::train_removeModel(int objectID, std::vector<keypoint*>& keypoints, object* target,
                                   int modelID) {
  (void)objectID;
  if (!isStoredObject(knowledgeBase, target)) return -1;
  std::cout << "kill me \n";
  CandidateList candidates;
  matchKeypoints(knowledgeBase, keypoints, false, -1, candidates);
  std::cout << "Removing model...";
  model* m = knowledgeBase.unlearn_Model(&keypoints, target, candidates, modelID);
  const int id = m ? m->getID() : -1;
  deleteCandidates(candidates);
  return id;
}

int SiftTavorin::train_addToObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                                   SiftMatch& match) {
  (void)objectID;
  if (!isStoredObject(knowledgeBase, target)) return -1;
  CandidateList candidates;
  matchKeypoints(knowledgeBase, keypoints, false, -1, candidates);
  KnowledgeBase::modelMatchingInfo* best = candidateOf(candidates, target);
  int result = -1;
  if (best) linkPairs(*best, nullptr);
  if (best && best->error <= kMergeErrorLimit && best->transform != nullptr) {
    knowledgeBase.learn_toModel(&keypoints, best->model, best->transform);
    convertSiftMatchFromModelMatchingInfo(match, *best);
    result = best->model->getID();
  } else {
    model* m = knowledgeBase.learn_newModel(&keypoints, target, candidates);
    if (m) {
      match = SiftMatch();
      match.objectID = m->parentObject ? m->parentObject->getID() : target->getID();
      match.modelID = m->getID();
      match.probOfMatch = 1.0;
      result = m->getID();
    }
  }
  deleteCandidates(candidates);
  return result;
}

int SiftTavorin::train_removefromObject(int objectID, std::vector<keypoint*>& keypoints,
                                        object* target, SiftMatch& match) {
  (void)objectID;
  if (!isStoredObject(knowledgeBase, target)) return -1;
  std::cout << "Final siftTavorin function called... \n";
  CandidateList candidates;
  matchKeypoints(knowledgeBase, keypoints, false, -1, candidates);
  KnowledgeBase::modelMatchingInfo* best = candidateOf(candidates, target);
  if (best) {
    linkPairs(*best, nullptr);
    if (best->error <= kMergeErrorLimit && best->transform != nullptr) {
      std::cout << "Calling unlearn in Knowledge Base \n";
      knowledgeBase.unlearn_fromModel(&keypoints, best->model, best->transform);
      convertSiftMatchFromModelMatchingInfo(match, *best);
    }
  }
  deleteCandidates(candidates);
  return 0;
}

// ---------------------------------------------------------------- training: image forms

int SiftTavorin::train_addNewObject(ImageBuffer image, unsigned& imageID) {
  if (!usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_addNewObject(stored->keypoints);
}

int SiftTavorin::train_removeObject(ImageBuffer image, unsigned& imageID, int objectID) {
  if (!usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_removeObject(stored->keypoints, objectID);
}

int SiftTavorin::train_addNewModel(int objectID, ImageBuffer image, unsigned& imageID) {
  object* target = knowledgeBase.objectExists(objectID);
  if (!target || !usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_addNewModel(objectID, stored->keypoints, target);
}

int SiftTavorin::train_removeModel(int objectID, ImageBuffer image, unsigned& imageID, int modelID) {
  object* target = knowledgeBase.objectExists(objectID);
  if (!target || !usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_removeModel(objectID, stored->keypoints, target, modelID);
}

int SiftTavorin::train_addToObject(int objectID, ImageBuffer image, unsigned& imageID,
                                   SiftMatch& match) {
  object* target = knowledgeBase.objectExists(objectID);
  if (!target || !usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_addToObject(objectID, stored->keypoints, target, match);
}

int SiftTavorin::train_removefromObject(int objectID, ImageBuffer image, unsigned& imageID,
                                        SiftMatch& match) {
  object* target = knowledgeBase.objectExists(objectID);
  if (!target || !usableImage(image) || !imageIDLeft(*this)) return -1;
  SIFTImage* stored = storeImage(*this, image, imageID);
  if (!stored) return -1;
  return train_removefromObject(objectID, stored->keypoints, target, match);
}

int SiftTavorin::train_addNewObject(ImageBuffer image) {
  unsigned imageID = 0;
  return train_addNewObject(image, imageID);
}

int SiftTavorin::train_removeObject(ImageBuffer image, int objectID) {
  unsigned imageID = 0;
  return train_removeObject(image, imageID, objectID);
}

int SiftTavorin::train_addNewModel(int objectID, ImageBuffer image) {
  unsigned imageID = 0;
  return train_addNewModel(objectID, image, imageID);
}

int SiftTavorin::train_removeModel(int objectID, ImageBuffer image, int modelID) {
  unsigned imageID = 0;
  return train_removeModel(objectID, image, imageID, modelID);
}

int SiftTavorin::train_addToObject(int objectID, ImageBuffer image) {
  unsigned imageID = 0;
  SiftMatch match;
  return train_addToObject(objectID, image, imageID, match);
}

int SiftTavorin::train_removefromObject(int objectID, ImageBuffer image) {
  unsigned imageID = 0;
  SiftMatch match;
  return train_removefromObject(objectID, image, imageID, match);
}

// ---------------------------------------------------------------- training: file forms

int SiftTavorin::train_addNewObject(std::string fileName, unsigned& imageID) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addNewObject(buffer, imageID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removeObject(std::string fileName, unsigned& imageID, int objectID) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_removeObject(buffer, imageID, objectID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_addNewModel(int objectID, std::string fileName, unsigned& imageID) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addNewModel(objectID, buffer, imageID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removeModel(int objectID, std::string fileName, unsigned& imageID,
                                   int modelID) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_removeModel(objectID, buffer, imageID, modelID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_addToObject(int objectID, std::string fileName, unsigned& imageID,
                                   SiftMatch& match) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addToObject(objectID, buffer, imageID, match);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removefromObject(int objectID, std::string fileName, unsigned& imageID,
                                        SiftMatch& match) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_removefromObject(objectID, buffer, imageID, match);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_addNewObject(std::string fileName) {
  unsigned imageID = 0;
  return train_addNewObject(fileName, imageID);
}

int SiftTavorin::train_removeObject(std::string fileName, int objectID) {
  unsigned imageID = 0;
  return train_removeObject(fileName, imageID, objectID);
}

int SiftTavorin::train_addNewModel(int objectID, std::string fileName) {
  unsigned imageID = 0;
  return train_addNewModel(objectID, fileName, imageID);
}

int SiftTavorin::train_removeModel(int objectID, std::string fileName, int modelID) {
  unsigned imageID = 0;
  return train_removeModel(objectID, fileName, imageID, modelID);
}

int SiftTavorin::train_addToObject(int objectID, std::string fileName) {
  unsigned imageID = 0;
  SiftMatch match;
  return train_addToObject(objectID, fileName, imageID, match);
}

int SiftTavorin::train_removefromObject(int objectID, std::string fileName) {
  std::cout << "Call recieved by siftTavorin...";
  unsigned imageID = 0;
  SiftMatch match;
  return train_removefromObject(objectID, fileName, imageID, match);
}

// ---------------------------------------------------------------- recognition

void SiftTavorin::findInImage(std::vector<keypoint*>& keypoints, std::vector<SiftMatch*>& matches,
                              bool restrictToObject, int objectID) {
  CandidateList candidates;
  matchKeypoints(knowledgeBase, keypoints, restrictToObject, restrictToObject ? objectID : -1,
                 candidates);
  // Only the best fit leaves links behind.
  if (!candidates.empty() && candidates.front() != nullptr)
    linkPairs(*candidates.front(), &recognitionLinks);
  for (KnowledgeBase::modelMatchingInfo* c : candidates) {
    if (c == nullptr) continue;
    SiftMatch* m = new SiftMatch();
    convertSiftMatchFromModelMatchingInfo(*m, *c);
    matches.push_back(m);
  }
  deleteCandidates(candidates);
}

void SiftTavorin::findInImage(ImageBuffer image, std::vector<SiftMatch*>& matches,
                              bool restrictToObject, int objectID) {
  if (!usableImage(image)) return;
  // The last test image's scale space is refilled rather than freed and made anew.
  extractor.recycle(testImage.gaussianSpace);
  clearTestState();
  testImage.buffer.width = image.width;
  testImage.buffer.height = image.height;
  testImage.buffer.pixels = copyPixels(image.pixels, image.width, image.height);
  detectKeypoints(image, testImage.keypoints, testImage.gaussianSpace);
  // A failed extraction is no image without keypoints: nothing is matched.
  if (!lastErrorMessage.empty()) return;
  findInImage(testImage.keypoints, matches, restrictToObject, objectID);
}

void SiftTavorin::findAllObjectsInImage(ImageBuffer image, std::vector<SiftMatch*>& matches) {
  findInImage(image, matches, false, -1);
}

void SiftTavorin::findObjectInImage(int objectID, ImageBuffer image,
                                    std::vector<SiftMatch*>& matches) {
  if (!knowledgeBase.objectExists(objectID)) return;
  findInImage(image, matches, true, objectID);
}

void SiftTavorin::findAllObjectsInImage(std::string fileName, std::vector<SiftMatch*>& matches) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return;
  findInImage(buffer, matches, false, -1);
  std::free(buffer.pixels);
}

void SiftTavorin::findObjectInImage(int objectID, std::string fileName,
                                    std::vector<SiftMatch*>& matches) {
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return;
  if (knowledgeBase.objectExists(objectID)) findInImage(buffer, matches, true, objectID);
  std::free(buffer.pixels);
}

void SiftTavorin::convertSiftMatchFromModelMatchingInfo(
    SiftMatch& match, KnowledgeBase::modelMatchingInfo& candidate) {
  double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
  const NEWMAT::Matrix* t = candidate.transform;
  if (t != nullptr && t->Nrows() >= 4 && t->Ncols() >= 1) {
    a = (*t)(1, 1);
    b = (*t)(2, 1);
    tx = (*t)(3, 1);
    ty = (*t)(4, 1);
  }
  match.scale = std::sqrt(static_cast<float>(a * a) + b * b);
  const double u = a / match.scale;
  if (u > 1.0) {
    match.orientation = 0.0;
  } else if (u < -1.0) {
    match.orientation = M_PI;
  } else {
    match.orientation = std::acos(u);
    if (std::isnan(match.orientation)) match.orientation = 0.0;
  }
  if (b / match.scale < 0) match.orientation = -match.orientation;
  match.columnTranslation = tx;
  match.rowTranslation = ty;
  model* m = candidate.model;
  match.objectID = (m && m->parentObject) ? m->parentObject->getID() : -1;
  match.modelID = m ? m->getID() : -1;
  match.probOfMatch = candidate.probability;
  match.error = candidate.error;
}
