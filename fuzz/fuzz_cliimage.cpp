// The tavorin command's image decoding (plain and raw PGM, PNG, JPEG through
// stb_image, a JPEG's EXIF orientation) on arbitrary file content: either a
// consistent grey image or a refusal with a reason and an empty image; the
// picture decode of the same file agrees with the grey one on its size.
#include <algorithm>

#include "fuzz/fuzz_common.h"
#include "stb-config.h"
#include "tavorin-images.h"

#include <stb/stb_image.h>

namespace {

// Inputs whose header declares more than this are skipped: a small file can
// declare an image of 2^28 pixels, which the command accepts and takes
// seconds to decode (a minute under the sanitizers): cost in proportion to
// the request, not a fault, and it would starve the search.
const long long kBudgetPixels = 1LL << 22;

// The largest image a header in the input declares, roughly: PNG through
// stb's header reader, JPEG by every start-of-frame marker found (stb's JPEG
// header reader itself must not run before the command's own checks).
long long declaredPixels(const uint8_t* data, size_t size) {
  if (size >= 8 && data[0] == 0x89 && data[1] == 'P') {
    int w = 0, h = 0, channels = 0;
    if (size <= (1u << 30) && stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels))
      return static_cast<long long>(w) * h;
    return 0;
  }
  long long largest = 0;
  for (size_t i = 0; i + 8 < size; ++i) {
    const uint8_t m = data[i + 1];
    if (data[i] == 0xFF && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      const long long h = (data[i + 5] << 8) | data[i + 6], w = (data[i + 7] << 8) | data[i + 8];
      largest = std::max(largest, w * h);
    }
  }
  return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file(".img");
  if (declaredPixels(data, size) > kBudgetPixels) return 0;
  if (!file.write(data, size)) return 0;

  tavorin_tool::GreyImage img;
  std::string error;
  if (!tavorin_tool::readGreyImage(file.path(), img, error)) {
    fuzz::check(!error.empty(), "a refusal says why");
    fuzz::check(img.width == 0 && img.height == 0 && img.pixels.empty(),
                "a refused file leaves the image empty");
    return 0;
  }
  fuzz::check(img.width > 0 && img.height > 0, "a decoded image has a size");
  fuzz::check(img.pixels.size() == static_cast<size_t>(img.width) * img.height,
              "one byte per pixel");
  unsigned sum = 0;
  for (unsigned char p : img.pixels) sum += p;
  (void)sum;

  tavorin_tool::Picture picture;
  fuzz::check(tavorin_tool::readPicture(file.path(), picture, error),
              "a file that decodes to grey decodes to a picture");
  fuzz::check(picture.width == img.width && picture.height == img.height,
              "grey and picture decodes agree on the size (and so on the turn)");
  fuzz::check(picture.rgb.size() == img.pixels.size() * 3, "three bytes per pixel");
  return 0;
}
