// The library's matrix files (text "dat", binary header + data "bin") to and from numpy.
#pragma once

#include <pybind11/numpy.h>

#include <string>

#include "Arrays.h"

namespace vorin::python {

// The matrix in the file, as elements of `type` (values outside uint8 fail the read).
pybind11::array readMatrix(const std::string& path, ElementType type);

// Writes a float32 or uint8 matrix in the format named "dat" or "bin", replacing the file.
void writeMatrix(const std::string& path, const pybind11::array& matrix, const std::string& format);

}  // namespace vorin::python
