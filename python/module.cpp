// The native module tavorin._tavorin: the catalogue, extraction alone, and
// the library's captured messages. The package tavorin (tavorin/__init__.py)
// is its public face; the records and exceptions it makes are defined there.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <shared_mutex>
#include <thread>

#include "bindings.h"
#include "capture.h"
#include "errors.h"
#include "images.h"
#include "keypoints.h"
#include "records.h"
#include "records/keypoint.h"
#include "service/KeypointExtractor.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavorin_python {

namespace {

}  // namespace

// Checks thread counts, extracts the keypoints of a single image and fills the Python module.
// extract() checks its arguments with the GIL held, releases it while the image is fetched and its
// keypoints are computed, and takes it again to raise failures or build the record. A count of 0
// stands for None, and extract() turns it into the number of cores.
int threadCount(py::handle threads) {
  if (threads.is_none()) return 0;
  const char* what = "threads is a count from 1 to 1024, or None for every core";
  if (!PyLong_Check(threads.ptr()) || PyBool_Check(threads.ptr())) failUsage(what);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
  if (overflow != 0 || n < 1 || n > 1024) failUsage(what);
  return static_cast<int>(n);
}

namespace {

// The keypoints of one image on `threads` threads (None: every core), with
// the service's settings: the sift command's records.
py::object extract(py::handle image, py::handle threads, const std::string& channels) {
  int n = threadCount(threads);
  // hardware_concurrency() may give 0 when the number is unknown; one thread is used then.
  if (n == 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  ImageInputs inputs(channelOrder(channels));
  inputs.add(image, "array");
  std::vector<keypoint*> keypoints;
  std::string label, error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    // The lock is awaited after the GIL is released and, being destroyed first, is given back
    // before the GIL is taken again. Thus no thread waits here for the lock with the GIL held.
    std::shared_lock<std::shared_mutex> beside(streamSwapLock());
    ImageSupply supply = inputs.supply();
    CatalogueImage decoded;
    if (!supply.fetch(0, decoded).failed()) {
      label = decoded.label;
      KeypointExtractor extractor;
      extractor.setThreads(n);
      extractor.setScaleSpaceKept(false);
      ok = extractor.extract(decoded.buffer, keypoints, nullptr, &error);
    }
  }
  // This comes before the test of ok, which is false after a failed fetch too; the kept failure
  // tells the caller more.
  inputs.throwFailure();
  if (!ok) fail(CatalogueErrorKind::extraction, "keypoint extraction failed on " + label + ": " + error);
  py::object record;
  try {
    record = keypointsRecord(keypoints);
  } catch (...) {
    // The keypoints are owned here and their values copied into the record, so they are deleted
    // whether or not making it succeeds.
    for (keypoint* k : keypoints) delete k;
    throw;
  }
  for (keypoint* k : keypoints) delete k;
  return record;
}

}  // namespace

}  // namespace tavorin_python

PYBIND11_MODULE(_tavorin, m) {
  using namespace tavorin_python;
  m.doc() = "The native part of the tavorin package (use the package: import tavorin).";
  installCapture();
  registerErrors(m);
  // The record classes are null until this call, and every record made later needs them.
  loadRecords();
  bindSearch(m);
  bindCatalogue(m);
  m.def("extract", &extract, "image"_a, "threads"_a = py::none(), py::kw_only(), "channels"_a = "rgb");
  m.def(
      "verbose", [](py::handle on) { return on.is_none() ? verbose() : setVerbose(on.cast<bool>()); },
      "on"_a = py::none());
  m.def("messages", [] {
    py::list out;
    for (const std::string& line : takeMessages()) out.append(text(line));
    return out;
  });
  m.attr("__version__") = TAVORIN_VERSION;
}
