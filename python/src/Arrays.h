// The numpy arrays the module accepts, checked before the library sees them. The Python layer
// converts what it can (dtype, layout); these checks are what the library itself relies on, so
// that a caller of the compiled module alone cannot crash it either.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vorin/dataset/Dataset.h"

namespace vorin::python {

enum class ElementType { Float32, UInt8 };

const char* dtypeName(ElementType t);

// A C-contiguous two-dimensional array of float32 or uint8 with at least minRows rows and one
// column, each count within int range. `name` says which argument it is in error messages.
struct MatrixView {
    ElementType type;
    const void* data;
    int rows;
    int cols;
};
MatrixView matrixView(const pybind11::array& a, const char* name, int minRows = 1);

// The same for float32 only (queries).
MatrixView floatMatrixView(const pybind11::array& a, const char* name, int minRows = 1);

// ArgumentError with the library's own text when a float matrix holds a NaN or an infinity.
void requireFiniteValues(const MatrixView& m, const char* name);

// The library's view of a checked matrix of T; nothing is copied.
template <class T>
std::unique_ptr<Dataset<T>> datasetView(const MatrixView& m) {
    // The library never writes through a dataset view, so read-only arrays are fine.
    return std::make_unique<Dataset<T>>(static_cast<T*>(const_cast<void*>(m.data)), m.rows, m.cols);
}

}  // namespace vorin::python
