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
// read-only ones included (recognition replaces the test image; a search
// fills part of the descriptor index on first use). Two services must not
// run calls at the same time either: every new keypoint and keygroup takes
// its ID from a process-wide counter, and extraction uses process-wide state.
// Callers on several threads serialise every call in the process (the Java
// bridge holds one lock around its service).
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
  // clearTestState, the testImage_ accessors, convertSiftMatch...) leave it.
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
  // list), and the scale space, appended to gaussianSpace. The image's pixels
  // are only read.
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
  // ServiceSettings::kMaxNameBytes bytes).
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
  // Refusals, in every form: -1, nothing stored, no image ID used up and
  // imageID and match untouched, for a missing object (families with an
  // objectID), a target the knowledge base does not hold (keypoint forms), an
  // image without pixels or larger than PGMImg::maxPixels, a file that does
  // not read as such an image, or no image ID left. The adding families take
  // ownership of the keypoints they are given (the knowledge base stores
  // them; the caller must not delete them, and they must carry IDs distinct
  // from every stored keypoint's, as extraction guarantees); the removing
  // families leave them with the caller.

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

  // Unlearns target's model modelID. Returns the ID of the detached model
  // record that now holds the keypoints. Prints "kill me" and "Removing
  // model..." on standard output.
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
  // ...ObjectInImage forms) an objectID no object carries. objectID is read
  // only when restrictToObject is true.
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

  // Records message as the reason of the current call's failure; returns
  // false so that checks read "if (!ok) return fail(...)".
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

  std::string lastError_;
  int callDepth_ = 0;
};

#endif
