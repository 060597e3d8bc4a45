// The service's work on images: its construction and destruction, the
// extraction bridge that turns an image into keypoints, and the training and
// recognition operations built on it. Names and parameters are in names.cpp,
// the image accessors in images.cpp, database files in dbfile.cpp.

#include "service/SiftTavorin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "image/PGMImg.h"
#include "knowledge/projection.h"
#include "service/internal.h"
#include "service/settings.h"

namespace {

// Turns images into keypoints and passes these to the knowledge base to learn, unlearn or
// recognise. The forms are layered: a file form reads a pixel buffer and calls the image form,
// which stores the image (training) or makes it the test image (recognition) and then calls the
// keypoint form, where matching happens. Refusals are checked before anything is stored, so a
// refused image uses up no ID. Matching candidates live for one call only, and results are copied
// out of them before they are deleted. Nested calls share one error message, which only the
// outermost call clears.
const int kDriverArgSlots = 20;
const int kDriverArgBufferSize = 1024;
// The constructor fills this many of the slots, so it must not exceed kDriverArgSlots; with 7 of
// 20 filled, slots 7 to 19 stay null.
const int kDriverArgBuffers = 7;
// The pointers are owned: a caller that has a list filled by matchKeypoints must hand it to
// deleteCandidates on every way out.
typedef std::vector<KnowledgeBase::modelMatchingInfo*> CandidateList;

// Why the service cannot take a buffer (no pixels, less than 1 x 1, more
// pixels than the image class accepts); empty when it can.
std::string unusable(const ImageBuffer& image) {
  if (image.pixels == nullptr) return "the image holds no pixels";
  // This must precede the pixel count below, because two negative sides would multiply to a
  // positive count: -2 x -2 gives 4.
  if (image.width < 1 || image.height < 1)
    return "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
           " pixels";
  // One side is widened first because the product can overflow an int: 65536 x 65536 is
  // 4294967296, which 32 bits cannot hold.
  if (static_cast<long long>(image.width) * image.height > PGMImg::maxPixels)
    return "the image's " + std::to_string(image.width) + " x " + std::to_string(image.height) +
           " pixels are more than the " + std::to_string(PGMImg::maxPixels) + " an image may hold";
  return std::string();
}

void deleteCandidates(CandidateList& candidates) {
  for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  // Emptying the list drops the dangling pointers, so a second call on the same list deletes
  // nothing twice.
  candidates.clear();
}

// The candidate of the target object with the lowest fit error, or null.
KnowledgeBase::modelMatchingInfo* candidateOf(CandidateList& candidates, object* target) {
  // The first hit is the best one only because the candidates arrive ordered by fit, best first.
  // Reordering the list would change which model training merges into.
  for (KnowledgeBase::modelMatchingInfo* c : candidates)
    if (c->model != nullptr && c->model->parentObject == target) return c;
  return nullptr;
}

// Links each pair's new keypoint to its stored keypoint and back; the stored
// keypoints are recorded in touched when it is given.
void linkPairs(KnowledgeBase::modelMatchingInfo& candidate, std::vector<keypoint*>* touched) {
  if (candidate.pairs == nullptr) return;
  for (keypointPair* p : *candidate.pairs) {
    // A pair without a new keypoint has nothing to link. A pair without a stored one still goes
    // on, and sets the new keypoint's match to null.
    if (p == nullptr || p->key1 == nullptr) continue;
    p->key1->matchedKeypoint = p->key2;
    if (p->key2 != nullptr) {
      // The two directions differ: a new keypoint has one match, while a stored keypoint collects
      // every keypoint that matched it. Two pairs sharing a stored keypoint add two entries here,
      // and two to touched.
      p->key2->matchedBy.push_back(p->key1);
      if (touched) touched->push_back(p->key2);
    }
  }
}

void discardImage(SIFTImage* image) {
  image->clearImage();
  delete image;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

SiftTavorin::SiftTavorin()
    : testImage(-1), nextImageID(0), driverArgs(nullptr), driverArgsOrigin(nullptr),
      driverArgBufferCount(kDriverArgBuffers) {
  // calloc leaves each slot null until a buffer is put in it.
  driverArgs = static_cast<char**>(std::calloc(kDriverArgSlots, sizeof(char*)));
  driverArgsOrigin = driverArgs;
  for (int i = 0; i < driverArgBufferCount; ++i)
    driverArgs[i] = static_cast<char*>(std::calloc(kDriverArgBufferSize, 1));
}

SiftTavorin::~SiftTavorin() {
  // driverArgs is a public field that may have been moved along the array, while free needs the
  // very address calloc returned; the origin pointer still has it.
  driverArgs = driverArgsOrigin;
  for (int i = 0; i < driverArgBufferCount; ++i) std::free(driverArgs[i]);
  std::free(driverArgs);
  driverArgs = driverArgsOrigin = nullptr;

  // The orphans are keypoints of removal images, which the knowledge base never learned. They must
  // be worked out first, while both the image list and the knowledge base are still intact to be
  // compared.
  const std::vector<keypoint*> orphans = keypointsOnlyImagesHold(imageDatabase, knowledgeBase);
  for (SIFTImage* image : imageDatabase) discardImage(image);
  imageDatabase.clear();
  // This unhooks the test keypoints from stored keypoints, so it has to run before the knowledge
  // base is cleaned up.
  clearTestState();
  knowledgeBase.cleanUpMemory();
  // The orphans go last, from the list taken above, when no image or knowledge base record is left
  // to refer to them.
  for (keypoint* k : orphans) delete k;
}

// ---------------------------------------------------------------- errors

const std::string& SiftTavorin::lastError() const { return lastErrorMessage; }

SiftTavorin::Call::Call(SiftTavorin& service) : service_(service) {
  // Only the step from depth 0 clears the message. A file form enters at 0 and clears; the image
  // form it calls enters at 1 and the keypoint form at 2, so a reason recorded earlier in the same
  // outer call survives.
  if (service_.callDepth_++ == 0) service_.lastErrorMessage.clear();
}

// The message is left alone here, so that the caller can read it after the call has returned.
SiftTavorin::Call::~Call() { --service_.callDepth_; }

bool SiftTavorin::fail(const std::string& message) {
  // The latest reason wins: when matching reports a fault and learning is then refused as well,
  // the refusal is what remains.
  lastErrorMessage = message;
  return false;
}

bool SiftTavorin::report(const std::string& message) {
  std::cerr << "siftTavorin: " << message << std::endl;
  return fail(message);
}

object* SiftTavorin::requireObject(int objectID) {
  object* target = knowledgeBase.objectExists(objectID);
  if (!target) fail("no object has ID " + std::to_string(objectID));
  return target;
}

// The image forms run this before storeImage, so a refusal costs no extraction. The last ID handed
// out is 2147483646: storing it moves the counter to INT32_MAX, and the next image is refused.
bool SiftTavorin::storable(const ImageBuffer& image) {
  const std::string why = unusable(image);
  if (!why.empty()) return fail(why);
  // IDs are never reused and a loaded database may set the counter to its
  // last value; counting past it would wrap to negative IDs that no database
  // file can hold.
  if (nextImageID < 0 || nextImageID == INT32_MAX)
    return report("no image ID is left to store the image under");
  return true;
}

bool SiftTavorin::heldTarget(object* target) {
  if (target == nullptr) return fail("no target object given");
  // The target is compared by address and not dereferenced, so a pointer the knowledge base does
  // not list is turned away without being read. The cost grows with the number of objects.
  if (std::find(knowledgeBase.objects.begin(), knowledgeBase.objects.end(), target) ==
      knowledgeBase.objects.end())
    return fail("the target object is not one the knowledge base holds");
  return true;
}

// Works in two steps: keypoints are matched first, filling both tables, and models are then fitted
// from those tables. The caller owns whatever ends up in candidates.
void SiftTavorin::matchKeypoints(std::vector<keypoint*>& keypoints, bool restrictToObject,
                                 int objectID, CandidateList& candidates) {
  MatchTable storedMatches = knowledgeBase.makeMatchTable();
  MatchTable testMatches = knowledgeBase.makeMatchTable();
  try {
    knowledgeBase.keypointMatching(&keypoints, storedMatches, testMatches, restrictToObject,
                                   objectID);
    knowledgeBase.modelMatching(static_cast<int>(keypoints.size()), storedMatches, testMatches,
                                candidates);
  } catch (const std::exception& e) {
    report(std::string("matching failed: ") + e.what());
    // Candidates found before the fault are dropped, so the caller sees an empty list, the same as
    // when nothing matched, and carries on.
    deleteCandidates(candidates);
  } catch (...) {
    // This branch takes exceptions that do not derive from std::exception; without it they would
    // leave the service.
    report("matching failed");
    deleteCandidates(candidates);
  }
}

bool SiftTavorin::readImageFile(const std::string& fileName, ImageBuffer& buffer) {
  // The buffer is reset before anything can fail, so a false return never leaves a stale pixel
  // pointer in it.
  buffer.width = 0;
  buffer.height = 0;
  buffer.pixels = nullptr;
  const std::string failure = "cannot read the image file '" + fileName + "': ";
  PGMImg image;
  if (!image.fromFile(fileName) || image.pixels == nullptr) {
    // The image class has printed what was wrong with the contents; a file
    // that does not open says why here.
    const int fd = open(fileName.c_str(), O_RDONLY);
    if (fd < 0) return fail(failure + std::strerror(errno));
    close(fd);
    // The file did open just now, so its contents must be what the image class refused.
    return fail(failure + "it is not a plain (P2) PGM image of at most 255 grey levels");
  }
  convertPGMImgToImageBuffer(image, buffer);
  if (buffer.pixels == nullptr) return fail(failure + "no memory for its pixels");
  const std::string why = unusable(buffer);
  if (!why.empty()) {
    // Callers free the pixels only after a true return, so a refused buffer has to be released
    // here.
    std::free(buffer.pixels);
    buffer.pixels = nullptr;
    return fail(failure + why);
  }
  return true;
}

// ---------------------------------------------------------------- extraction

void SiftTavorin::detectKeypoints(ImageBuffer image, std::vector<keypoint*>& keypoints,
                                  GaussianSpace& gaussianSpace) {
  const Call call(*this);
  // The result is dropped because this form returns nothing; a caller learns of a failure through
  // lastError, where extract has put the reason.
  extract(image, keypoints, gaussianSpace);
}

bool SiftTavorin::extract(const ImageBuffer& image, std::vector<keypoint*>& keypoints, GaussianSpace& space) {
  std::string why = unusable(image);
  // The reason comes from whichever check fails: a text from unusable stops the condition before
  // the extractor runs, otherwise the extractor writes its own into why.
  if (why.empty() && extractor.extract(image, keypoints, &space, &why)) return true;
  return report("extraction failed: " + why);
}

// Everything that can be refused, extraction and pixel copy, comes before the ID is taken and the
// image is listed. On null, therefore, imageDatabase, nextImageID and imageID are as they were.
SIFTImage* SiftTavorin::storeImage(const ImageBuffer& image, unsigned& imageID) {
  std::vector<keypoint*> keypoints;
  GaussianSpace space;
  if (!extract(image, keypoints, space)) return nullptr;
  unsigned char* pixels = copyPixels(image.pixels, image.width, image.height);
  if (pixels == nullptr) {
    // No image or knowledge base holds these keypoints yet, so they would leak if they were not
    // deleted here.
    for (keypoint* k : keypoints) delete k;
    report("no memory for a copy of the image");
    return nullptr;
  }
  const int id = nextImageID++;
  SIFTImage* stored = new SIFTImage(id);
  imageID = static_cast<unsigned>(id);
  imageDatabase.push_back(stored);
  stored->buffer.width = image.width;
  stored->buffer.height = image.height;
  stored->buffer.pixels = pixels;
  // Swapping hands over the keypoint pointers and the scale space without copying. The local lists
  // give up their contents, so leaving the function does not touch what the image now holds.
  stored->keypoints.swap(keypoints);
  stored->gaussianSpace.swap(space);
  return stored;
}

// ---------------------------------------------------------------- training: keypoint forms

int SiftTavorin::train_addNewObject(std::vector<keypoint*>& keypoints) {
  const Call call(*this);
  object* o = knowledgeBase.learn_newObject(&keypoints);
  if (!o) {
    // The knowledge base keeps its own message; copying it here is what makes it readable through
    // the service's lastError.
    fail(knowledgeBase.lastError());
    return -1;
  }
  return o->getID();
}

int SiftTavorin::train_removeObject(std::vector<keypoint*>& keypoints, int objectID) {
  const Call call(*this);
  object* o = knowledgeBase.unlearn_Object(&keypoints, objectID);
  if (!o) {
    fail(knowledgeBase.lastError());
    return -1;
  }
  return o->getID();
}

int SiftTavorin::train_addNewModel(int objectID, std::vector<keypoint*>& keypoints, object* target) {
  const Call call(*this);
  (void)objectID;
  // The target alone decides which object is trained; objectID is not read in this form.
  if (!heldTarget(target)) return -1;
  CandidateList candidates;
  // The search covers the whole store, not just the target, because a new model is linked to
  // whichever models its keypoints match. An empty list is fine and gives a model without links.
  matchKeypoints(keypoints, false, -1, candidates);
  model* m = knowledgeBase.learn_newModel(&keypoints, target, candidates);
  if (!m) fail(knowledgeBase.lastError());
  const int id = m ? m->getID() : -1;
  deleteCandidates(candidates);
  return id;
}

int SiftTavorin::train_removeModel(int objectID, std::vector<keypoint*>& keypoints, object* target,
                                   int modelID) {
  const Call call(*this);
  (void)objectID;
  if (!heldTarget(target)) return -1;
  std::cout << "kill me \n";
  CandidateList candidates;
  // Unlearning gets the same whole-store candidates as learning does, while the model to remove is
  // named by modelID and not picked by fit.
  matchKeypoints(keypoints, false, -1, candidates);
  std::cout << "Removing model...";
  model* m = knowledgeBase.unlearn_Model(&keypoints, target, candidates, modelID);
  if (!m) fail(knowledgeBase.lastError());
  const int id = m ? m->getID() : -1;
  deleteCandidates(candidates);
  return id;
}

int SiftTavorin::train_addToObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                                   SiftMatch& match) {
  const Call call(*this);
  (void)objectID;
  if (!heldTarget(target)) return -1;
  CandidateList candidates;
  matchKeypoints(keypoints, false, -1, candidates);
  // A candidate of another object may fit better but is passed over, since only a model of the
  // target may receive the keypoints.
  KnowledgeBase::modelMatchingInfo* best = candidateOf(candidates, target);
  int result = -1;
  // Links are made before the error limit is tested, so keypoints that become a new model below
  // also carry their matches to the target's closest model.
  if (best) linkPairs(*best, nullptr);
  // The limit is inclusive: a fit whose error equals it is still merged. A missing transform also
  // leads to a new model, as there would be no pose to merge by.
  if (best && best->error <= ServiceSettings::kMergeErrorLimit && best->transform != nullptr) {
    // The knowledge base refuses a transform it cannot invert; then nothing
    // is learned and match stays as it was.
    if (knowledgeBase.learn_toModel(&keypoints, best->model, best->transform)) {
      // The fit is copied into match now, because best points into the candidate list that is
      // deleted at the end.
      convertSiftMatchFromModelMatchingInfo(match, *best);
      result = best->model->getID();
    } else {
      fail(knowledgeBase.lastError());
    }
  } else {
    model* m = knowledgeBase.learn_newModel(&keypoints, target, candidates);
    if (m) {
      // Resetting first clears whatever the caller had in match, and supplies the zero error and
      // identity pose of a new model; only IDs and probability are set after it.
      match = SiftMatch();
      match.objectID = m->parentObject ? m->parentObject->getID() : target->getID();
      match.modelID = m->getID();
      match.probOfMatch = 1.0;
      result = m->getID();
    } else {
      fail(knowledgeBase.lastError());
    }
  }
  deleteCandidates(candidates);
  return result;
}

int SiftTavorin::train_removefromObject(int objectID, std::vector<keypoint*>& keypoints,
                                        object* target, SiftMatch& match) {
  const Call call(*this);
  (void)objectID;
  if (!heldTarget(target)) return -1;
  std::cout << "Final siftTavorin function called... \n";
  CandidateList candidates;
  matchKeypoints(keypoints, false, -1, candidates);
  KnowledgeBase::modelMatchingInfo* best = candidateOf(candidates, target);
  // Zero is the answer both for keypoints unlearned and for no close enough fit. A caller tells
  // them apart by match, which is filled only when something was unlearned.
  int result = 0;
  if (best) {
    linkPairs(*best, nullptr);
    if (best->error <= ServiceSettings::kMergeErrorLimit && best->transform != nullptr) {
      std::cout << "Calling unlearn in Knowledge Base \n";
      if (knowledgeBase.unlearn_fromModel(&keypoints, best->model, best->transform)) {
        convertSiftMatchFromModelMatchingInfo(match, *best);
      } else {
        // Only a refusal by the knowledge base turns the result into -1 here; a loose fit or a
        // missing candidate does not reach this branch.
        fail(knowledgeBase.lastError());
        result = -1;
      }
    }
  }
  deleteCandidates(candidates);
  return result;
}

// ---------------------------------------------------------------- training: image forms

int SiftTavorin::train_addNewObject(ImageBuffer image, unsigned& imageID) {
  const Call call(*this);
  if (!storable(image)) return -1;
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  // The keypoint form works on the stored image's own list, so the image and the knowledge base
  // refer to the same keypoints afterwards.
  return train_addNewObject(stored->keypoints);
}

int SiftTavorin::train_removeObject(ImageBuffer image, unsigned& imageID, int objectID) {
  const Call call(*this);
  if (!storable(image)) return -1;
  // An image used for removal is stored too and takes an ID. Its keypoints stay with it and are
  // freed as orphans when the service is destroyed.
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  return train_removeObject(stored->keypoints, objectID);
}

int SiftTavorin::train_addNewModel(int objectID, ImageBuffer image, unsigned& imageID) {
  const Call call(*this);
  object* target = requireObject(objectID);
  // The order keeps the first reason: with an unknown object, storable is not run and cannot
  // overwrite the message. It also spares an extraction that would be wasted.
  if (!target || !storable(image)) return -1;
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  return train_addNewModel(objectID, stored->keypoints, target);
}

int SiftTavorin::train_removeModel(int objectID, ImageBuffer image, unsigned& imageID, int modelID) {
  const Call call(*this);
  object* target = requireObject(objectID);
  if (!target || !storable(image)) return -1;
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  // An unknown modelID is not checked before this point, so the image has been stored by the time
  // the knowledge base looks for the model.
  return train_removeModel(objectID, stored->keypoints, target, modelID);
}

int SiftTavorin::train_addToObject(int objectID, ImageBuffer image, unsigned& imageID,
                                   SiftMatch& match) {
  const Call call(*this);
  object* target = requireObject(objectID);
  if (!target || !storable(image)) return -1;
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  return train_addToObject(objectID, stored->keypoints, target, match);
}

int SiftTavorin::train_removefromObject(int objectID, ImageBuffer image, unsigned& imageID,
                                        SiftMatch& match) {
  const Call call(*this);
  object* target = requireObject(objectID);
  if (!target || !storable(image)) return -1;
  SIFTImage* stored = storeImage(image, imageID);
  if (!stored) return -1;
  // The image stays stored even when this returns 0 with nothing unlearned.
  return train_removefromObject(objectID, stored->keypoints, target, match);
}

int SiftTavorin::train_addNewObject(ImageBuffer image) {
  unsigned imageID = 0;
  // No guard is needed in this short form: the form it calls becomes the outermost call and clears
  // the message itself.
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
  // The fit is written to a local record and dropped; a caller who needs it must use the form that
  // takes match.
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
  // The guard starts before the file is read, so that a read failure replaces the message of an
  // earlier call.
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addNewObject(buffer, imageID);
  // The image form has stored its own copy of the pixels, so the buffer is freed whether training
  // succeeded or not.
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removeObject(std::string fileName, unsigned& imageID, int objectID) {
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_removeObject(buffer, imageID, objectID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_addNewModel(int objectID, std::string fileName, unsigned& imageID) {
  const Call call(*this);
  ImageBuffer buffer;
  // The file is read before the object is looked up, so an unreadable file is what gets reported
  // even if objectID is unknown too.
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addNewModel(objectID, buffer, imageID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removeModel(int objectID, std::string fileName, unsigned& imageID,
                                   int modelID) {
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_removeModel(objectID, buffer, imageID, modelID);
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_addToObject(int objectID, std::string fileName, unsigned& imageID,
                                   SiftMatch& match) {
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return -1;
  const int result = train_addToObject(objectID, buffer, imageID, match);
  // Like the other file forms, this one has a single exit once the buffer is read, which keeps the
  // free from being skipped.
  std::free(buffer.pixels);
  return result;
}

int SiftTavorin::train_removefromObject(int objectID, std::string fileName, unsigned& imageID,
                                        SiftMatch& match) {
  const Call call(*this);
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
  const Call call(*this);
  std::cout << "Call recieved by siftTavorin...";
  unsigned imageID = 0;
  SiftMatch match;
  return train_removefromObject(objectID, fileName, imageID, match);
}

// ---------------------------------------------------------------- recognition

void SiftTavorin::findInImage(std::vector<keypoint*>& keypoints, std::vector<SiftMatch*>& matches,
                              bool restrictToObject, int objectID) {
  const Call call(*this);
  CandidateList candidates;
  // Without a restriction the caller's objectID is replaced by -1, so a leftover value cannot
  // influence the search.
  matchKeypoints(keypoints, restrictToObject, restrictToObject ? objectID : -1, candidates);
  // Only the best fit leaves links behind.
  if (!candidates.empty() && candidates.front() != nullptr)
    linkPairs(*candidates.front(), &recognitionLinks);
  for (KnowledgeBase::modelMatchingInfo* c : candidates) {
    if (c == nullptr) continue;
    // Each candidate gives its own record, so one object can appear several times through
    // different models. The values are copied, so the records outlive the candidates.
    SiftMatch* m = new SiftMatch();
    convertSiftMatchFromModelMatchingInfo(*m, *c);
    matches.push_back(m);
  }
  deleteCandidates(candidates);
}

void SiftTavorin::findInImage(ImageBuffer image, std::vector<SiftMatch*>& matches,
                              bool restrictToObject, int objectID) {
  const Call call(*this);
  // This check comes before any clearing, so a refused buffer leaves the previous test image and
  // its links in place.
  const std::string why = unusable(image);
  if (!why.empty()) {
    fail(why);
    return;
  }
  // The last test image's scale space is refilled rather than freed and made anew.
  extractor.recycle(testImage.gaussianSpace);
  // The old test keypoints must be unhooked before new ones are linked. It follows the recycling
  // above, which needs the scale space that this call discards.
  clearTestState();
  testImage.buffer.width = image.width;
  testImage.buffer.height = image.height;
  testImage.buffer.pixels = copyPixels(image.pixels, image.width, image.height);
  // A failed extraction is no image without keypoints: nothing is matched.
  if (!extract(image, testImage.keypoints, testImage.gaussianSpace)) return;
  findInImage(testImage.keypoints, matches, restrictToObject, objectID);
}

void SiftTavorin::findAllObjectsInImage(ImageBuffer image, std::vector<SiftMatch*>& matches) {
  findInImage(image, matches, false, -1);
}

void SiftTavorin::findObjectInImage(int objectID, ImageBuffer image,
                                    std::vector<SiftMatch*>& matches) {
  const Call call(*this);
  // An unknown object ends the call before the test image is replaced.
  if (!requireObject(objectID)) return;
  findInImage(image, matches, true, objectID);
}

void SiftTavorin::findAllObjectsInImage(std::string fileName, std::vector<SiftMatch*>& matches) {
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return;
  findInImage(buffer, matches, false, -1);
  std::free(buffer.pixels);
}

void SiftTavorin::findObjectInImage(int objectID, std::string fileName,
                                    std::vector<SiftMatch*>& matches) {
  const Call call(*this);
  ImageBuffer buffer;
  if (!readImageFile(fileName, buffer)) return;
  // An unknown object skips only the search; control still reaches the free below, which an early
  // return would miss.
  if (requireObject(objectID)) findInImage(buffer, matches, true, objectID);
  std::free(buffer.pixels);
}

void similarityPose(const KnowledgeBase::modelMatchingInfo& candidate, double& scale,
                    double& orientation, double& columnTranslation, double& rowTranslation) {
  // These defaults are the identity: a candidate without a usable transform yields scale 1, angle
  // 0 and no translation.
  double a = 1.0, b = 0.0, tx = 0.0, ty = 0.0;
  const NEWMAT::Matrix* t = candidate.transform;
  // The fit is read as a column of four values. NEWMAT counts rows and columns from 1, so (4, 1)
  // is the last one and the size test must cover it.
  if (t != nullptr && t->Nrows() >= 4 && t->Ncols() >= 1) {
    a = (*t)(1, 1);
    b = (*t)(2, 1);
    tx = (*t)(3, 1);
    ty = (*t)(4, 1);
  }
  // The pair stands for scale*cos and scale*sin of the angle: a = 0 and b = 2 mean scale 2 and an
  // orientation of pi/2.
  similarityScaleAndAngle(a, b, &scale, &orientation);
  // A NaN angle would spread through whatever is computed from the pose, so it becomes 0; the
  // scale is kept as computed.
  if (std::isnan(orientation)) orientation = 0.0;
  columnTranslation = tx;
  rowTranslation = ty;
}

void SiftTavorin::convertSiftMatchFromModelMatchingInfo(
    SiftMatch& match, KnowledgeBase::modelMatchingInfo& candidate) {
  similarityPose(candidate, match.scale, match.orientation, match.columnTranslation,
                 match.rowTranslation);
  model* m = candidate.model;
  // The object is reached through the model, so a candidate without a model, or a model without a
  // parent, gives -1 and not a crash.
  match.objectID = (m && m->parentObject) ? m->parentObject->getID() : -1;
  match.modelID = m ? m->getID() : -1;
  match.probOfMatch = candidate.probability;
  match.error = candidate.error;
}
