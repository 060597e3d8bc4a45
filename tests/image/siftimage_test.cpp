/*
 * Checks who owns pixel memory as an image moves from PGMImg to ImageBuffer and SIFTImage.
 * Conversion allocates a separate array, which the receiver releases with free. SIFTImage frees
 * its pixels in clearImage, but its keypoints stay the caller's to delete.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "image/SIFTImage.h"
#include "records/keypoint.h"

namespace {

TEST(ImageBuffer, ConvertCopiesPixelsInRowOrderIntoANewArray) {
  PGMImg img;
  // Both corners are inclusive: columns 0 to 2 and rows 0 to 1 give the 3 by 2 image expected
  // below.
  img.cropImage(0, 0, 2, 1, 0);
  for (int i = 0; i < 6; ++i) img.setPixel(i % 3, i / 3, static_cast<unsigned char>(i + 1));
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(img, buffer);
  ASSERT_EQ(buffer.width, 3);
  ASSERT_EQ(buffer.height, 2);
  ASSERT_NE(buffer.pixels, nullptr);
  EXPECT_NE(buffer.pixels, img.pixels);
  // A write to the source after the conversion would show up in the buffer if the two shared
  // memory.
  img.setPixel(0, 0, 99);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buffer.pixels[i], i + 1);
  std::free(buffer.pixels);
}

TEST(ImageBuffer, ConvertingAnImageWithoutPixelsGivesAnEmptyBuffer) {
  PGMImg img;
  ImageBuffer buffer;
  EXPECT_EQ(buffer.width, 0);
  EXPECT_EQ(buffer.pixels, nullptr);
  // The stale width shows that converting an empty image resets the size.
  buffer.width = 5;
  convertPGMImgToImageBuffer(img, buffer);
  EXPECT_EQ(buffer.width, 0);
  EXPECT_EQ(buffer.height, 0);
  std::free(buffer.pixels);
}

TEST(SIFTImage, StartsEmptyAndClearImageFreesOnlyThePixels) {
  SIFTImage image(4);
  EXPECT_EQ(image.id, 4);
  EXPECT_EQ(image.buffer.width, 0);
  EXPECT_EQ(image.buffer.height, 0);
  EXPECT_EQ(image.buffer.pixels, nullptr);
  EXPECT_TRUE(image.gaussianSpace.empty());
  EXPECT_TRUE(image.keypoints.empty());

  image.buffer.width = 2;
  image.buffer.height = 3;
  image.buffer.pixels = static_cast<unsigned char*>(std::malloc(6));
  image.clearImage();
  EXPECT_EQ(image.buffer.pixels, nullptr);
  EXPECT_EQ(image.buffer.width, 2);
  EXPECT_EQ(image.buffer.height, 3);
  // The first call left a null pointer, so the second must not free the old block again.
  image.clearImage();
  EXPECT_EQ(image.buffer.pixels, nullptr);
}

TEST(SIFTImage, DestroyingItLeavesItsKeypointsAlive) {
  keypoint* k = new keypoint(42);
  SIFTImage* image = new SIFTImage(0);
  image->keypoints.push_back(k);
  image->gaussianSpace.assign(1, std::vector<std::vector<int>>(1, std::vector<int>{1, 1, 0}));
  delete image;
  k->imageX = 3;  // still owned by the caller; a sanitizer build catches a freed one
  EXPECT_EQ(k->getID(), 42);
  delete k;
}

}  // namespace
