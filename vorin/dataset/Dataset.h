// A matrix of feature vectors held as a table of row views, with an optional ground-truth table.
// Owned matrices are one block (table then elements); a wrapped caller buffer is never copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorin/util/Allocator.h"
#include "vorin/util/Random.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

template <class T>
class FormatHandler;
class InputStream;

template <class T>
class Dataset {
  public:
    std::span<std::span<T>> vecs;     // the rows; the table's block is owned by this dataset
    std::span<std::span<int>> match;  // ground-truth neighbour ids per row; empty unless filled

    Dataset() = default;

    // An owned block of rows x cols elements, not initialised. With cols == -1 only the table is
    // made and its views are empty until the caller sets them.
    Dataset(int rows, int cols) : vecs(allocate2D<T>(rows, cols)) {}

    // Views a caller's row-major buffer, which must outlive the dataset; only the table is owned.
    Dataset(T* data, int rows, int cols) {
        if (rows < 0 || cols < 0) {
            throw VORINException("Dataset: invalid matrix size " + std::to_string(rows) + " x " +
                                 std::to_string(cols));
        }
        const long long elements = static_cast<long long>(rows) * cols;
        if (static_cast<unsigned long long>(elements) >
            static_cast<unsigned long long>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T)) {
            throw VORINException("Dataset: a matrix of " + std::to_string(rows) + " x " +
                                 std::to_string(cols) + " elements is too large");
        }
        if (data == nullptr && elements > 0) {
            throw VORINException("Dataset: no buffer for a matrix of " + std::to_string(rows) +
                                 " x " + std::to_string(cols) + " elements");
        }
        vecs = allocate2D<T>(rows, -1);
        for (int i = 0; i < rows; ++i) {
            vecs[i] = std::span<T>(data + static_cast<size_t>(i) * cols, static_cast<size_t>(cols));
        }
    }

    // Adopts a table made by allocate2D, block included.
    explicit Dataset(std::span<std::span<T>> table) : vecs(table) {}

    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    Dataset(Dataset&& other) noexcept
        : vecs(std::exchange(other.vecs, {})), match(std::exchange(other.match, {})) {}

    Dataset& operator=(Dataset&& other) noexcept {
        if (this != &other) {
            release();
            vecs = std::exchange(other.vecs, {});
            match = std::exchange(other.match, {});
        }
        return *this;
    }

    virtual ~Dataset() { release(); }

    virtual int rows() const { return static_cast<int>(vecs.size()); }

    // Length of row 0, or -1 when there are no rows.
    virtual int cols() const { return vecs.empty() ? -1 : static_cast<int>(vecs[0].size()); }

    // Fills match from a text match file: each line is a row number, then that row's neighbours.
    virtual void readMatches(const std::string& file);
    void readMatches(InputStream& in);
    // Replaces the rows by the matrix the format chain reads; on error the rows stay.
    virtual void readFromFile(const std::string& file);
    void readFrom(InputStream& in);
    // Writes the rows with the chain's handler named format.
    virtual void writeToFile(const std::string& file, const std::string& format);

    // n distinct random rows, copied into a new owned dataset. With remove, those rows leave this
    // dataset: each is exchanged with the last row still in it, and the table is shortened. Their
    // storage stays in this dataset's block.
    virtual Dataset<T> sample(int n, bool remove) {
        const int total = rows();
        if (n < 0 || n > total) {
            throw VORINException("Dataset: cannot sample " + std::to_string(n) + " rows of " +
                                 std::to_string(total));
        }
        requireEqualRows();
        const int width = cols();
        DistinctRandom picks(total);
        Dataset<T> result(n, width);

        // Where each row of the starting order sits now, and which starting row each position
        // holds; only needed when rows are exchanged.
        std::vector<int> position;
        std::vector<int> original;
        if (remove) {
            position.resize(static_cast<size_t>(total));
            std::iota(position.begin(), position.end(), 0);
            original = position;
        }

        for (int i = 0; i < n; ++i) {
            const int p = picks.nextRandom();
            const int at = remove ? position[p] : p;
            std::copy(vecs[at].begin(), vecs[at].end(), result.vecs[i].begin());
            if (remove) {
                const int last = total - 1 - i;
                std::swap(vecs[at], vecs[last]);
                const int moved = original[last];
                original[at] = moved;
                position[moved] = at;
                original[last] = p;
                position[p] = last;
            }
        }
        if (remove) vecs = vecs.first(static_cast<size_t>(total - n));
        return result;
    }

    // Makes this dataset an owned deep copy of other's rows; whatever it held before is released.
    void init(const Dataset<T>& other) {
        other.requireEqualRows();
        auto table = allocate2D<T>(other.rows(), other.cols());
        for (int i = 0; i < other.rows(); ++i) {
            std::copy(other.vecs[i].begin(), other.vecs[i].end(), table[i].begin());
        }
        release();
        vecs = table;
    }

    // Head of this element type's format chain; the handler added last is tried first. One
    // per copy of the library: defined with the handlers, for the element types they read.
    static FormatHandler<T>* handler;
    static void addFormat(FormatHandler<T>* h);

  private:
    // Copies go into rows of cols() elements, so a table whose views were set to other lengths
    // is refused before anything changes.
    void requireEqualRows() const {
        const int width = cols();
        for (int i = 1; i < rows(); ++i) {
            if (static_cast<int>(vecs[i].size()) != width) {
                throw VORINException("Dataset: row " + std::to_string(i) + " has " +
                                     std::to_string(vecs[i].size()) + " elements, row 0 has " +
                                     std::to_string(width));
            }
        }
    }

    void release() noexcept {
        freeArray(match);
        freeArray(vecs);
        match = {};
        vecs = {};
    }
};

template <>
VORIN_EXPORT FormatHandler<float>* Dataset<float>::handler;
template <>
VORIN_EXPORT FormatHandler<uint8_t>* Dataset<uint8_t>::handler;
template <>
VORIN_EXPORT FormatHandler<int>* Dataset<int>::handler;

}  // namespace vorin

// Defines the file operations declared above.
#include "vorin/dataset/DatasetFiles.h"
