// Keypoints and searches between Python and the catalogue (see keypoints.h).

#include "keypoints.h"

#include <pybind11/numpy.h>

#include <string>

#include "errors.h"

namespace py = pybind11;

namespace tavorin_python {

namespace {

// Turns Python keypoints and distances into the catalogue's records, and shows a finished search
// to Python. Arrays are checked for kind and shape first and only then converted to this type,
// whose contiguous rows of doubles let the callers read them through a flat pointer. The results
// are copied out, so they do not depend on the Python arrays afterwards.
typedef py::array_t<double, py::array::c_style | py::array::forcecast> Doubles;

std::string typeName(py::handle h) { return std::string(py::str(py::type::handle_of(h).attr("__name__"))); }

// A 2-D array of reals with `columns` columns, as doubles.
Doubles realMatrix(py::handle h, py::ssize_t columns, const char* what) {
  py::array a = py::array::ensure(h);
  if (!a) failUsage(std::string(what) + " is an array, not " + typeName(h));
  // The kind is checked before the conversion because forcecast would also accept other types, for
  // example complex numbers, dropping their imaginary part.
  const char kind = a.dtype().kind();
  if (kind != 'u' && kind != 'i' && kind != 'f')
    failUsage(std::string(what) + " holds numbers, not " + std::string(py::str(a.dtype())));
  if (a.ndim() != 2 || a.shape(1) != columns)
    failUsage(std::string(what) + " is an N x " + std::to_string(columns) + " array");
  return Doubles::ensure(a);
}

}  // namespace

KeypointRecords keypointRecordsOf(py::handle keypoints) {
  py::object positions, descriptors;
  // Any object with both attributes will do, whatever its class. A pair must be a tuple; a list of
  // two arrays is refused.
  if (py::hasattr(keypoints, "positions") && py::hasattr(keypoints, "descriptors")) {
    positions = keypoints.attr("positions");
    descriptors = keypoints.attr("descriptors");
  } else if (py::isinstance<py::tuple>(keypoints) && py::len(keypoints) == 2) {
    positions = keypoints[py::int_(0)];
    descriptors = keypoints[py::int_(1)];
  } else {
    failUsage("keypoints are a Keypoints record (tavorin.extract) or a pair (positions, descriptors), not " +
              typeName(keypoints));
  }
  const Doubles p = realMatrix(positions, 4, "positions");
  const Doubles d = realMatrix(descriptors, 128, "descriptors");
  // Row i of both arrays describes the same keypoint, so the lengths must agree.
  if (p.shape(0) != d.shape(0))
    failUsage("positions and descriptors differ in length (" + std::to_string(p.shape(0)) + " and " +
              std::to_string(d.shape(0)) + ")");
  KeypointRecords records;
  const size_t n = static_cast<size_t>(p.shape(0));
  records.marks.resize(n);
  // Four numbers per row, one row after the other: keypoint 2 is read from pv[8] to pv[11].
  const double* pv = p.data();
  for (size_t i = 0; i < n; ++i)
    records.marks[i] = KeypointMark{pv[4 * i], pv[4 * i + 1], pv[4 * i + 2], pv[4 * i + 3]};
  records.descriptors.assign(d.data(), d.data() + n * 128);
  return records;
}

std::vector<double> distancesOf(py::handle distances, size_t n, const char* what) {
  // None gives an empty vector even when n is not 0, so callers can tell it from a full list.
  if (distances.is_none()) return std::vector<double>();
  py::array a = py::array::ensure(distances);
  // Integers are refused here, unlike in realMatrix().
  if (!a || a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != n || a.dtype().kind() != 'f')
    failUsage(std::string(what) + " is a 1-D float array of " + std::to_string(n) + " squared distances, or None");
  const Doubles v = Doubles::ensure(a);
  return std::vector<double>(v.data(), v.data() + n);
}

void bindSearch(py::module_& m) {
  py::class_<PySearch>(m, "_KeypointSearch")
      .def_property_readonly("nearest",
                             [](const PySearch& s) {
                               py::array_t<double> a(static_cast<py::ssize_t>(s.search->nearest.size()));
                               std::copy(s.search->nearest.begin(), s.search->nearest.end(), a.mutable_data());
                               // Each access copies the values into a new array, so writing to it
                               // could not reach the search; with the flag cleared, an assignment
                               // raises instead.
                               a.attr("flags").attr("writeable") = false;
                               return a;
                             })
      .def_property_readonly("stored", [](const PySearch& s) { return s.search->storedKeypoints; })
      .def("__len__", [](const PySearch& s) { return s.search->nearest.size(); });
}

}  // namespace tavorin_python
