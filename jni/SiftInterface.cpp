// The native methods of the Java class SiftInterface: one process-wide
// service, Java strings in, double arrays and strings out.
//
// Every native method runs through one guard: it holds the bridge's lock for
// the whole call (so calls from several Java threads, cleanup included, take
// turns on the shared service), and an exception, which would abort the
// virtual machine if it reached it, ends in the method's failure encoding
// with the reason on standard error.

// The JNI headers come first: the matrix library defines a macro Throw
// that would break JNIEnv's member of that name.
#include <jni.h>

// Written by javac from SiftInterface.java: the compiler then checks that
// every definition below has the parameter and result types the virtual
// machine will call it with.
#include "sifttavorin_jni/SiftInterface.h"

#include "jni/SiftInterface.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <newmat/newmat.h>

#include "image/ImageBuffer.h"
#include "records/keygroup.h"
#include "records/keypoint.h"
#include "records/model.h"
#include "service/SiftMatch.h"

SiftTavorin* siftTavorin = nullptr;
KnowledgeBase* kb = nullptr;

namespace {

// An image-ID out-parameter that the service did not write: the call stored
// no image (a missing object or file).
const unsigned kNoImage = UINT_MAX;

// Doubles in a keypoint record besides the matchedBy IDs: 14 fields, 128
// descriptor values.
const size_t kRecordFields = 14;
const size_t kDescriptorLength = 128;

// Held by every native method for its whole call: the service, its
// creation and its deletion are touched by one thread at a time.
std::mutex bridgeLock;

// The shared service, created on first use; call only under bridgeLock.
SiftTavorin& service() {
  if (siftTavorin == nullptr) siftTavorin = new SiftTavorin;
  return *siftTavorin;
}

void report(const char* method, const char* reason) {
  std::fprintf(stderr, "SiftInterface.%s: %s\n", method, reason);
  std::fflush(stderr);
}

// Names the exception being handled; call only inside a catch block.
void reportCurrentException(const char* method) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    report(method, e.what());
  } catch (const NEWMAT::BaseException&) {
    const char* what = NEWMAT::BaseException::what();
    report(method, what != nullptr ? what : "matrix library exception");
  } catch (...) {
    report(method, "unknown exception");
  }
}

// Runs one native method: body() under bridgeLock, or, when anything is
// thrown (the lock included), the reason on standard error and fallback's
// answer, the method's failure encoding. fallback must not throw and must not
// touch the service: it runs after the lock is released.
template <typename Body, typename Fallback>
auto guarded(const char* method, Body body, Fallback fallback) noexcept -> decltype(body()) {
  try {
    const std::lock_guard<std::mutex> lock(bridgeLock);
    return body();
  } catch (...) {
    reportCurrentException(method);
  }
  return fallback();
}

// Copies a Java string's bytes into out. False for a null string or when the
// virtual machine cannot hand the bytes over; the caller then answers as for
// a missing file or name. The error the virtual machine raised is cleared, so
// the caller receives the failure encoding and further JNI calls stay legal.
bool readString(JNIEnv* env, jstring text, std::string& out, const char* method) {
  if (text == nullptr) {
    report(method, "null string argument");
    return false;
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    report(method, "could not read the string argument");
    return false;
  }
  try {
    out.assign(chars);
  } catch (...) {
    env->ReleaseStringUTFChars(text, chars);
    throw;
  }
  env->ReleaseStringUTFChars(text, chars);
  return true;
}

// A native method with a string argument (a file name or a name): body gets
// the service and the string's bytes. A string that cannot be read gets
// fallback's answer, as a failure does.
template <typename Body, typename Fallback>
auto guardedWithString(JNIEnv* env, const char* method, jstring text, Body body,
                       Fallback fallback) noexcept {
  return guarded(
      method,
      [&] {
        SiftTavorin& tavorin = service();
        std::string value;
        if (!readString(env, text, value, method)) return fallback();
        return body(tavorin, value);
      },
      fallback);
}

// A new Java array holding values[0 .. count-1]; null (with the virtual
// machine's OutOfMemoryError pending) when it cannot be made.
jdoubleArray toJava(JNIEnv* env, const double* values, size_t count) {
  if (count > static_cast<size_t>(INT32_MAX)) throw std::length_error("result too large for a Java array");
  jsize length = static_cast<jsize>(count);
  jdoubleArray result = env->NewDoubleArray(length);
  if (result == nullptr) return nullptr;
  if (length > 0) env->SetDoubleArrayRegion(result, 0, length, values);
  return result;
}

