// What the service's own source files share; not installed.
#ifndef TAVORIN_SERVICE_INTERNAL_H
#define TAVORIN_SERVICE_INTERNAL_H

#include <vector>

#include "image/SIFTImage.h"
#include "knowledge/KnowledgeBase.h"

// A malloc'ed copy of width x height pixels; null for an empty image (or
// when the allocation fails).
unsigned char* copyPixels(const unsigned char* pixels, int width, int height);

// The keypoints that stored images list but the knowledge base does not own
// (neither stored nor retired): those of removal images. Only the images
// refer to them, so the service deletes them when it drops the images, after
// the knowledge base that may still link to them. Each appears once.
std::vector<keypoint*> keypointsOnlyImagesHold(const std::vector<SIFTImage*>& images,
                                               const KnowledgeBase& kb);

// The similarity of a candidate's transform as a SiftMatch gives it: scale,
// orientation (radians, in [-pi, pi]) and translations; the identity when the
// candidate holds no 4 x 1 transform.
void similarityPose(const KnowledgeBase::modelMatchingInfo& candidate, double& scale,
                    double& orientation, double& columnTranslation, double& rowTranslation);

#endif
