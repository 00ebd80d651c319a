/*
 * Moves matrices between files and numpy arrays through the library's Dataset, picking float or
 * uint8_t by element type and doing the file work without the GIL.
 */
#include "MatrixFiles.h"

#include <algorithm>

#include "vorin/dataset/Dataset.h"

namespace vorin::python {

namespace pyb = pybind11;

namespace {

template <class T>
pyb::array read(const std::string& path) {
    Dataset<T> m;
    {
        // Only C++ objects are touched in this scope; the GIL is held again before the numpy array
        // is created.
        pyb::gil_scoped_release release;
        m.readFromFile(path);
    }
    const size_t rows = static_cast<size_t>(m.rows());
    // A file with no rows gives a 0 x 0 array.
    const size_t cols = rows == 0 ? 0 : static_cast<size_t>(m.cols());
    pyb::array_t<T> result({rows, cols});
    T* out = result.mutable_data();
    // Rows are packed end to end: with 3 columns, row 2 starts at element 6.
    for (size_t i = 0; i < rows; ++i) std::copy(m.vecs[i].begin(), m.vecs[i].end(), out + i * cols);
    return result;
}

template <class T>
void write(const std::string& path, const MatrixView& view, const std::string& format) {
    pyb::gil_scoped_release release;
    datasetView<T>(view)->writeToFile(path, format);
}

}  // namespace

pyb::array readMatrix(const std::string& path, ElementType type) {
    return type == ElementType::Float32 ? read<float>(path) : read<uint8_t>(path);
}

void writeMatrix(const std::string& path, const pyb::array& matrix, const std::string& format) {
    // Inspects the Python array, so it must run before write() releases the GIL.
    const MatrixView view = matrixView(matrix, "matrix");
    if (view.type == ElementType::Float32)
        write<float>(path, view, format);
    else
        write<uint8_t>(path, view, format);
}

}  // namespace vorin::python
