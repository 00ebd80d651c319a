/*
 * Turns a numpy array into a raw pointer with an element type and two int counts, or throws an
 * ArgumentError that names the argument. The checks run in order from dimensions to element type,
 * layout and size, and later steps rely on earlier ones. Testing the values for NaN is a separate
 * step that needs just the finished view, so a caller can run it after releasing the GIL.
 */
#include "Arrays.h"

#include <climits>
#include <string>

#include "Errors.h"
#include "vorin/util/ArgumentChecks.h"

namespace vorin::python {

namespace pyb = pybind11;

const char* dtypeName(ElementType t) {
    return t == ElementType::Float32 ? "float32" : "uint8";
}

MatrixView matrixView(const pyb::array& a, const char* name, int minRows) {
    if (a.ndim() != 2)
        throw ArgumentError(std::string("The ") + name + " must be a 2-d array, got " +
                            std::to_string(a.ndim()) + " dimensions");
    // Compared by type number, not identity: an array that went through pickle (Dask, a
    // multiprocessing pool) carries an equal dtype object of its own.
    ElementType type;
    const int num = a.dtype().num();
    if (num == pyb::dtype::of<float>().num())
        type = ElementType::Float32;
    else if (num == pyb::dtype::of<uint8_t>().num())
        type = ElementType::UInt8;
    else
        throw ArgumentError(std::string("The ") + name +
                            " must hold float32 or uint8 values, got " +
                            std::string(pyb::str(a.dtype())));
    if (!(a.flags() & pyb::array::c_style))
        throw ArgumentError(std::string("The ") + name + " must be C-contiguous");
    // Must come before the casts to int below: 3,000,000,000 rows would otherwise turn into
    // -1,294,967,296.
    for (int axis = 0; axis < 2; ++axis)
        if (a.shape(axis) > INT_MAX)
            throw ArgumentError(std::string("The ") + name + " has " +
                                std::to_string(a.shape(axis)) + (axis == 0 ? " rows" : " columns") +
                                ", more than " + std::to_string(INT_MAX));
    const int rows = static_cast<int>(a.shape(0)), cols = static_cast<int>(a.shape(1));
    // A minRows of 0 lets an empty batch through, but zero columns are refused whatever minRows
    // is.
    asArgumentError([&] {
        requireAtLeast(rows, minRows, (std::string("number of rows of the ") + name).c_str());
        requireAtLeast(cols, 1, (std::string("number of columns of the ") + name).c_str());
    });
    // The view borrows the array's memory, so the array has to outlive it.
    return {type, a.data(), rows, cols};
}

MatrixView floatMatrixView(const pyb::array& a, const char* name, int minRows) {
    const MatrixView m = matrixView(a, name, minRows);
    if (m.type != ElementType::Float32)
        throw ArgumentError(std::string("The ") + name + " must hold float32 values, got uint8");
    return m;
}

void requireFiniteValues(const MatrixView& m, const char* name) {
    // Bytes cannot hold a NaN or an infinity.
    if (m.type != ElementType::Float32) return;
    asArgumentError(
        [&] { requireFinite(static_cast<const float*>(m.data), m.rows, m.cols, name); });
}

}  // namespace vorin::python
