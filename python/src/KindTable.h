// The library's table of index kinds and settings, handed to the Python package as plain data.
#pragma once

#include <pybind11/pybind11.h>

namespace vorin::python {

// Adds kind_table() to the module.
void registerKindTable(pybind11::module_& m);

}  // namespace vorin::python
