// The catalogue's results as Python records (see records.h).

#include "records.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "errors.h"
#include "records/keypoint.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavorin_python {

namespace {

// New references held for the life of the process.
struct Classes {
  // These are raw pointers because they have no destructor: nothing tries to drop a reference at
  // process exit, when the interpreter may already be gone.
  PyObject* model = nullptr;
  PyObject* object = nullptr;
  PyObject* pose = nullptr;
  PyObject* viewResult = nullptr;
  PyObject* modelResult = nullptr;
  PyObject* forgottenView = nullptr;
  PyObject* answer = nullptr;
  PyObject* keypoints = nullptr;
  PyObject* copied = nullptr;
} classes;

// Borrows the class without touching its reference count, in a form that can be called with
// keyword arguments to make a record.
py::handle cls(PyObject* c) { return py::handle(c); }

template <typename T>
py::array readOnly(py::array_t<T> a) {
  // The parameter is another reference to the caller's numpy array, not a copy of its data, so the
  // flag is cleared for both. Fill the array before this call: pybind11 refuses mutable access
  // afterwards.
  a.attr("flags").attr("writeable") = false;
  return std::move(a);
}

py::object size(int width, int height) {
  // One missing side is enough for None: 640 by 0 does not become (640, 0).
  if (width < 1 || height < 1) return py::none();
  return py::make_tuple(width, height);
}

py::object pose(const Pose& p) {
  // The translation goes out as a pair, column first and row second.
  return cls(classes.pose)("scale"_a = p.scale, "orientation"_a = p.orientation,
                           "translation"_a = py::make_tuple(p.columnTranslation, p.rowTranslation));
}

py::object marks(const std::vector<KeypointMark>& marks) {
  py::array_t<double> a({static_cast<py::ssize_t>(marks.size()), py::ssize_t(4)});
  // This accessor does not check indices; the loop stays within the rows and four columns
  // allocated above. An empty list gives a 0 x 4 array.
  auto m = a.mutable_unchecked<2>();
  for (size_t i = 0; i < marks.size(); ++i) {
    const py::ssize_t r = static_cast<py::ssize_t>(i);
    m(r, 0) = marks[i].x;
    m(r, 1) = marks[i].y;
    m(r, 2) = marks[i].scale;
    m(r, 3) = marks[i].orientation;
  }
  return readOnly(a);
}

}  // namespace

py::str text(const std::string& bytes) {
  // The length is passed, so a NUL inside the text does not end it. A stray byte 0xff becomes
  // U+DCFF, which bytesOf() turns back into 0xff.
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string bytesOf(py::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr()))
    failUsage(std::string(what) + " is a str, not " + std::string(py::str(py::type::handle_of(s).attr("__name__"))));
  // Only the surrogates U+DC80 to U+DCFF stand for bytes. Any other lone surrogate, such as
  // U+D800, cannot be encoded and raises UnicodeEncodeError.
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (b == nullptr) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  // The encoded object is a new reference held by a raw pointer, so it is dropped by hand once its
  // bytes are copied.
  Py_DECREF(b);
  return out;
}

void loadRecords() {
  py::module_ r = py::module_::import("tavorin._records");
  // release() hands over the reference without dropping it, and that count keeps the class alive.
  // A name missing from tavorin._records raises here, which makes the import of the module fail.
  classes.model = py::object(r.attr("Model")).release().ptr();
  classes.object = py::object(r.attr("Object")).release().ptr();
  classes.pose = py::object(r.attr("Pose")).release().ptr();
  classes.viewResult = py::object(r.attr("ViewResult")).release().ptr();
  classes.modelResult = py::object(r.attr("ModelResult")).release().ptr();
  classes.forgottenView = py::object(r.attr("ForgottenView")).release().ptr();
  classes.answer = py::object(r.attr("Answer")).release().ptr();
  classes.keypoints = py::object(r.attr("Keypoints")).release().ptr();
  classes.copied = py::object(r.attr("CopiedObjects")).release().ptr();
}

py::object objectRecord(const ObjectSummary& o) {
  // The tuple is made at its final size and filled by index, so the models keep the order of the
  // summary.
  py::tuple models(o.models.size());
  for (size_t i = 0; i < o.models.size(); ++i) {
    const ModelSummary& m = o.models[i];
    models[i] = cls(classes.model)("id"_a = m.modelID, "name"_a = text(m.name), "images"_a = m.images,
                                   "keypoints"_a = m.keypoints, "keygroups"_a = m.keygroups,
                                   "image_size"_a = size(m.frameWidth, m.frameHeight));
  }
  return cls(classes.object)("id"_a = o.objectID, "name"_a = text(o.name), "images"_a = o.images,
                             "keypoints"_a = o.keypoints, "models"_a = models);
}

py::object viewRecord(const AddedView& v) {
  py::object none = py::none();
  // Error, probability and pose are given only for a merged view and are None otherwise, so that a
  // number without meaning is not taken for a result. The casts to py::object give both branches
  // of each choice one type.
  return cls(classes.viewResult)("object_id"_a = v.objectID, "model_id"_a = v.modelID,
                                 "model_name"_a = text(v.modelName), "merged"_a = v.merged,
                                 "keypoints"_a = v.keypoints, "image"_a = text(v.image),
                                 "error"_a = v.merged ? py::object(py::float_(v.error)) : none,
                                 "probability"_a = v.merged ? py::object(py::float_(v.probability)) : none,
                                 "pose"_a = v.merged ? pose(v.pose) : none);
}

