#ifndef TAVORIN_PYTHON_BINDINGS_H
#define TAVORIN_PYTHON_BINDINGS_H

// The parts of the native module tavorin._tavorin, each adding its names.

#include <pybind11/pybind11.h>

namespace tavorin_python {

// A `threads` argument: None gives 0 (every core), else a count from 1 to
// 1024; a usage failure for anything else.
int threadCount(pybind11::handle threads);

// tavorin.Catalogue (catalogue.cpp).
void bindCatalogue(pybind11::module_& m);

}  // namespace tavorin_python

#endif
