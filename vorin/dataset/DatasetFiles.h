// The file operations of Dataset: reading and writing its rows through the format chain of its
// element type, and reading a ground-truth match file. Included at the end of Dataset.h.
#pragma once

#include <algorithm>
#include <string>

#include "vorin/dataset/DatFormatHandler.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"

namespace vorin {

template <class T>
void Dataset<T>::addFormat(FormatHandler<T>* h) {
    // Linking a handler that is already in the chain would close a loop.
    for (FormatHandler<T>* p = handler; p != nullptr; p = p->nextHandler) {
        if (p == h) throw VORINException("Format handler \"" + h->name() + "\" is already added");
    }
    h->nextHandler = handler;
    handler = h;
}

template <class T>
void Dataset<T>::readMatches(const std::string& file) {
    FileInput in(file);
    readMatches(in);
    in.close();
}

template <class T>
void Dataset<T>::readMatches(InputStream& in) {
    const std::string& file = in.path();
    DatFormatHandler<int> text;
    MatrixGuard<int> read(text.read(in));
    Matrix<int> m = read.get();
    if (m.empty()) return;
    if (m[0].empty()) throw VORINException(file + " :: match file has no row number column");
    const int rows = static_cast<int>(m.size());
    MatrixGuard<int> table(allocate2D<int>(rows, static_cast<int>(m[0].size()) - 1));
    // Rows that no line names are marked as having no neighbours.
    for (std::span<int> row : table.get()) std::fill(row.begin(), row.end(), -1);
    for (std::span<int> line : m) {
        const int r = line[0];
        if (r < 0 || r >= rows) {
            throw VORINException(file + " :: row number " + std::to_string(r) + " is outside 0.." +
                                 std::to_string(rows - 1));
        }
        std::copy(line.begin() + 1, line.end(), table.get()[r].begin());
    }
    freeArray(match);
    match = table.release();
}

template <class T>
void Dataset<T>::readFromFile(const std::string& file) {
    if (handler == nullptr) throw VORINException("Format not recognized for file: " + file);
    Matrix<T> m = handler->read(file);
    freeArray(vecs);
    vecs = m;
}

template <class T>
void Dataset<T>::readFrom(InputStream& in) {
    if (handler == nullptr) throw VORINException("Format not recognized for file: " + in.path());
    Matrix<T> m = handler->read(in);
    freeArray(vecs);
    vecs = m;
}

template <class T>
void Dataset<T>::writeToFile(const std::string& file, const std::string& format) {
    if (handler == nullptr) throw VORINException("No such format: " + format);
    handler->write(file, vecs, format);
}

}  // namespace vorin
