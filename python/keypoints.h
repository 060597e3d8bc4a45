#ifndef TAVORIN_PYTHON_KEYPOINTS_H
#define TAVORIN_PYTHON_KEYPOINTS_H

// Keypoints handed in from Python for recognition without an image, and
// the two-round recognition of a catalogue split into shards: numpy arrays
// to the catalogue's records and back, and the search a shard keeps between
// its two rounds (tavorin._tavorin._KeypointSearch). Made with the GIL held.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "catalogue/Catalogue.h"

namespace tavorin_python {

// A Keypoints record of tavorin.extract, or a pair (positions, descriptors):
// N x 4 numbers (x, y, sigma, orientation) and N x 128 numbers (uint8 as
// extract gives them, or any real type). A usage failure otherwise.
KeypointRecords keypointRecordsOf(pybind11::handle keypoints);

// A 1-D array of n squared distances (float64; +inf for none), or None for
// none at all (an empty list). A usage failure otherwise.
std::vector<double> distancesOf(pybind11::handle distances, size_t n, const char* what);

// A search as Python holds it, with the catalogue it was made on.
struct PySearch {
  std::shared_ptr<Catalogue> catalogue;
  std::shared_ptr<KeypointSearch> search;
};

// tavorin._tavorin._KeypointSearch: `nearest` (read-only float64 array),
// `stored` (int), len().
void bindSearch(pybind11::module_& m);

}  // namespace tavorin_python

#endif
