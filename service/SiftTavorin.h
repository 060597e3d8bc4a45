#ifndef TAVORIN_SERVICE_SIFTTAVORIN_H
#define TAVORIN_SERVICE_SIFTTAVORIN_H

#include <string>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/SIFTImage.h"
#include "knowledge/KnowledgeBase.h"
#include "records/keypoint.h"
#include "service/KeypointExtractor.h"
#include "service/SiftMatch.h"

typedef std::vector<std::vector<std::vector<int>>> GaussianSpace;

// The recognition service: a knowledge base, every training image with its
// scale space, the latest test image, and the training, recognition, naming
// and file operations. Failures come back as results (-1, false, empty
// string, lastError); nothing throws out of it. One service is used by one
// thread at a time; services on different threads extract and recognise
// concurrently (each owns its extractor).
class SiftTavorin {
public:
  KnowledgeBase knowledgeBase;
  std::vector<SIFTImage*> imageDatabase;  // owned, in the order stored
  SIFTImage testImage;                    // ID -1; owns its keypoints
  int nextImageID;
  char** driverArgs;
  char** driverArgsOrigin;
  int driverArgBufferCount;
  // Stored keypoints whose matchedBy a recognition has extended, so that
  // clearTestState can unhook every test keypoint without scanning the store.
  std::vector<keypoint*> recognitionLinks;
  // Extracts every image the service takes: its threads, kept buffers and
  // whether images keep their scale space are set here (see
  // KeypointExtractor). driverArgs are kept but no longer used by it.
  KeypointExtractor extractor;
  std::string lastErrorMessage;

  // Why the service's latest extraction (of a training or test image, or
  // through detectKeypoints) failed, for example "extraction failed: out of
  // memory for the 6400 x 4800 image"; empty after one that succeeded.
  const std::string& lastError() const { return lastErrorMessage; }

  SiftTavorin();
  ~SiftTavorin();
  SiftTavorin(const SiftTavorin&) = delete;
  SiftTavorin& operator=(const SiftTavorin&) = delete;

  // Position of the first stored image with the ID, or -1.
  int convertSiftImageIDToIndex(int imageID);

  std::string getObjectName(int objectID);
  std::string getModelName(int objectID, int modelID);
  int getObjectID(std::string name);
  int getModelID(int objectID, std::string name);
  // False for a missing record, a name already taken, or a name that a
  // database file could not hold (a line end, more than 2047 bytes).
  bool setObjectName(int objectID, std::string name);
  bool setModelName(int objectID, int modelID, std::string name);

  double getParameter(const char* name);
  void setParameter(const char* name, double value);

  // Copies out of the service; pixel arrays are malloc'ed for the caller.
  void testImage_getImageBuffer(ImageBuffer& out);
  void testImage_getKeypoints(std::vector<keypoint*>& out);
  void testImage_getGaussianSpace(GaussianSpace& out);
  bool trainImage_getImageBuffer(unsigned imageID, ImageBuffer& out);
  bool trainImage_getKeypoints(unsigned imageID, std::vector<keypoint*>& out);
  bool trainImage_getGaussianSpace(unsigned imageID, GaussianSpace& out);

  void clearTestState();

  // Extracts new keypoints (appended; owned by whoever holds the list) and
  // the scale space (appended, unless the extractor keeps none). A failed
  // extraction appends nothing and sets lastError.
  void detectKeypoints(ImageBuffer image, std::vector<keypoint*>& keypoints,
                       GaussianSpace& gaussianSpace);

  // Training and removal. Image and file forms store the image first; a
  // missing object, an image or file without pixels, or an extraction that
  // fails (then lastError says why) returns -1 and stores nothing.
  int train_addNewObject(std::vector<keypoint*>& keypoints);
  int train_addNewObject(ImageBuffer image, unsigned& imageID);
  int train_addNewObject(ImageBuffer image);
  int train_addNewObject(std::string fileName, unsigned& imageID);
  int train_addNewObject(std::string fileName);

  int train_removeObject(std::vector<keypoint*>& keypoints, int objectID);
  int train_removeObject(ImageBuffer image, unsigned& imageID, int objectID);
  int train_removeObject(ImageBuffer image, int objectID);
  int train_removeObject(std::string fileName, unsigned& imageID, int objectID);
  int train_removeObject(std::string fileName, int objectID);

  int train_addNewModel(int objectID, std::vector<keypoint*>& keypoints, object* target);
  int train_addNewModel(int objectID, ImageBuffer image, unsigned& imageID);
  int train_addNewModel(int objectID, ImageBuffer image);
  int train_addNewModel(int objectID, std::string fileName, unsigned& imageID);
  int train_addNewModel(int objectID, std::string fileName);

  int train_removeModel(int objectID, std::vector<keypoint*>& keypoints, object* target,
                        int modelID);
  int train_removeModel(int objectID, ImageBuffer image, unsigned& imageID, int modelID);
  int train_removeModel(int objectID, ImageBuffer image, int modelID);
  int train_removeModel(int objectID, std::string fileName, unsigned& imageID, int modelID);
  int train_removeModel(int objectID, std::string fileName, int modelID);

  int train_addToObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                        SiftMatch& match);
  int train_addToObject(int objectID, ImageBuffer image, unsigned& imageID, SiftMatch& match);
  int train_addToObject(int objectID, ImageBuffer image);
  int train_addToObject(int objectID, std::string fileName, unsigned& imageID, SiftMatch& match);
  int train_addToObject(int objectID, std::string fileName);

  int train_removefromObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                             SiftMatch& match);
  int train_removefromObject(int objectID, ImageBuffer image, unsigned& imageID,
                             SiftMatch& match);
  int train_removefromObject(int objectID, ImageBuffer image);
  int train_removefromObject(int objectID, std::string fileName, unsigned& imageID,
                             SiftMatch& match);
  int train_removefromObject(int objectID, std::string fileName);

  // Recognition: matches are appended (new'ed, the caller's), best fit first.
  // An extraction that fails appends none and sets lastError.
  void findInImage(std::vector<keypoint*>& keypoints, std::vector<SiftMatch*>& matches,
                   bool restrictToObject, int objectID);
  void findInImage(ImageBuffer image, std::vector<SiftMatch*>& matches, bool restrictToObject,
                   int objectID);
  void findAllObjectsInImage(ImageBuffer image, std::vector<SiftMatch*>& matches);
  void findObjectInImage(int objectID, ImageBuffer image, std::vector<SiftMatch*>& matches);
  void findAllObjectsInImage(std::string fileName, std::vector<SiftMatch*>& matches);
  void findObjectInImage(int objectID, std::string fileName, std::vector<SiftMatch*>& matches);
  void convertSiftMatchFromModelMatchingInfo(SiftMatch& match,
                                             KnowledgeBase::modelMatchingInfo& candidate);

  // The whole state as a database file. A save writes a temporary file beside
  // the target and renames it over the target only when complete; a load
  // replaces the state only when the whole file reads. Both report failures
  // on standard error and return false.
  bool saveToFile(const char* fileName, bool saveImages);
  bool loadFile(const char* fileName);
};

#endif
