#ifndef TAVORIN_IMAGE_IMAGEBUFFER_H
#define TAVORIN_IMAGE_IMAGEBUFFER_H

class PGMImg;

// An 8-bit grey image as it crosses the library's interfaces: pixel (x, y) is
// pixels[x + y * width], rows from the top, 0 black, 255 white. The array is
// allocated with malloc and released with free by whoever allocated it;
// copying the record copies only the pointer. Default: 0 x 0, no pixels.
struct ImageBuffer {
  int width = 0;
  int height = 0;
  unsigned char* pixels = nullptr;
};

// Sets buffer to image's size and fills it with a newly malloc'ed copy of the
// image's pixels, row by row; the caller frees buffer.pixels. Whatever array
// the buffer held before is not released. An image without pixels gives a
// buffer of its size (0 x 0 after a failed read) with an empty allocation; if
// the allocation fails the buffer is 0 x 0 with null pixels.
void convertPGMImgToImageBuffer(PGMImg& image, ImageBuffer& buffer);

#endif
