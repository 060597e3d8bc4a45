// PGMImg::fromFile on arbitrary file content. A file either reads into a
// consistent image or leaves the image empty; nothing else is acceptable.
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "image/PGMImg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file(".pgm");
  if (!file.write(data, size)) return 0;

  PGMImg img;
  const bool ok = img.fromFile(file.path());
  fuzz::check(img.fileName == file.path(), "fileName is the path read");
  if (!ok) {
    fuzz::check(img.pixels == nullptr && img.width == 0 && img.height == 0,
                "a refused file leaves the image empty");
    return 0;
  }
  fuzz::check(img.pixels != nullptr && img.width > 0 && img.height > 0,
              "a read image holds pixels");
  fuzz::check(static_cast<long long>(img.width) * img.height <= PGMImg::maxPixels,
              "a read image stays within the size limit");
  fuzz::check(img.maxVal >= 0 && img.maxVal <= 255, "maxVal is 8-bit");
  // Touch every pixel so a short allocation shows under AddressSanitizer.
  unsigned sum = 0;
  const long long n = static_cast<long long>(img.width) * img.height;
  for (long long i = 0; i < n; ++i) sum += img.pixels[i];
  fuzz::check(img.getPixel(img.width - 1, img.height - 1) == img.pixels[n - 1], "last pixel");
  (void)sum;
  return 0;
}
