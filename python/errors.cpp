// The translation of failures into Python exceptions (see errors.h).

#include "errors.h"

#include <pybind11/pybind11.h>

#include <cerrno>

namespace py = pybind11;

namespace tavorin_python {

namespace {

// One class per kind, and the missing-file class; new references held for
// the life of the process (the module is never unloaded).
PyObject* kindClasses[8] = {nullptr};
PyObject* missingFileClass = nullptr;

// The missing-file flag outranks the kind. A kind outside 0 to 7, or one whose class was not
// registered, falls back to the class for io. The reference returned is borrowed.
PyObject* classFor(const PythonFailure& f) {
  if (f.missingFile) return missingFileClass;
  const int k = static_cast<int>(f.kind);
  PyObject* c = k >= 0 && k < 8 ? kindClasses[k] : nullptr;
  return c ? c : kindClasses[static_cast<int>(CatalogueErrorKind::io)];
}

void raise(const PythonFailure& f) {
  PyObject* cls = classFor(f);
  // Bytes that are not UTF-8 are replaced, so that an odd message still reaches the program
  // instead of becoming a decoding error.
  PyObject* message = PyUnicode_DecodeUTF8(f.message.data(), static_cast<Py_ssize_t>(f.message.size()), "replace");
  PyObject* exc = message ? PyObject_CallOneArg(cls, message) : nullptr;
  Py_XDECREF(message);
  if (exc == nullptr) return;  // the call's own exception stands
  bool ok = true;
  if (!f.filename.empty()) {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(f.filename.data(), static_cast<Py_ssize_t>(f.filename.size()));
    ok = name && PyObject_SetAttrString(exc, "filename", name) == 0;
    Py_XDECREF(name);
    // errno is set by hand because the class was called with the message alone.
    if (ok && f.missingFile) {
      PyObject* number = PyLong_FromLong(ENOENT);
      ok = number && PyObject_SetAttrString(exc, "errno", number) == 0;
      Py_XDECREF(number);
    }
  }
  // If an attribute could not be set, the exception from that step is already pending and is left
  // in place.
  if (ok) PyErr_SetObject(cls, exc);
  Py_DECREF(exc);
}

}  // namespace

// Has to run before a PythonFailure is translated, since the class pointers are null until then.
void registerErrors(py::module_& module) {
  (void)module;
  py::module_ errors = py::module_::import("tavorin._errors");
  const struct {
    CatalogueErrorKind kind;
    const char* name;
  } table[] = {{CatalogueErrorKind::none, "Error"},
               {CatalogueErrorKind::usage, "UsageError"},
               {CatalogueErrorKind::notFound, "NotFoundError"},
               {CatalogueErrorKind::conflict, "ConflictError"},
               {CatalogueErrorKind::busy, "BusyError"},
               {CatalogueErrorKind::damaged, "DamagedError"},
               {CatalogueErrorKind::extraction, "ExtractionError"},
               {CatalogueErrorKind::io, "FileError"}};
  // release() gives up the reference without dropping it, so the class stays alive for the raw
  // pointer.
  for (const auto& e : table) kindClasses[static_cast<int>(e.kind)] = py::object(errors.attr(e.name)).release().ptr();
  missingFileClass = py::object(errors.attr("MissingFileError")).release().ptr();
  // Exceptions of other types leave the lambda again, and pybind11 offers them to its next
  // translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const PythonFailure& f) {
      raise(f);
    }
  });
}

void fail(CatalogueErrorKind kind, const std::string& message) { throw PythonFailure{kind, message, "", false}; }

void failUsage(const std::string& message) { fail(CatalogueErrorKind::usage, message); }

void check(const CatalogueError& error) {
  if (error.failed()) fail(error.kind, error.message);
}

}  // namespace tavorin_python
