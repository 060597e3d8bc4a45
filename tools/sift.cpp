// The sift command: runs the extraction driver on the user's own image files
// (PGM, with any number of header comments, PNG or JPEG, read as 8-bit grey)
// and writes a keypoint file for each. Exit status 0 on success and after
// --help, 1 when an option, an image or an output file failed.
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "tavorin-images.h"

namespace {

void printUsage(const char* program) {
  std::ostream& o = std::cout;
  o << "Usage: " << program << " [OPTIONS] IMAGE [IMAGE2 ...]" << std::endl
    << std::endl
    << "Extracts SIFT keypoints of each image (PGM, PNG or JPEG, read as 8-bit grey) and" << std::endl
    << "writes them to IMAGE.key (a trailing .pgm replaced), one line per keypoint:" << std::endl
    << "x y sigma orientation, then the 128 descriptor values." << std::endl
    << std::endl
    << "Options:" << std::endl
    << "  -v, --verbose             report progress on standard output" << std::endl
    << "  -h, --help                print this text" << std::endl
    << "  -o, --output=NAME         write the keypoints of the (single) image to NAME" << std::endl
    << "  -p, --prefix=PREFIX       write to PREFIX followed by the image's base name" << std::endl
    << "  -b, --binary              descriptors to a separate binary file (.desc)" << std::endl
    << "  -k, --keypoints=FILE      describe the frames in FILE (x y sigma orientation" << std::endl
    << "                            per line) instead of detecting keypoints" << std::endl
    << "      --save-gss            write every level of the scale space as a PGM file" << std::endl
    << "  -O, --octaves=O           number of octaves (default: from the image size)" << std::endl
    << "  -S, --levels=S            levels per octave (default 3)" << std::endl
    << "  -f, --first-octave=MINO   index of the first octave (default -1)" << std::endl
    << "  -t, --threshold=THR       keypoint strength threshold (default 0.00666667)" << std::endl
    << "  -e, --edge-threshold=THR  on-edge threshold (default 10)" << std::endl
    << "      --magnif=MAG          descriptor bin size in keypoint scales (default 1.5)" << std::endl
    << "      --no-descriptors      do not compute descriptors" << std::endl
    << "      --no-orientations     give every keypoint the orientation 0" << std::endl
    << "      --stable-order        keep the order of the keypoints read with --keypoints" << std::endl
    << "      --unnormalized        do not normalise descriptors" << std::endl
    << "      --floating-point      write descriptors as floating-point values" << std::endl
    << "      --exact               the exact path: the same keypoints on every processor," << std::endl
    << "                            more slowly (the default stays within a tested tolerance)" << std::endl
    << std::endl
    << "Examples:" << std::endl
    << "  " << program << " image.pgm" << std::endl
    << "  " << program << " photo.jpg --output=photo.key" << std::endl
    << "  " << program << " image.pgm --keypoints=frames.key" << std::endl
    << "  " << program << " *.png --prefix=/tmp/ --binary" << std::endl;
}

// The image as the driver's own PGM reader gives a raw 8-bit file: each byte
// divided by 255 in single precision.
bool loadImage(const std::string& name, std::vector<float>& samples, int& width, int& height, std::string& why) {
  if (!std::ifstream(name.c_str(), std::ios::binary)) {
    why = "Could not open '" + name + "'.";
    return false;
  }
  tavorin_tool::GreyImage grey;
  std::string error;
  if (!tavorin_tool::readGreyImage(name, grey, error)) {
    why = "Could not read the image: " + error;
    return false;
  }
  width = grey.width;
  height = grey.height;
  samples.resize(grey.pixels.size());
  for (size_t i = 0; i < grey.pixels.size(); ++i) samples[i] = static_cast<float>(grey.pixels[i]) / 255.0f;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SiftDriverSettings settings;
  settings.loadImage = loadImage;
  settings.printUsage = printUsage;
  settings.keypointFileRequired = true;
  // The records are in the key files; none is kept in memory.
  settings.takeRecord = [](const double*, size_t) {};
  int count = 0;
  std::vector<double> records;
  SiftEngine::Sift* sift = siftdriver(argc, argv, &count, &records, nullptr, settings, nullptr);
  if (sift) {
    delete sift;
    return 0;
  }
  return siftdriverShowedHelp() ? 0 : 1;
}
