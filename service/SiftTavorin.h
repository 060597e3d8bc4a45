// The recognition service: one knowledge base, every training image with its
// scale space, the latest test image, and the training, recognition, naming,
// parameter and file operations on them.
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

// Per octave, per level: width, height, then width x height samples 0..255.
typedef std::vector<std::vector<std::vector<int>>> GaussianSpace;

// Ownership. The service owns every SIFTImage in imageDatabase with its
// pixels and scale space, and the test image with its pixels, scale space and
// keypoints. A stored image's keypoints are the knowledge base's once
// training has learned them; those of a removal image (never learned) are
// the service's and are deleted when the images are dropped (destruction, a
// load). Images and file names handed in are only read: the service keeps
// copies. Everything handed out (pixel arrays, scale-space copies, SiftMatch
// records) is the caller's, except keypoint pointers, which stay the
// service's or the knowledge base's.
//
// Failures. Nothing throws out of the service. A failed call returns its
// failure value (-1, false, the empty string, no matches), changes no stored
// state, and leaves its reason in lastError(); some also print it on
// standard error. Bad input from callers and files is checked in every build.
//
// Threads. Not thread-safe. One service takes one call at a time, the
// read-only ones included (recognition replaces the test image; a search on
// a stale index rebuilds it). Different services may
// extract and recognise at the same time: each owns its extractor (engine
// buffers and threads), and new keypoints take their IDs from a process-wide
// counter atomically. Training on two services at once is not safe: every
// new keygroup takes its ID from a process-wide counter that is not. The
// Java bridge holds one lock around its one service.
class SiftTavorin {
public:
  KnowledgeBase knowledgeBase;
  std::vector<SIFTImage*> imageDatabase;  // owned, in the order stored
  SIFTImage testImage;                    // ID -1; owns its keypoints
  int nextImageID;                        // the ID the next stored image gets
  char** driverArgs;
  char** driverArgsOrigin;
  int driverArgBufferCount;
  // Stored keypoints whose matchedBy a recognition has extended, so that
  // clearTestState can unhook every test keypoint without scanning the store.
  std::vector<keypoint*> recognitionLinks;
  // What lastError() returns; written by the service's calls.
  std::string lastErrorMessage;
  // Extracts every image the service takes (training and test images): its
  // thread count, kept engine buffers and whether images keep their scale
  // space are set there (see KeypointExtractor). Extraction no longer goes
  // through the driver: driverArgs are kept, unused.
  KeypointExtractor extractor;

  SiftTavorin();
  ~SiftTavorin();
  SiftTavorin(const SiftTavorin&) = delete;
  SiftTavorin& operator=(const SiftTavorin&) = delete;

  // ---------------------------------------------------------------- errors
  // The reason the last call failed, as one line naming what was refused (the
  // object or image ID, the name, the file, and for a database file that does
  // not read the line where it went wrong); empty when it succeeded. Every
  // call that can fail empties it when it starts (a call made inside another
  // keeps the outer call's); the calls that cannot fail (lastError,
  // clearTestState, the testImage_ accessors,
  // convertSiftMatchFromModelMatchingInfo) leave it. One case succeeds with a
  // message: a training call whose matching step faults inside the matrix
  // library still completes without candidates (a new model, no links) and
  // keeps the fault as its message. The reference holds until the next call.
  const std::string& lastError() const;

  // ---------------------------------------------------------------- images
  // Position in imageDatabase of the first stored image with the ID, or -1.
  int convertSiftImageIDToIndex(int imageID);

  // Copies out of the test image (0 x 0 and null pixels when it holds none);
  // the pixel array is malloc'ed for the caller. The keypoints are the
  // service's and die at the next clearTestState.
  void testImage_getImageBuffer(ImageBuffer& out);
  void testImage_getKeypoints(std::vector<keypoint*>& out);
  void testImage_getGaussianSpace(GaussianSpace& out);
  // The same for a stored image; false with out untouched when no stored
  // image has the ID.
  bool trainImage_getImageBuffer(unsigned imageID, ImageBuffer& out);
  bool trainImage_getKeypoints(unsigned imageID, std::vector<keypoint*>& out);
  bool trainImage_getGaussianSpace(unsigned imageID, GaussianSpace& out);

