// The keygroup record: identity, neighbour test, nearest keypoint in the
// group, comparison with another group, and its file record.

#include "records/keygroup.h"

#include <limits>

#include "records/model.h"
#include "records/object.h"

// Holds a group of keypoints with its neighbours and parent model, measures distances to keypoints
// and other groups, and writes the group as text. New groups take their id from this counter
// unless one is given.
int keygroupID = 0;

int getNewKeygroupID() { return keygroupID++; }

keygroup::keygroup() : keygroup(getNewKeygroupID()) {}
// A given id does not move the counter.
keygroup::keygroup(int id) : id(id), parentModel(nullptr) {}

int keygroup::getID() { return id; }

bool keygroup::isNeighbor(keygroup* other) {
  for (keygroup* g : neighbors)
    if (g == other) return true;
  return false;
}

keypoint* keygroup::bestMatchInGroup(keypoint* k, double* sqDistOut) {
  // Starting at infinity, an empty group gives null and an infinite distance. Of equal distances
  // the first wins.
  double best = std::numeric_limits<double>::infinity();
  keypoint* bestKey = nullptr;
  for (keypoint* p : keypoints) {
    const double d = k->sqDist(*p);
    if (d < best) {
      best = d;
      bestKey = p;
    }
  }
  *sqDistOut = best;
  return bestKey;
}

int keygroup::compareTo(keygroup* other) { return compareTo(&other->keypoints); }

int keygroup::compareTo(std::vector<keypoint*>* list) {
  // Keypoints are paired by position, so the list needs at least as many. The sum is cut to an
  // integer at each step: 0.6 and 0.6 add up to 0.
  int sum = 0;
  for (size_t i = 0; i < keypoints.size(); ++i)
    sum = static_cast<int>(sum + keypoints[i]->sqDist(*(*list)[i]));
  return sum;
}

void keygroup::writeToFile(std::ofstream& out) {
  model* m = parentModel;
  object* o = m ? m->parentObject : nullptr;
  out << id << std::endl;
  // An id of -1 stands for a missing object or model.
  out << (o ? o->getID() : -1) << "\t" << (m ? m->getID() : -1) << std::endl;
  out << neighbors.size() << std::endl;
  for (keygroup* n : neighbors) {
    model* nm = n->parentModel;
    object* no = nm ? nm->parentObject : nullptr;
    out << (no ? no->getID() : -1) << "\t" << (nm ? nm->getID() : -1) << "\t" << n->getID()
        << "\t";
  }
  out << std::endl;
  out << keypoints.size() << std::endl;
  for (keypoint* k : keypoints) out << k->getID() << "\t";
  out << std::endl;
}
