#ifndef TAVORIN_IMAGE_SIFTIMAGE_H
#define TAVORIN_IMAGE_SIFTIMAGE_H

#include <vector>

#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "records/keypoint.h"

// One stored image of the recognition service: its own pixels, the Gaussian
// scale space extraction produced from it (per octave, per level: width,
// height, then samples scaled to 0..255) and its keypoints in extraction
// order. It owns the pixel array and the storage of both lists, not the
// keypoints (the knowledge base or the service deletes those).
class SIFTImage {
public:
  int id;
  ImageBuffer buffer;
  std::vector<std::vector<std::vector<int>>> gaussianSpace;
  std::vector<keypoint*> keypoints;

  // An image with the given ID, a 0 x 0 buffer and empty lists.
  explicit SIFTImage(int id);
  // Frees neither the pixels nor the keypoints: the owner calls clearImage
  // first and deletes the keypoints it owns.
  ~SIFTImage();

  // Frees the pixel array, if any, and nulls the pointer; width and height
  // stay. A second call does nothing.
  void clearImage();
};

#endif
