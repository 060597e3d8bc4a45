#ifndef TAVORIN_SERVICE_IMAGEKEYS_H
#define TAVORIN_SERVICE_IMAGEKEYS_H

#include <vector>

#include "image/SIFTImage.h"
#include "knowledge/KnowledgeBase.h"

// The keypoints that stored images list but the knowledge base does not own
// (neither stored nor retired): those of removal images. Only the images
// refer to them, so the service deletes them when it drops the images, after
// the knowledge base that may still link to them. Each appears once.
std::vector<keypoint*> keypointsOnlyImagesHold(const std::vector<SIFTImage*>& images,
                                               const KnowledgeBase& kb);

#endif
