// The extraction driver's keypoints-file reader ("--keypoints=FILE") on
// arbitrary file content, over a small textured image. Either the run fails
// with its message (null) or every line that ends with a line end became one
// record of 134 values, with its descriptor as bytes.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "fuzz/fuzz_common.h"

namespace {

// A 16 x 16 raw PGM with enough texture for a scale space worth sampling.
std::string textureImage() {
  std::string pgm = "P5\n16 16\n255\n";
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      pgm.push_back(static_cast<char>((x * 7 + y * 13 + (x * y) % 23 * 11 + ((x / 4 + y / 4) % 2) * 90) % 256));
  return pgm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile keypoints(".frames");
  static fuzz::InputFile image(".pgm");
  static fuzz::InputFile output(".key");
  static bool ready = false;
  if (!ready) {
    const std::string pgm = textureImage();
    fuzz::check(image.write(reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size()), "write the image");
    ready = true;
  }
  if (!keypoints.write(data, size)) return 0;

  std::string kpArg = "--keypoints=" + keypoints.path();
  std::string outArg = "--output=" + output.path();
  std::string prog = "sift", order = "--stable-order", imageArg = image.path();
  // The first byte chooses the order option, so both orders get exercised.
  const bool stable = size > 0 && (data[0] & 1);
  std::vector<char*> argv = {&prog[0], &kpArg[0], &outArg[0]};
  if (stable) argv.push_back(&order[0]);
  argv.push_back(&imageArg[0]);

  int count = -1;
  std::vector<double> records;
  SiftEngine::Sift* engine = siftdriver(static_cast<int>(argv.size()), argv.data(), &count, &records);
  if (!engine) return 0;
  delete engine;

  const long lines = std::count(data, data + size, '\n');
  fuzz::check(count == lines, "one record per complete line");
  fuzz::check(records.size() == static_cast<size_t>(134) * count, "134 values per record");
  for (long r = 0; r < count; ++r)
    for (int j = 6; j < 134; ++j) {
      const double b = records[r * 134 + j];
      fuzz::check(b >= 0 && b <= 255 && b == static_cast<int>(b), "descriptor values are bytes");
    }
  return 0;
}
