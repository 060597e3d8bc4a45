#ifndef TAVORIN_FUZZ_FUZZ_CATALOGUE_H
#define TAVORIN_FUZZ_FUZZ_CATALOGUE_H

// What the fuzz targets over a catalogue start from: one learned object,
// kept as a text database that each input's fresh catalogue imports.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "catalogue/Catalogue.h"
#include "fuzz/fuzz_common.h"

namespace fuzz {

// A textured size x size image with keypoints to learn.
inline std::vector<unsigned char> texture(int size) {
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double v = 128 + 60 * std::sin(x * 0.37) * std::cos(y * 0.23) + 50 * std::sin((x + 2 * y) * 0.11);
      pixels[static_cast<size_t>(y) * size + x] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v)));
    }
  return pixels;
}

// The base catalogue (the texture learned as "thing") as a text database,
// made once: importing it for each input is much cheaper than learning
// (extraction) again.
inline const InputFile& baseCatalogue() {
  static InputFile file(".base");
  static bool made = false;
  if (!made) {
    CatalogueSettings one;
    one.extractionThreads = 1;  // a small image: threads would cost more than they save
    std::unique_ptr<Catalogue> c = Catalogue::inMemory(one);
    std::vector<unsigned char> pixels = texture(96);
    CatalogueImage image;
    image.label = "thing.pgm";
    image.buffer.width = image.buffer.height = 96;
    image.buffer.pixels = pixels.data();
    ChangeOptions options;
    options.names = {"thing"};
    check(c->learn(ImageSupply::of({image}), options).ok(), "the base object is learned");
    check(c->exportText(file.path()).ok(), "the base catalogue is exported");
    made = true;
  }
  return file;
}

}  // namespace fuzz

#endif
