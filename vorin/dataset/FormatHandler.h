// One matrix file format in a singly linked chain of formats per element type: reading tries the
// formats in chain order, writing picks one by name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vorin/util/Allocator.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// A matrix as the format handlers pass it around: one allocate2D block, rows after the table.
template <class T>
using Matrix = std::span<std::span<T>>;

// Releases a freshly made matrix unless it is handed on.
template <class T>
class MatrixGuard {
  public:
    explicit MatrixGuard(Matrix<T> m) : matrix_(m) {}
    ~MatrixGuard() { freeArray(matrix_); }
    MatrixGuard(const MatrixGuard&) = delete;
    MatrixGuard& operator=(const MatrixGuard&) = delete;
    Matrix<T> get() const { return matrix_; }
    Matrix<T> release() { return std::exchange(matrix_, {}); }

  private:
    Matrix<T> matrix_;
};

template <class T>
class FormatHandler {
  public:
    // The next format tried on reading; handlers live for the whole process, so it is not owned.
    FormatHandler<T>* nextHandler = nullptr;

    virtual ~FormatHandler() = default;

    virtual std::string name() const = 0;
    // The input's contents, or nothing when it is not in this format; the input is read from its
    // start whatever was read of it before. The caller owns the matrix and releases it with
    // freeArray.
    virtual std::optional<Matrix<T>> readValues(InputStream& in) = 0;

    // The same for the file at path.
    std::optional<Matrix<T>> readValues(const std::string& file) {
        FileInput in(file);
        std::optional<Matrix<T>> m = readValues(in);
        if (m) {
            MatrixGuard<T> guard(*m);
            in.close();
            guard.release();
        }
        return m;
    }
    // Writes the matrix in this format, replacing the file.
    virtual void writeValues(const std::string& file, Matrix<T> matrix) = 0;

    // The first matrix a handler from here on gives. Errors of a handler end the walk at once.
    Matrix<T> read(InputStream& in) {
        for (FormatHandler<T>* h = this; h != nullptr; h = h->nextHandler) {
            if (std::optional<Matrix<T>> m = h->readValues(in)) return *m;
        }
        throw VORINException("Format not recognized for file: " + in.path());
    }

    // The same for the file at path, which is opened once for all the handlers.
    Matrix<T> read(const std::string& file) {
        FileInput in(file);
        MatrixGuard<T> guard(read(in));
        in.close();
        return guard.release();
    }

    // Writes with the first handler from here on whose name is exactly the format name.
    void write(const std::string& file, Matrix<T> matrix, const std::string& format) {
        for (FormatHandler<T>* h = this; h != nullptr; h = h->nextHandler) {
            if (h->name() == format) {
                h->writeValues(file, matrix);
                return;
            }
        }
        throw VORINException("No such format: " + format);
    }
};

// Puts the text and then the binary handler at the front of the float and unsigned byte chains,
// so reading tries binary first. Later calls change nothing.
VORIN_EXPORT void registerFormats();

}  // namespace vorin
