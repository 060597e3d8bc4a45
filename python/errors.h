#ifndef TAVORIN_PYTHON_ERRORS_H
#define TAVORIN_PYTHON_ERRORS_H

// Failures on their way to Python: the catalogue's error kinds, one
// exception class each (defined in tavorin/_errors.py, where their
// docstrings are), and a missing file, which is a FileNotFoundError too.
// The bindings throw PythonFailure; the translator registered by
// registerErrors raises the matching class with the library's message.

#include <string>

#include "catalogue/errors.h"

namespace pybind11 {
class module_;
}

namespace tavorin_python {

struct PythonFailure {
  CatalogueErrorKind kind;
  std::string message;
  std::string filename;  // the file concerned, when a file failed
  bool missingFile = false;
};

// Looks the classes up in tavorin._errors and registers the translator.
void registerErrors(pybind11::module_& module);

[[noreturn]] void fail(CatalogueErrorKind kind, const std::string& message);
[[noreturn]] void failUsage(const std::string& message);
// Throws when the catalogue's call failed.
void check(const CatalogueError& error);

}  // namespace tavorin_python

#endif
