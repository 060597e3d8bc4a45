// The recognition result record: its defined start and its printed form.

#include "service/SiftMatch.h"

#include <iostream>

// A record that nothing has filled is told by its two IDs of -1, since a scale of 1 and zero
// translations are also a valid pose; print shows the eight fields in this order.
SiftMatch::SiftMatch()
    : objectID(-1), modelID(-1), probOfMatch(0.0), error(0.0), scale(1.0), orientation(0.0),
      columnTranslation(0.0), rowTranslation(0.0) {}

void SiftMatch::print(const char* prefix) {
  // Streaming a null char pointer is undefined behaviour, so null becomes an empty prefix before
  // the first line.
  if (prefix == nullptr) prefix = "";
  std::cout << prefix << "objectID:          " << objectID << std::endl;
  std::cout << prefix << "modelID:           " << modelID << std::endl;
  std::cout << prefix << "probOfMatch:       " << probOfMatch << std::endl;
  std::cout << prefix << "error:             " << error << std::endl;
  std::cout << prefix << "scale:             " << scale << std::endl;
  std::cout << prefix << "orientation:       " << orientation << std::endl;
  std::cout << prefix << "columnTranslation: " << columnTranslation << std::endl;
  std::cout << prefix << "rowTranslation:    " << rowTranslation << std::endl;
}
