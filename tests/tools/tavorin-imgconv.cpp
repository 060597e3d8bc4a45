// Test helper: rewrites an image file in another format with the same grey
// pixels, so that the command's decoding of each format can be compared.
//   tavorin-imgconv IN OUT FORMAT
// FORMAT: pgm (raw PGM), png (grey), png-rgb (three equal channels),
// jpeg (quality 100), pgm16 (raw PGM of maximum 65535, each value v as
// 257 v), pgm4 (plain PGM of maximum 15 holding v / 16) and pgm4-as-8 (raw
// PGM of maximum 255 holding the same 4-bit values scaled to 0..255, 17 v / 16),
// pgm-up2 (raw PGM twice as wide and high, each pixel repeated 2 x 2).
// IN is anything the command reads.

#include <cstdio>
#include <fstream>
#include <string>

#include "tavorin-images.h"

namespace {

bool writeRaw(const std::string& path, const std::string& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) error = "cannot write";
  return static_cast<bool>(out);
}

std::string header(const char* magic, const tavorin_tool::GreyImage& image, int maxVal) {
  return std::string(magic) + "\n# written by tavorin-imgconv\n" + std::to_string(image.width) +
         " " + std::to_string(image.height) + "\n" + std::to_string(maxVal) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tavorin-imgconv IN OUT pgm|png|png-rgb|jpeg\n");
    return 2;
  }
  std::string in = argv[1], out = argv[2], format = argv[3], error;
  tavorin_tool::GreyImage image;
  if (!tavorin_tool::readGreyImage(in, image, error)) {
    std::fprintf(stderr, "tavorin-imgconv: %s: %s\n", in.c_str(), error.c_str());
    return 2;
  }
  bool ok = false;
  if (format == "pgm")
    ok = tavorin_tool::writePgm(out, image, error);
  else if (format == "png")
    ok = tavorin_tool::writePng(out, image, 1, error);
  else if (format == "png-rgb")
    ok = tavorin_tool::writePng(out, image, 3, error);
  else if (format == "pgm16") {
    std::string bytes = header("P5", image, 65535);
    for (unsigned char v : image.pixels) {
      unsigned wide = v * 257u;
      bytes.push_back(static_cast<char>(wide >> 8));
      bytes.push_back(static_cast<char>(wide & 0xff));
    }
    ok = writeRaw(out, bytes, error);
  } else if (format == "pgm4") {
    std::string text = header("P2", image, 15);
    for (size_t i = 0; i < image.pixels.size(); ++i)
      text += std::to_string(image.pixels[i] >> 4) + ((i + 1) % 16 ? " " : "\n");
    ok = writeRaw(out, text + "\n", error);
  } else if (format == "pgm4-as-8") {
    for (unsigned char& v : image.pixels) v = static_cast<unsigned char>((v >> 4) * 17);
    ok = tavorin_tool::writePgm(out, image, error);
  } else if (format == "jpeg")
    ok = tavorin_tool::writeJpeg(out, image, 100, error);
  else if (format == "pgm-up2") {
    tavorin_tool::GreyImage big;
    big.width = 2 * image.width;
    big.height = 2 * image.height;
    big.pixels.resize(static_cast<size_t>(big.width) * big.height);
    for (int y = 0; y < big.height; ++y)
      for (int x = 0; x < big.width; ++x)
        big.pixels[static_cast<size_t>(y) * big.width + x] = image.pixels[static_cast<size_t>(y / 2) * image.width + x / 2];
    ok = tavorin_tool::writePgm(out, big, error);
  }
  else
    error = "unknown format " + format;
  if (!ok) {
    std::fprintf(stderr, "tavorin-imgconv: %s: %s\n", out.c_str(), error.c_str());
    return 2;
  }
  return 0;
}
