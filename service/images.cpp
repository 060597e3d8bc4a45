// The service's images: finding a stored image by its ID, the copies the
// accessors hand out, and the clearing of the test state.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "service/SiftTavorin.h"
#include "service/internal.h"

namespace {

// Fills out from an image: its size and a malloc'ed copy of its pixels, or
// 0 x 0 and null when it holds none.
void copyImageOut(const ImageBuffer& from, ImageBuffer& out) {
  unsigned char* copy = copyPixels(from.pixels, from.width, from.height);
  out.width = copy ? from.width : 0;
  out.height = copy ? from.height : 0;
  out.pixels = copy;
}

// The position of the stored image with the ID, or -1 (image IDs above
// INT32_MAX are never given out).
int indexOf(const std::vector<SIFTImage*>& images, unsigned imageID) {
  if (imageID > static_cast<unsigned>(INT32_MAX)) return -1;
  for (size_t i = 0; i < images.size(); ++i)
    if (images[i]->id == static_cast<int>(imageID)) return static_cast<int>(i);
  return -1;
}

std::string noImage(long long imageID) {
  return "no stored image has ID " + std::to_string(imageID);
}

}  // namespace

unsigned char* copyPixels(const unsigned char* pixels, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return nullptr;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(n));
  if (copy) std::memcpy(copy, pixels, n);
  return copy;
}

std::vector<keypoint*> keypointsOnlyImagesHold(const std::vector<SIFTImage*>& images,
                                               const KnowledgeBase& kb) {
  std::unordered_set<keypoint*> owned(kb.keypoints.begin(), kb.keypoints.end());
  owned.insert(kb.retiredKeypoints.begin(), kb.retiredKeypoints.end());
  std::vector<keypoint*> result;
  for (SIFTImage* image : images)
    for (keypoint* k : image->keypoints)
      if (k != nullptr && owned.insert(k).second) result.push_back(k);
  return result;
}

int SiftTavorin::convertSiftImageIDToIndex(int imageID) {
  const Call call(*this);
  const int index = imageID < 0 ? -1 : indexOf(imageDatabase, static_cast<unsigned>(imageID));
  if (index < 0) fail(noImage(imageID));
  return index;
}

// ---------------------------------------------------------------- accessors

void SiftTavorin::testImage_getImageBuffer(ImageBuffer& out) { copyImageOut(testImage.buffer, out); }

void SiftTavorin::testImage_getKeypoints(std::vector<keypoint*>& out) {
  out.clear();
  out.insert(out.end(), testImage.keypoints.begin(), testImage.keypoints.end());
}

void SiftTavorin::testImage_getGaussianSpace(GaussianSpace& out) {
  out.clear();
  out.insert(out.end(), testImage.gaussianSpace.begin(), testImage.gaussianSpace.end());
}

bool SiftTavorin::trainImage_getImageBuffer(unsigned imageID, ImageBuffer& out) {
  const Call call(*this);
  const int index = indexOf(imageDatabase, imageID);
  if (index < 0) return fail(noImage(imageID));
  copyImageOut(imageDatabase[index]->buffer, out);
  return true;
}

bool SiftTavorin::trainImage_getKeypoints(unsigned imageID, std::vector<keypoint*>& out) {
  const Call call(*this);
  const int index = indexOf(imageDatabase, imageID);
  if (index < 0) return fail(noImage(imageID));
  out.clear();
  out.insert(out.end(), imageDatabase[index]->keypoints.begin(), imageDatabase[index]->keypoints.end());
  return true;
}

bool SiftTavorin::trainImage_getGaussianSpace(unsigned imageID, GaussianSpace& out) {
  const Call call(*this);
  const int index = indexOf(imageDatabase, imageID);
  if (index < 0) return fail(noImage(imageID));
  out.clear();
  const GaussianSpace& space = imageDatabase[index]->gaussianSpace;
  out.insert(out.end(), space.begin(), space.end());
  return true;
}

// ---------------------------------------------------------------- test state

void SiftTavorin::clearTestState() {
  testImage.clearImage();

  // A test keypoint can be listed by several stored keypoints (one per pair
  // of the best candidate it took part in), so every stored keypoint the last
  // recognitions linked is cleaned, besides each test keypoint's own link.
  std::unordered_set<keypoint*> tests(testImage.keypoints.begin(), testImage.keypoints.end());
  std::unordered_set<keypoint*> cleaned;
  auto unhook = [&](keypoint* stored) {
    if (stored == nullptr || !cleaned.insert(stored).second) return;
    std::vector<keypoint*>& by = stored->matchedBy;
    by.erase(std::remove_if(by.begin(), by.end(), [&](keypoint* k) { return tests.count(k) != 0; }),
             by.end());
  };
  if (!tests.empty()) {
    for (keypoint* stored : recognitionLinks) unhook(stored);
    for (keypoint* k : testImage.keypoints) unhook(k->matchedKeypoint);
  }
  recognitionLinks.clear();
  for (keypoint* k : testImage.keypoints) delete k;
  testImage.keypoints.clear();
  testImage.gaussianSpace.clear();
  testImage.clearImage();
}
