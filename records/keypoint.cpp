// The keypoint record: identity and the process-wide counter, descriptor
// distance, printing and its file record.

#include "records/keypoint.h"

#include <iostream>

#include "records/keygroup.h"
#include "records/model.h"
#include "records/object.h"
#include "records/settings.h"

// Hands out keypoint IDs, measures descriptor distance and writes a keypoint as text. The default
// constructor draws an ID from the shared counter and passes it to the ID constructor, which sets
// the starting values. In the file record, links to other records become IDs, so the linked
// records must still be alive when it is written. The counter holds the next ID to give: the first
// keypoint takes 0 and leaves 1.
int keypointID = 0;

// Atomic on the plain int the counter is: services on several threads make
// keypoints at once, and each must still get an ID of its own.
int getNewKeypointID() { return __atomic_fetch_add(&keypointID, 1, __ATOMIC_RELAXED); }
int getKeypointID() { return __atomic_load_n(&keypointID, __ATOMIC_RELAXED); }
// Keypoints built with a given ID leave the counter alone, so whoever makes them must move it past
// their IDs: with 41 the highest in use, 42 is the lowest value that avoids repeats.
void setKeypointID(int id) { __atomic_store_n(&keypointID, id, __ATOMIC_RELAXED); }

keypoint::keypoint() : keypoint(getNewKeypointID()) {}

// The -1 values and null links mean "not set yet". The descriptor starts empty and must be filled
// before sqDist or print reads it.
keypoint::keypoint(int id)
    : id(id), group(nullptr), modelX(-1.0), modelY(-1.0), modelScale(-1.0),
      modelOrientation(-1.0), imageX(-1.0), imageY(-1.0), imageScale(-1.0),
      imageOrientation(-1.0), scaleIndex(1), octave(1), modelImageIndex(-1),
      matchedKeypoint(nullptr), inlier(false) {}

int keypoint::getID() { return id; }

double keypoint::sqDist(keypoint& other) {
  const double* a = desc.data();
  const double* b = other.desc.data();
  double sum = 0.0;
  // The sizes are not checked here, so both descriptors must hold at least kDescriptorLength
  // values. No root is taken, which leaves the order of distances unchanged: differences of 3 and
  // 4 give 25, not 5.
  for (size_t i = 0; i < RecordSettings::kDescriptorLength; ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

void keypoint::print() {
  std::cout << "modelX:           " << modelX << std::endl;
  std::cout << "modelY:           " << modelY << std::endl;
  std::cout << "modelScale:       " << modelScale << std::endl;
  std::cout << "modelOrientation: " << modelOrientation << std::endl;
  std::cout << "imageX:           " << imageX << std::endl;
  std::cout << "imageY:           " << imageY << std::endl;
  std::cout << "imageScale:       " << imageScale << std::endl;
  std::cout << "imageOrientation: " << imageOrientation << std::endl;
  std::cout << "desc: (";
  const size_t last = RecordSettings::kDescriptorLength - 1;
  for (size_t i = 0; i < last; ++i) std::cout << desc[i] << ", ";
  std::cout << desc[last] << ")\n";
}

namespace {
// Object, model and keygroup IDs of a keypoint's group; -1 for a missing link.
void writeGroupPath(std::ofstream& out, keygroup* g) {
  // Each step depends on the one before, so a group without a model gives -1, -1 and the group's
  // own ID.
  model* m = g ? g->parentModel : nullptr;
  object* o = m ? m->parentObject : nullptr;
  out << (o ? o->getID() : -1) << "\t" << (m ? m->getID() : -1) << "\t"
      << (g ? g->getID() : -1) << std::endl;
}
}  // namespace

void keypoint::writeToFile(std::ofstream& out) {
  out << id << std::endl;
  writeGroupPath(out, group);
  out << imageX << "\t" << imageY << "\t" << imageScale << "\t" << imageOrientation
      << "\t" << scaleIndex << "\t" << octave << std::endl;
  out << modelX << "\t" << modelY << "\t" << modelScale << "\t" << modelOrientation
      << std::endl;
  out << modelImageIndex << std::endl;
  // The 1 or 0 says whether an ID line follows, so an unmatched keypoint's record is one line
  // shorter.
  if (matchedKeypoint) {
    out << 1 << std::endl;
    out << matchedKeypoint->getID() << std::endl;
  } else {
    out << 0 << std::endl;
  }
  // The count goes ahead of the IDs; with none, a 0 and an empty line are written.
  out << matchedBy.size() << std::endl;
  for (keypoint* k : matchedBy) out << k->getID() << "\t";
  out << std::endl;
  out << desc.size() << std::endl;
  for (double v : desc) out << v << "\t";
  out << std::endl;
}

void keypoint::writeToFile(std::ofstream& out, bool flag) {
  if (flag) out << desc.size();
}
