// The binary matrix format "bin": a four-line text header (tag, data file path, column count,
// element type) and a raw data file holding the elements as they lie in memory.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/ReplaceFile.h"
#include "vorin/util/Format.h"
#include "vorin/util/Logger.h"
#include "vorin/util/TokenConvert.h"

namespace vorin {

template <class T>
class BinaryFormatHandler : public FormatHandler<T> {
  public:
    // Rows are read in batches of about this many bytes rather than one read call per row.
    static constexpr size_t READ_CHUNK = 1 << 20;

    using FormatHandler<T>::readValues;

    std::string name() const override { return "bin"; }

    // The header comes from the input; the data file it names is always read from disk.
    std::optional<Matrix<T>> readValues(InputStream& in) override {
        const std::string& file = in.path();
        std::string dataPath;
        int cols = 0;
        std::string type;
        in.rewind();
        {
            TokenIterator tokens(in, " \t\n");
            ScanReader header(tokens);
            if (header.nextView() == "BINARY") header.get(dataPath).get(cols).get(type);
        }
        if (dataPath.empty()) return std::nullopt;
        if (type != "float" && type != "ubyte") {
            logger().error("Element type not supported for binary format.");
            return std::nullopt;
        }
        if (cols <= 0) {
            throw VORINException(file + " :: column count " + std::to_string(cols) +
                                 " is not positive");
        }
        if (type == "float") return readBinaryFile<float>(dataPath, cols);
        return readBinaryFile<uint8_t>(dataPath, cols);
    }

    // The data file as elements of S, converted to T. The row count follows from the file size;
    // bytes after the last whole row are ignored.
    template <class S>
    Matrix<T> readBinaryFile(const std::string& dataPath, int cols) {
        if (sizeof(S) != sizeof(T)) {
            logger().warn("Data elements size not equal to used type size. Performing conversion.");
        }
        if (cols <= 0) {
            throw VORINException(dataPath + " :: column count " + std::to_string(cols) +
                                 " is not positive");
        }
        struct stat st;
        if (::stat(dataPath.c_str(), &st) != 0) throwIOError(dataPath);
        // The path comes from the header and may name anything: a directory or device has no
        // rows, and opening a FIFO would wait for a writer forever.
        requireRegular(dataPath, st);
        const uint64_t rowBytes = static_cast<uint64_t>(cols) * sizeof(S);
        const uint64_t rows = static_cast<uint64_t>(st.st_size) / rowBytes;
        uint64_t elementBytes = 0;
        if (rows > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
            __builtin_mul_overflow(rows * static_cast<uint64_t>(cols), sizeof(T), &elementBytes)) {
            throw VORINException(dataPath + " :: " + std::to_string(rows) + " rows of " +
                                 std::to_string(cols) + " values are too many");
        }
        try {
            logger().info("Reading {} features from file {}: ", static_cast<int>(rows), dataPath);
        } catch (const VORINException&) {
            // A path too long for the bounded message formatter must not fail the read itself.
        }

        MatrixGuard<T> guard(allocate2D<T>(static_cast<int>(rows), cols));
        Matrix<T> m = guard.get();
        withOpenFile(dataPath, [&](RawInput& in) {
            const size_t batch = std::max<size_t>(1, READ_CHUNK / rowBytes);
            std::vector<S> scratch;
            // Sized by the rows the file really holds: a header may claim any column count.
            if constexpr (!std::is_same_v<S, T>) scratch.resize(std::min(batch, m.size()) * cols);
            for (size_t first = 0; first < m.size(); first += batch) {
                const size_t count = std::min(batch, m.size() - first);
                // Rows of one allocate2D block lie back to back, so a batch is one read.
                S* target;
                if constexpr (std::is_same_v<S, T>)
                    target = m[first].data();
                else
                    target = scratch.data();
                const size_t want = count * rowBytes;
                if (in.read(target, want) != want) {
                    throw VORINException(dataPath + " :: data file is shorter than " +
                                         std::to_string(rows) + " rows of " + std::to_string(cols) +
                                         " values");
                }
                if constexpr (!std::is_same_v<S, T>) {
                    for (size_t r = 0; r < count; ++r) {
                        const S* src = scratch.data() + r * cols;
                        for (int j = 0; j < cols; ++j) m[first + r][j] = convert(src[j]);
                    }
                }
            }
        });
        return guard.release();
    }

    void writeValues(const std::string& file, Matrix<T> matrix) override {
        const std::string dataPath = file + ".bin";
        const size_t cols = matrix.empty() ? 0 : matrix[0].size();
        replaceFile(file, [&](TextOutput& out) {
            out.write("BINARY\n");
            out.write(dataPath);
            out.writeln();
            out.write(std::to_string(cols));
            out.writeln();
            out.write(elementKindName<T>());
            out.writeln();
        });
        replaceFile(dataPath, [&](RawOutput& out) {
            for (std::span<T> row : matrix) out.write(row.data(), row.size_bytes());
        });
    }

  private:
    template <class S>
    static T convert(S v) {
        if constexpr (std::is_same_v<T, uint8_t> && std::is_same_v<S, float>) {
            const float r = std::round(v);  // halves away from zero
            if (!(r >= 0.0f && r <= 255.0f)) {
                throw ConversionException::make(formatFloat(v, 2, 10), "float", "ubyte");
            }
            return static_cast<uint8_t>(r);
        } else {
            return static_cast<T>(v);
        }
    }
};

}  // namespace vorin
