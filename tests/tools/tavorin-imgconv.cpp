// Test helper: rewrites an image file in another format with the same grey
// pixels, so that the command's decoding of each format can be compared.
//   tavorin-imgconv IN OUT FORMAT
// FORMAT: pgm (raw PGM), png (grey), png-rgb (three equal channels),
// jpeg (quality 100). IN is anything the command reads.

#include <cstdio>
#include <string>

#include "tavorin-images.h"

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
  else if (format == "jpeg")
    ok = tavorin_tool::writeJpeg(out, image, 100, error);
  else
    error = "unknown format " + format;
  if (!ok) {
    std::fprintf(stderr, "tavorin-imgconv: %s: %s\n", out.c_str(), error.c_str());
    return 2;
  }
  return 0;
}
