// The tavorin command's image decoding (plain and raw PGM, PNG, JPEG through
// stb_image) on arbitrary file content: either a consistent grey image or a
// refusal with a reason and an empty image.
#include "fuzz/fuzz_common.h"
#include "tavorin-images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file(".img");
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
  return 0;
}