  // Discards the test image's pixels, keypoints and scale space, unhooking
  // every test keypoint from the stored keypoints it was matched to. Its
  // width and height stay. A second call does nothing.
  void clearTestState();

  // Extracts new keypoints, appended to keypoints (owned by whoever holds the
  // list), and the scale space, appended to gaussianSpace (unless the
  // extractor keeps none). The image's pixels are only read. An image without
  // pixels or an extraction that fails (memory refused, say) appends nothing
  // and leaves "extraction failed: " and the reason in lastError.
  void detectKeypoints(ImageBuffer image, std::vector<keypoint*>& keypoints,
                       GaussianSpace& gaussianSpace);

  // ---------------------------------------------------------------- names
  // The empty string when the object (or model) is missing.
  std::string getObjectName(int objectID);
  std::string getModelName(int objectID, int modelID);
  // The position of the first object (model of the object) carrying the
  // name, compared byte for byte; -1 when none does. Positions equal IDs as
  // long as nothing was removed.
  int getObjectID(std::string name);
  int getModelID(int objectID, std::string name);
  // False, with nothing renamed, for a missing record, a name another object
  // (another model of the same object) or the record itself already carries,
  // or a name a database file could not hold (a line end, more than
  // RecordSettings::kMaxNameLength bytes).
  bool setObjectName(int objectID, std::string name);
  bool setModelName(int objectID, int modelID, std::string name);

  // The knowledge base's matching parameters ("probOfMatch", "errorThreshold").
  // getParameter gives 0.0 for a name that is not set; a null name is refused.
  double getParameter(const char* name);
  void setParameter(const char* name, double value);

  // ---------------------------------------------------------------- training
  // Six families change what the knowledge base knows. Each has five forms:
  //   keypoint form  (..., std::vector<keypoint*>& keypoints, object* target, ...)
  //   image form     (..., ImageBuffer image, unsigned& imageID, ...)  and without imageID
  //   file form      (..., std::string fileName, unsigned& imageID, ...)  and without imageID
  // The image form looks the object up by objectID (the keypoint form is
  // given it as target and does not read objectID), stores a copy of the
  // image under the next image ID, writes that ID to imageID, extracts its
  // keypoints and runs the keypoint form on them. The file form reads a plain
  // 8-bit PGM file (P2) and runs the image form. The image stays stored
  // whatever the knowledge base then does with its keypoints.
  //
  // Refusals: -1, nothing stored, no image ID used up, imageID and match
  // untouched. In the four families with a target (addNewModel, removeModel,
  // addToObject, removefromObject) for an objectID no object carries, or in
  // their keypoint forms a target the knowledge base does not hold; in every
  // image and file form for an image without pixels or larger than
  // PGMImg::maxPixels, a file that does not read as such an image, an
  // extraction that fails (then no image is stored and no object made: never
  // an image of no keypoints), or no image ID left. When the knowledge base
  // itself refuses (a fitted transform it cannot invert, say), the call
  // returns -1 with the knowledge base's reason in lastError; the image stays
  // stored and nothing is learned. The adding families take
  // ownership of the keypoints they are given (the knowledge base stores
  // them; the caller must not delete them, and they must carry IDs distinct
  // from every stored keypoint's, as extraction guarantees); the removing
  // families leave them with the caller (in the image and file forms, with
  // the stored image, which the service owns).

