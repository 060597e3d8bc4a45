#ifndef TAVORIN_PYTHON_RECORDS_H
#define TAVORIN_PYTHON_RECORDS_H

// The catalogue's results as the Python records of tavorin._records (frozen
// dataclasses; arrays read-only). Made with the GIL held.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "catalogue/types.h"

class keypoint;

namespace tavorin_python {

// Text between the library (bytes, UTF-8 as a rule) and Python: bytes that
// are not UTF-8 come out as lone surrogates and go back as the same bytes
// (surrogateescape), so that every stored name survives the round trip.
pybind11::str text(const std::string& bytes);
// The bytes of a str; a usage failure naming `what` for anything else.
std::string bytesOf(pybind11::handle s, const char* what);

// Looks the record classes up in tavorin._records (once, at import).
void loadRecords();

pybind11::object objectRecord(const ObjectSummary& o);
pybind11::object viewRecord(const AddedView& v);
pybind11::object modelRecord(const AddedModel& m);
pybind11::object forgottenViewRecord(const ForgottenView& v);
pybind11::object answerRecord(const FoundAnswer& a, bool withSupport);
pybind11::object copiedRecord(const CopiedObjects& c);
// Positions and descriptors of the keypoints, in their order.
pybind11::object keypointsRecord(const std::vector<keypoint*>& keypoints);

}  // namespace tavorin_python

#endif
