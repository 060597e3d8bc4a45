/*
 * Frees a stored image's pixels on request, and copies a PGM image into a separately malloc'ed
 * buffer that outlives it.
 */
#include "image/SIFTImage.h"

#include <cstdlib>
#include <cstring>

SIFTImage::SIFTImage(int id) : id(id) {}

SIFTImage::~SIFTImage() {}

void SIFTImage::clearImage() {
  std::free(buffer.pixels);
  buffer.pixels = nullptr;
}

void convertPGMImgToImageBuffer(PGMImg& image, ImageBuffer& buffer) {
  // A negative side counts as 0; cast to size_t it would become a huge byte count.
  const int w = image.getWidth() > 0 ? image.getWidth() : 0;
  const int h = image.getHeight() > 0 ? image.getHeight() : 0;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  unsigned char* p = static_cast<unsigned char*>(std::malloc(n));
  // malloc(0) may return null, so null means failure only when n > 0.
  if (!p && n > 0) {
    buffer.width = buffer.height = 0;
    buffer.pixels = nullptr;
    return;
  }
  buffer.width = w;
  buffer.height = h;
  buffer.pixels = p;
  // An image holds either all width x height pixels or none (which read as 0).
  if (image.pixels)
    std::memcpy(p, image.pixels, n);
  else if (n > 0)
    std::memset(p, 0, n);
}