jdoubleArray toJava(JNIEnv* env, const std::vector<double>& values) {
  return toJava(env, values.data(), values.size());
}

// The one-element array -1: no such image (or, here, a failure).
jdoubleArray minusOneArray(JNIEnv* env) noexcept {
  const double minusOne = -1;
  jdoubleArray result = env->NewDoubleArray(1);
  if (result != nullptr) env->SetDoubleArrayRegion(result, 0, 1, &minusOne);
  return result;
}

jdoubleArray fixedArray(JNIEnv* env, const double* values, jsize count) noexcept {
  jdoubleArray result = env->NewDoubleArray(count);
  if (result != nullptr) env->SetDoubleArrayRegion(result, 0, count, values);
  return result;
}

// Releases a buffer's pixels however the encoding ends.
class PixelsHolder {
public:
  ImageBuffer buffer;
  PixelsHolder() {
    buffer.width = 0;
    buffer.height = 0;
    buffer.pixels = nullptr;
  }
  ~PixelsHolder() { std::free(buffer.pixels); }
  PixelsHolder(const PixelsHolder&) = delete;
  PixelsHolder& operator=(const PixelsHolder&) = delete;
};

// Deletes every match of a recognition call however the encoding ends.
class MatchList {
public:
  std::vector<SiftMatch*> matches;
  MatchList() {}
  ~MatchList() {
    for (SiftMatch* match : matches) delete match;
  }
  MatchList(const MatchList&) = delete;
  MatchList& operator=(const MatchList&) = delete;
};

// Width, height, then the pixels row by row. A buffer without pixels (the
// test image after its state was cleared) is reported as 0 x 0 rather than
// read.
std::vector<double> encodeImage(const ImageBuffer& buffer) {
  size_t width = buffer.width > 0 ? static_cast<size_t>(buffer.width) : 0;
  size_t height = buffer.height > 0 ? static_cast<size_t>(buffer.height) : 0;
  if (buffer.pixels == nullptr) width = height = 0;
  std::vector<double> values;
  values.reserve(2 + width * height);
  values.push_back(static_cast<double>(width));
  values.push_back(static_cast<double>(height));
  for (size_t i = 0; i < width * height; ++i) values.push_back(buffer.pixels[i]);
  return values;
}

size_t recordLength(const keypoint& k) { return kRecordFields + k.matchedBy.size() + kDescriptorLength; }

// One keypoint record: 142 + m values, m the number of matchedBy entries.
// The descriptor always takes 128 values so that records can be walked by
// their length; a shorter descriptor (never made by extraction) is padded
// with zeros.
void appendRecord(std::vector<double>& out, const keypoint& k) {
  out.push_back(k.id);
  out.push_back(k.modelY);
  out.push_back(k.modelX);
  out.push_back(k.modelOrientation);
  out.push_back(k.modelScale);
  out.push_back(k.imageY);
  out.push_back(k.imageX);
  out.push_back(k.imageOrientation);
  out.push_back(k.imageScale);
  out.push_back(k.scaleIndex);
  out.push_back(k.octave);
  out.push_back(k.modelImageIndex);
  out.push_back(k.matchedKeypoint != nullptr ? k.matchedKeypoint->id : -1);
  out.push_back(static_cast<double>(k.matchedBy.size()));
  for (const keypoint* other : k.matchedBy) out.push_back(other != nullptr ? other->id : -1);
  for (size_t i = 0; i < kDescriptorLength; ++i) out.push_back(i < k.desc.size() ? k.desc[i] : 0.0);
}

// The number of keypoints, then their records in list order.
std::vector<double> encodeKeypoints(const std::vector<keypoint*>& keypoints) {
  size_t total = 1;
  for (const keypoint* k : keypoints) total += recordLength(*k);
  std::vector<double> values;
  values.reserve(total);
  values.push_back(static_cast<double>(keypoints.size()));
  for (const keypoint* k : keypoints) appendRecord(values, *k);
  assert(values.size() == total);
  return values;
}

// The number of octaves; per octave its number of levels and every level's
// integers (width, height, samples). The length is taken from the levels
// themselves, so a level whose first two values disagree with its size (a
// hand-edited database file) cannot make the encoding run past its end.
std::vector<double> encodeGaussianSpace(const GaussianSpace& space) {
  size_t total = 1;
  for (const auto& octave : space) {
    total += 1;
    for (const auto& level : octave) total += level.size();
  }
  std::vector<double> values;
  values.reserve(total);
  values.push_back(static_cast<double>(space.size()));
  for (const auto& octave : space) {
    values.push_back(static_cast<double>(octave.size()));
    for (const auto& level : octave) values.insert(values.end(), level.begin(), level.end());
  }
  return values;
}