  // A new object with one model. Returns its ID.
  int train_addNewObject(std::vector<keypoint*>& keypoints);
  int train_addNewObject(ImageBuffer image, unsigned& imageID);
  int train_addNewObject(ImageBuffer image);
  int train_addNewObject(std::string fileName, unsigned& imageID);
  int train_addNewObject(std::string fileName);

  // Unlearns the object objectID (an ID no object carries removes nothing).
  // Returns the ID of the detached object record that now holds the
  // keypoints, never -1 for a keypoint list.
  int train_removeObject(std::vector<keypoint*>& keypoints, int objectID);
  int train_removeObject(ImageBuffer image, unsigned& imageID, int objectID);
  int train_removeObject(ImageBuffer image, int objectID);
  int train_removeObject(std::string fileName, unsigned& imageID, int objectID);
  int train_removeObject(std::string fileName, int objectID);

  // A new model of target, linked to the models the keypoints match. Returns
  // the new model's ID.
  int train_addNewModel(int objectID, std::vector<keypoint*>& keypoints, object* target);
  int train_addNewModel(int objectID, ImageBuffer image, unsigned& imageID);
  int train_addNewModel(int objectID, ImageBuffer image);
  int train_addNewModel(int objectID, std::string fileName, unsigned& imageID);
  int train_addNewModel(int objectID, std::string fileName);

  // Unlearns target's model modelID (a model ID target lacks removes
  // nothing). Returns the ID of the detached model record that now holds the
  // keypoints. Prints "kill me" and "Removing model..." on standard output.
  int train_removeModel(int objectID, std::vector<keypoint*>& keypoints, object* target,
                        int modelID);
  int train_removeModel(int objectID, ImageBuffer image, unsigned& imageID, int modelID);
  int train_removeModel(int objectID, ImageBuffer image, int modelID);
  int train_removeModel(int objectID, std::string fileName, unsigned& imageID, int modelID);
  int train_removeModel(int objectID, std::string fileName, int modelID);

