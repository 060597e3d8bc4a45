#ifndef TAVORIN_RECORDS_KEYGROUP_H
#define TAVORIN_RECORDS_KEYGROUP_H

// The keygroup record: one feature of a model, with its keypoints and links
// to the same feature in other models.

#include <cstddef>
#include <fstream>
#include <vector>

#include "records/keypoint.h"

class model;

// One feature of a model as seen in the model's training images. All links
// are non-owning; the knowledge base owns keygroups and their keypoints.
class keygroup {
public:
  int id;
  model* parentModel;
  std::vector<keygroup*> neighbors;   // linked keygroups of other models
  std::vector<keypoint*> keypoints;   // in the order they joined

  // Takes the next process-wide keygroup ID.
  keygroup();
  // Keeps the given ID; the counter does not move.
  explicit keygroup(int id);

  int getID();
  bool isNeighbor(keygroup* other);
  // Nearest keypoint by descriptor distance (earlier wins ties); null and
  // +infinity for an empty group.
  keypoint* bestMatchInGroup(keypoint* k, double* sqDistOut);
  // Sum of the integer parts of position-wise squared distances; the other
  // side must hold at least as many keypoints as this group.
  int compareTo(keygroup* other);
  int compareTo(std::vector<keypoint*>* list);
  void writeToFile(std::ofstream& out);

  // Keygroups come by the million too: their records share a pool's slabs.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

// The process-wide ID that the next default-constructed keygroup receives.
extern int keygroupID;
int getNewKeygroupID();

#endif