const double kNoMatch[8] = {-1, -1, -1, -1, 1, 0, 0, 0};

// A match as both the match array and the training result array carry it:
// object ID, model ID, scale, orientation, column and row translation.
void putMatch(const SiftMatch& match, double out[6]) {
  out[0] = match.objectID;
  out[1] = match.modelID;
  out[2] = match.scale;
  out[3] = match.orientation;
  out[4] = match.columnTranslation;
  out[5] = match.rowTranslation;
}

// The first (best-fitting) match of a recognition call, or the no-match array.
void encodeMatch(const std::vector<SiftMatch*>& matches, double out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = kNoMatch[i];
  if (!matches.empty() && matches[0] != nullptr) putMatch(*matches[0], out + 2);
}

jdoubleArray noMatchArray(JNIEnv* env) noexcept { return fixedArray(env, kNoMatch, 8); }

// The model of a stored image's first keypoint, as an ID; -1 when there is
// no such image, no keypoint, or the keypoint belongs to no model (an image
// whose keypoints yielded nothing, or that was only used for removal and
// came back from a database file).
model* modelOfFirstKeypoint(SiftTavorin& tavorin, unsigned imageID) {
  std::vector<keypoint*> keypoints;
  if (!tavorin.trainImage_getKeypoints(imageID, keypoints)) return nullptr;
  if (keypoints.empty() || keypoints[0] == nullptr || keypoints[0]->group == nullptr) return nullptr;
  return keypoints[0]->group->parentModel;
}

double modelSlot(SiftTavorin& tavorin, unsigned imageID) {
  if (imageID == kNoImage) return -1;
  model* m = modelOfFirstKeypoint(tavorin, imageID);
  return m != nullptr ? m->id : -1;
}

double imageSlot(unsigned imageID) { return imageID == kNoImage ? -1 : static_cast<double>(imageID); }

const jsize kTrainingSlots = 9;

// The recognition methods: the match array of the best match in the file's
// image, of one object's models or of any object's.
jdoubleArray recognise(JNIEnv* env, const char* method, jstring jFileName, bool oneObject,
                       jint objectID) {
  return guardedWithString(
      env, method, jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        MatchList list;
        if (oneObject)
          tavorin.findObjectInImage(objectID, fileName, list.matches);
        else
          tavorin.findAllObjectsInImage(fileName, list.matches);
        double values[8];
        encodeMatch(list.matches, values);
        return fixedArray(env, values, 8);
      },
      [&] { return noMatchArray(env); });
}

// trainAddNewObject and trainremoveObject: the new image's ID, train's
// result, and the model of the image's first keypoint.
template <typename Train>
jdoubleArray objectTraining(JNIEnv* env, const char* method, jstring jFileName, Train train) {
  double slots[kTrainingSlots] = {-1, -1, -1, -1, -1, 0, 0, 0, 0};
  unsigned imageID = kNoImage;
  return guardedWithString(
      env, method, jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        slots[1] = train(tavorin, fileName, imageID);
        slots[0] = imageSlot(imageID);
        slots[2] = modelSlot(tavorin, imageID);
        return fixedArray(env, slots, kTrainingSlots);
      },
      [&] {
        slots[0] = imageSlot(imageID);
        slots[1] = -1;
        slots[2] = -1;
        return fixedArray(env, slots, kTrainingSlots);
      });
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_SiftInterface_cleanup(JNIEnv*, jclass) {
  // Destructors do not throw; the guard is for the lock.
  guarded(
      "cleanup",
      [] {
        delete kb;
        kb = nullptr;
        delete siftTavorin;
        siftTavorin = nullptr;
      },
      [] {});
}

JNIEXPORT void JNICALL Java_SiftInterface_loadFromFile(JNIEnv* env, jclass, jstring jFileName) {
  // A failed load reports itself and keeps the service's state.
  guardedWithString(
      env, "loadFromFile", jFileName,
      [](SiftTavorin& tavorin, const std::string& fileName) { tavorin.loadFile(fileName.c_str()); },
      [] {});
}