  // Merges the keypoints into target's best-fitting model when that fit's
  // error is at most ServiceSettings::kMergeErrorLimit; otherwise (a looser
  // fit, or no candidate of target) makes them a new model of target.
  // Returns the ID of the model that received them; match gets the fit (for
  // a new model: probability 1, error 0, the identity pose).
  int train_addToObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                        SiftMatch& match);
  int train_addToObject(int objectID, ImageBuffer image, unsigned& imageID, SiftMatch& match);
  int train_addToObject(int objectID, ImageBuffer image);
  int train_addToObject(int objectID, std::string fileName, unsigned& imageID, SiftMatch& match);
  int train_addToObject(int objectID, std::string fileName);

  // Unlearns the keypoints from target's best-fitting model when that fit's
  // error is at most ServiceSettings::kMergeErrorLimit, filling match with
  // the fit; otherwise changes nothing and leaves match alone. Returns 0 (-1
  // only for the refusals above). Prints its progress on standard output.
  int train_removefromObject(int objectID, std::vector<keypoint*>& keypoints, object* target,
                             SiftMatch& match);
  int train_removefromObject(int objectID, ImageBuffer image, unsigned& imageID,
                             SiftMatch& match);
  int train_removefromObject(int objectID, ImageBuffer image);
  int train_removefromObject(int objectID, std::string fileName, unsigned& imageID,
                             SiftMatch& match);
  int train_removefromObject(int objectID, std::string fileName);

  // ---------------------------------------------------------------- recognition
  // Matches are appended to matches (new'ed, the caller's to delete), best
  // fit first; matches is not emptied first. The image and file forms make
  // the image the test image (copied; the previous test state is cleared
  // first) and recognise its keypoints. Only the best match leaves keypoint
  // links behind, until the next clearTestState. Finding nothing is no
  // failure. Refused, with matches and the test image untouched: an image
  // without pixels or too large, a file that does not read, and (the
  // ...ObjectInImage forms) an objectID no object carries. An extraction that
  // fails is a failure too (no matches, lastError says why; the test image
  // holds the new pixels and no keypoints). objectID is read only when
  // restrictToObject is true. The keypoint form links the caller's
  // keypoints into the store the same way, and only clearTestState's test
  // keypoints are unhooked again: a caller must keep its keypoints alive for
  // as long as the store lives (or recognise through the image forms).
  void findInImage(std::vector<keypoint*>& keypoints, std::vector<SiftMatch*>& matches,
                   bool restrictToObject, int objectID);
  void findInImage(ImageBuffer image, std::vector<SiftMatch*>& matches, bool restrictToObject,
                   int objectID);
  void findAllObjectsInImage(ImageBuffer image, std::vector<SiftMatch*>& matches);
  void findObjectInImage(int objectID, ImageBuffer image, std::vector<SiftMatch*>& matches);
  void findAllObjectsInImage(std::string fileName, std::vector<SiftMatch*>& matches);
  void findObjectInImage(int objectID, std::string fileName, std::vector<SiftMatch*>& matches);
  // Fills every field of match from the candidate (scale and orientation of
  // its transform, the model's IDs, its probability and fit error).
  void convertSiftMatchFromModelMatchingInfo(SiftMatch& match,
                                             KnowledgeBase::modelMatchingInfo& candidate);

  // ---------------------------------------------------------------- files
  // Writes the whole state (the stored images only when saveImages) as a
  // database file. Clears the test state first, whether or not the save
  // succeeds; nothing else changes. A regular file (or one reached through a
  // symbolic link, which stays) is replaced atomically: the data goes to a
  // temporary file beside it, is synced to disk, renamed over the target,
  // and the directory is synced; a failed save leaves the old file and no
  // temporary one. A pipe or device is written into directly.
  bool saveToFile(const char* fileName, bool saveImages);
  // Replaces the whole state with a database file's (the stored images too
  // when it holds them; nextImageID is kept when it does not). The file is
  // read whole before anything changes: a file that does not open or read
  // leaves the service exactly as it was, and lastError names its line.
  // Prints its progress on standard output once the load has succeeded.
  bool loadFile(const char* fileName);

private:
  // Empties lastError at the start of the outermost call that can fail.
  class Call {
  public:
    explicit Call(SiftTavorin& service);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    SiftTavorin& service_;
  };

  // Records message as the reason of the current call's failure (recording a
  // new kind of failure, an extraction's for one, takes this one call);
  // returns false so that checks read "if (!ok) return fail(...)".
  bool fail(const std::string& message);
  // The same, printed on standard error too (prefixed "siftTavorin: ").
  bool report(const std::string& message);

  // The object with the ID, or null with the reason recorded.
  object* requireObject(int objectID);
  // Whether the image can be stored and an image ID is left; else the reason.
  bool storable(const ImageBuffer& image);
  // Whether target is an object of the knowledge base; else the reason.
  bool heldTarget(object* target);
  // Keypoint and model matching against the whole store (or one object); a
  // fault inside the matrix library ends in no candidates and a reason.
  void matchKeypoints(std::vector<keypoint*>& keypoints, bool restrictToObject, int objectID,
                      std::vector<KnowledgeBase::modelMatchingInfo*>& candidates);
  // Reads a plain 8-bit PGM file into a new buffer; false with the reason.
  bool readImageFile(const std::string& fileName, ImageBuffer& buffer);
  // Extracts image into keypoints and space (appended); false, with nothing
  // appended and "extraction failed: " and the reason reported, when the
  // extraction fails.
  bool extract(const ImageBuffer& image, std::vector<keypoint*>& keypoints, GaussianSpace& space);
  // Extracts image, then stores a copy of it with its keypoints and scale
  // space under the next image ID; null, with nothing stored and no ID used,
  // when the extraction or the copy fails.
  SIFTImage* storeImage(const ImageBuffer& image, unsigned& imageID);

  int callDepth_ = 0;
};

#endif