py::object modelRecord(const AddedModel& m) {
  return cls(classes.modelResult)("object_id"_a = m.objectID, "model_id"_a = m.modelID,
                                  "model_name"_a = text(m.modelName), "keypoints"_a = m.keypoints, "image"_a = text(m.image));
}

py::object forgottenViewRecord(const ForgottenView& v) {
  py::object none = py::none();
  // As in viewRecord(), error and pose are None unless the view was merged.
  return cls(classes.forgottenView)("object_id"_a = v.objectID, "model_id"_a = v.modelID, "image"_a = text(v.image),
                                    "keypoints"_a = v.keypoints, "merged"_a = v.merged,
                                    "error"_a = v.merged ? py::object(py::float_(v.error)) : none,
                                    "pose"_a = v.merged ? pose(v.pose) : none);
}

py::object answerRecord(const FoundAnswer& a, bool withSupport) {
  py::array_t<double> h({py::ssize_t(3), py::ssize_t(3)});
  // Nine numbers are copied row by row into the new array, so homography[5] lands at row 1, column
  // 2.
  std::copy(a.homography, a.homography + 9, h.mutable_data());
  py::array_t<double> corners({py::ssize_t(4), py::ssize_t(2)});
  // Eight numbers make four pairs: corner 2 comes from corners[4] and corners[5].
  std::copy(a.corners, a.corners + 8, corners.mutable_data());
  // The homography array is filled whichever outline is named. Without withSupport the support
  // points are None, which differs from the empty 0 x 4 array that marks() gives when they were
  // asked for but there are none.
  return cls(classes.answer)(
      "object_id"_a = a.objectID, "object_name"_a = text(a.objectName), "model_id"_a = a.modelID,
      "model_name"_a = text(a.modelName), "probability"_a = a.probability, "score"_a = a.score, "error"_a = a.error,
      "scale"_a = a.pose.scale, "orientation"_a = a.pose.orientation,
      "translation"_a = py::make_tuple(a.pose.columnTranslation, a.pose.rowTranslation), "inliers"_a = a.inliers,
      "support"_a = a.support, "outline"_a = a.homographyOutline ? "homography" : "similarity",
      "homography"_a = readOnly(h), "corners"_a = readOnly(corners),
      "model_box"_a = py::make_tuple(a.modelBox[0], a.modelBox[1], a.modelBox[2], a.modelBox[3]),
      "image_size"_a = size(a.imageWidth, a.imageHeight), "merged"_a = a.merged,
      "support_points"_a = withSupport ? marks(a.supportMarks) : py::object(py::none()));
}

py::object copiedRecord(const CopiedObjects& c) {
  // A path is decoded with the file system's encoding, the reverse of what pathOf() does, and not
  // with text(), which assumes UTF-8. The call returns a new reference, or null with a Python
  // exception set.
  py::object path = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(c.file.data(), static_cast<Py_ssize_t>(c.file.size())));
  if (!path) throw py::error_already_set();
  return cls(classes.copied)("path"_a = path, "objects"_a = c.objects, "models"_a = c.models,
                             "keypoints"_a = c.keypoints, "outside_links"_a = c.outsideLinks);
}

py::object keypointsRecord(const std::vector<keypoint*>& keypoints) {
  const py::ssize_t n = static_cast<py::ssize_t>(keypoints.size());
  py::array_t<float> positions({n, py::ssize_t(4)});
  py::array_t<uint8_t> descriptors({n, py::ssize_t(128)});
  // Both arrays are new and contiguous, so one pointer each can run through all the rows. Every
  // keypoint must advance them by exactly 4 and 128 places, or the later rows would shift.
  float* p = positions.mutable_data();
  uint8_t* d = descriptors.mutable_data();
  for (const keypoint* k : keypoints) {
    // The records' values are single precision; the descriptor's are 0..255.
    *p++ = static_cast<float>(k->imageX);
    *p++ = static_cast<float>(k->imageY);
    *p++ = static_cast<float>(k->imageScale);
    *p++ = static_cast<float>(k->imageOrientation);
    // Values are clamped before the cast, because converting a double outside the range of uint8_t
    // is undefined. Fractions are cut off: 12.9 gives 12, 300 gives 255, and -3 gives 0. NaN also
    // gives 0, thanks to the order of the arguments of max. A descriptor shorter than 128 is
    // filled up with zeros, and values past 128 are ignored.
    for (size_t i = 0; i < 128; ++i)
      *d++ = static_cast<uint8_t>(i < k->desc.size() ? std::min(255.0, std::max(0.0, k->desc[i])) : 0.0);
  }
  // The arrays are locked only now, after the last write through the pointers.
  return cls(classes.keypoints)("positions"_a = readOnly(positions), "descriptors"_a = readOnly(descriptors));
}

}  // namespace tavorin_python