JNIEXPORT void JNICALL Java_SiftInterface_saveToFile(JNIEnv* env, jclass, jstring jFileName,
                                                    jboolean saveImages) {
  guardedWithString(
      env, "saveToFile", jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        tavorin.saveToFile(fileName.c_str(), saveImages == JNI_TRUE);
      },
      [] {});
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainImageGetSIFTImage(JNIEnv* env, jclass,
                                                                         jint imageID) {
  return guarded(
      "trainImageGetSIFTImage",
      [&] {
        PixelsHolder copy;
        if (!service().trainImage_getImageBuffer(static_cast<unsigned>(imageID), copy.buffer))
          return minusOneArray(env);
        return toJava(env, encodeImage(copy.buffer));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_testImageGetSIFTImage(JNIEnv* env, jclass) {
  return guarded(
      "testImageGetSIFTImage",
      [&] {
        PixelsHolder copy;
        service().testImage_getImageBuffer(copy.buffer);
        return toJava(env, encodeImage(copy.buffer));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainImageGetImageKeypoints(JNIEnv* env, jclass,
                                                                              jint imageID) {
  return guarded(
      "trainImageGetImageKeypoints",
      [&] {
        std::vector<keypoint*> keypoints;
        if (!service().trainImage_getKeypoints(static_cast<unsigned>(imageID), keypoints))
          return minusOneArray(env);
        return toJava(env, encodeKeypoints(keypoints));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_testImageGetImageKeypoints(JNIEnv* env, jclass) {
  return guarded(
      "testImageGetImageKeypoints",
      [&] {
        std::vector<keypoint*> keypoints;
        service().testImage_getKeypoints(keypoints);
        return toJava(env, encodeKeypoints(keypoints));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_modelGetKeypoints(JNIEnv* env, jclass,
                                                                    jint imageID) {
  return guarded(
      "modelGetKeypoints",
      [&] {
        model* m = modelOfFirstKeypoint(service(), static_cast<unsigned>(imageID));
        if (m == nullptr) return minusOneArray(env);
        // Every image merged into the model, keygroup by keygroup.
        std::vector<keypoint*> keypoints;
        for (const keygroup* group : m->keygroups)
          for (keypoint* k : group->keypoints) keypoints.push_back(k);
        return toJava(env, encodeKeypoints(keypoints));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainImageGetGaussianSpace(JNIEnv* env, jclass,
                                                                             jint imageID) {
  return guarded(
      "trainImageGetGaussianSpace",
      [&] {
        GaussianSpace space;
        if (!service().trainImage_getGaussianSpace(static_cast<unsigned>(imageID), space))
          return minusOneArray(env);
        return toJava(env, encodeGaussianSpace(space));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_testImageGetGaussianSpace(JNIEnv* env, jclass) {
  return guarded(
      "testImageGetGaussianSpace",
      [&] {
        GaussianSpace space;
        service().testImage_getGaussianSpace(space);
        return toJava(env, encodeGaussianSpace(space));
      },
      [&] { return minusOneArray(env); });
}

JNIEXPORT jstring JNICALL Java_SiftInterface_getObjectName(JNIEnv* env, jclass, jint objectID) {
  return guarded(
      "getObjectName",
      [&] {
        std::string name = service().getObjectName(objectID);
        // c_str: the Java string ends at the name's first zero byte.
        return env->NewStringUTF(name.c_str());
      },
      [&] { return env->NewStringUTF(""); });
}

JNIEXPORT jstring JNICALL Java_SiftInterface_getModelName(JNIEnv* env, jclass, jint objectID,
                                                          jint modelID) {
  return guarded(
      "getModelName",
      [&] {
        std::string name = service().getModelName(objectID, modelID);
        return env->NewStringUTF(name.c_str());
      },
      [&] { return env->NewStringUTF(""); });
}

JNIEXPORT jboolean JNICALL Java_SiftInterface_changeObjectName(JNIEnv* env, jclass, jint objectID,
                                                               jstring jName) {
  return guardedWithString(
      env, "changeObjectName", jName,
      [&](SiftTavorin& tavorin, const std::string& name) -> jboolean {
        return tavorin.setObjectName(objectID, name) ? JNI_TRUE : JNI_FALSE;
      },
      []() -> jboolean { return JNI_FALSE; });
}

JNIEXPORT jboolean JNICALL Java_SiftInterface_changeModelName(JNIEnv* env, jclass, jint objectID,
                                                              jint modelID, jstring jName) {
  return guardedWithString(
      env, "changeModelName", jName,
      [&](SiftTavorin& tavorin, const std::string& name) -> jboolean {
        return tavorin.setModelName(objectID, modelID, name) ? JNI_TRUE : JNI_FALSE;
      },
      []() -> jboolean { return JNI_FALSE; });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_findObject(JNIEnv* env, jclass, jstring jFileName,
                                                             jint objectID) {
  return recognise(env, "findObject", jFileName, true, objectID);
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_findAllObjects(JNIEnv* env, jclass,
                                                                 jstring jFileName) {
  return recognise(env, "findAllObjects", jFileName, false, -1);
}

// The training methods fill their 9 slots (image ID, object ID, model ID,
// matched object and model, scale, orientation, column and row translation)
// from what the service wrote; a slot whose value the call never produced
// (no image stored, no model) holds -1. The image ID lives outside the guard
// so that a failure after the image was stored still reports it. (The
// helper for the two object methods is objectTraining.)

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainAddNewObject(JNIEnv* env, jclass,
                                                                    jstring jFileName) {
  return objectTraining(env, "trainAddNewObject", jFileName,
                        [](SiftTavorin& tavorin, const std::string& fileName, unsigned& imageID) {
                          return tavorin.train_addNewObject(fileName, imageID);
                        });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainremoveObject(JNIEnv* env, jclass,
                                                                    jstring jFileName,
                                                                    jint objectID) {
  return objectTraining(env, "trainremoveObject", jFileName,
                        [&](SiftTavorin& tavorin, const std::string& fileName, unsigned& imageID) {
                          return tavorin.train_removeObject(fileName, imageID, objectID);
                        });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainAddNewModel(JNIEnv* env, jclass,
                                                                   jstring jFileName,
                                                                   jint objectID) {
  double slots[kTrainingSlots] = {-1, static_cast<double>(objectID), -1, static_cast<double>(objectID),
                                  -1, 0, 0, 0, 0};
  unsigned imageID = kNoImage;
  return guardedWithString(
      env, "trainAddNewModel", jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        slots[2] = tavorin.train_addNewModel(objectID, fileName, imageID);
        slots[0] = imageSlot(imageID);
        return fixedArray(env, slots, kTrainingSlots);
      },
      [&] {
        slots[0] = imageSlot(imageID);
        slots[2] = -1;
        return fixedArray(env, slots, kTrainingSlots);
      });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainremoveModel(JNIEnv* env, jclass,
                                                                   jstring jFileName,
                                                                   jint objectID, jint modelID) {
  // Slot 0 is always 0: the service's form without an image ID is used.
  double slots[kTrainingSlots] = {0, static_cast<double>(objectID), -1, static_cast<double>(objectID),
                                  -1, 0, 0, 0, 0};
  return guardedWithString(
      env, "trainremoveModel", jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        slots[2] = tavorin.train_removeModel(objectID, fileName, modelID);
        return fixedArray(env, slots, kTrainingSlots);
      },
      [&] {
        slots[2] = -1;
        return fixedArray(env, slots, kTrainingSlots);
      });
}

JNIEXPORT jdoubleArray JNICALL Java_SiftInterface_trainAddToObject(JNIEnv* env, jclass,
                                                                   jstring jFileName,
                                                                   jint objectID) {
  // Slots 3 to 8 stay -1 unless the service stored the image and so wrote the match.
  double slots[kTrainingSlots] = {-1, static_cast<double>(objectID), -1, -1, -1, -1, -1, -1, -1};
  unsigned imageID = kNoImage;
  return guardedWithString(
      env, "trainAddToObject", jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        SiftMatch match;
        slots[2] = tavorin.train_addToObject(objectID, fileName, imageID, match);
        slots[0] = imageSlot(imageID);
        if (imageID != kNoImage) putMatch(match, slots + 3);
        return fixedArray(env, slots, kTrainingSlots);
      },
      [&] {
        slots[0] = imageSlot(imageID);
        for (jsize i = 2; i < kTrainingSlots; ++i) slots[i] = -1;
        return fixedArray(env, slots, kTrainingSlots);
      });
}

JNIEXPORT void JNICALL Java_SiftInterface_deleteimage(JNIEnv* env, jclass, jstring jFileName,
                                                      jint objectID) {
  guardedWithString(
      env, "deleteimage", jFileName,
      [&](SiftTavorin& tavorin, const std::string& fileName) {
        tavorin.train_removefromObject(objectID, fileName);
      },
      [] {});
}

}  // extern "C"
