#ifndef TAVORIN_KNOWLEDGE_MATCHINFO_H
#define TAVORIN_KNOWLEDGE_MATCHINFO_H

// The outcome record of KnowledgeBase::learn.

#include <vector>

#include "records/model.h"
#include "records/object.h"

// The outcome of KnowledgeBase::learn. Pointers are non-owning.
class matchInfo {
public:
  model* resultModel;
  model* matchedModel;
  object* resultObject;
  object* matchedObject;
  double scale;
  double orientation;
  double translationX;
  double translationY;
  std::vector<double> imageData;  // ID, imageX, imageY, imageScale, imageOrientation per keypoint
  std::vector<double> modelData;  // ID, modelX, modelY, modelScale, modelOrientation per keypoint
  std::vector<bool> hasMatch;
  std::vector<double> matchData;  // matched keypoint's ID and model frame, or five -1
  matchInfo();
};

#endif
