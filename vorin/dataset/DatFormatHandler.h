// The text matrix format "dat": one row per line, values separated by blanks, no header. The
// shape is detected from the file itself.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/ReplaceFile.h"
#include "vorin/util/Format.h"
#include "vorin/util/TokenConvert.h"
#include "vorin_export.h"

namespace vorin {

namespace dat {

inline constexpr std::string_view NUMBER_CHARS = "01234567890.e+-";
inline constexpr std::string_view BLANKS = " \t\r\n\f\v";
inline constexpr size_t COUNT_BLOCK = 16384;

// Non-empty pieces of the trimmed line cut at the delimiter; a run of delimiters is one cut.
inline int fieldCount(std::string_view line, char delimiter) {
    const size_t first = line.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return 0;
    line = line.substr(first, line.find_last_not_of(BLANKS) - first + 1);
    int count = 0;
    bool inField = false;
    for (char c : line) {
        if (c == delimiter) {
            inField = false;
        } else if (!inField) {
            inField = true;
            ++count;
        }
    }
    return count;
}

struct VORIN_EXPORT Shape {
    long long rows = 0;  // line feeds in the file
    int cols = 0;        // fields on the first non-empty line
    char delimiter = 0;
    uint64_t bytes = 0;  // file size
};

// The shape of a text matrix, or nothing when the input is not one; reads the input from its
// start.
VORIN_EXPORT std::optional<Shape> detect(InputStream& in);

}  // namespace dat

template <class T>
class VORIN_EXPORT DatFormatHandler : public FormatHandler<T> {
  public:
    // Blanks and line ends. The carriage return is among them so that a file with "\r\n" line
    // ends, which detection accepts, gives no stray "\r" tokens that would shift the values.
    static constexpr std::string_view TOKEN_DELIMITERS = " \t\n\r";

    using FormatHandler<T>::readValues;

    std::string name() const override { return "dat"; }

    // Recognises a text matrix by its first eleven non-empty lines having equal field counts;
    // rows is then the number of line feeds in the file.
    bool isCorrectFormat(const std::string& file, long long& rows, int& cols,
                         std::string& delimiter) {
        rows = 0;
        cols = 0;
        delimiter.clear();
        FileInput in(file);
        std::optional<dat::Shape> shape = dat::detect(in);
        if (!shape) return false;
        rows = shape->rows;
        cols = shape->cols;
        delimiter.assign(1, shape->delimiter);
        return true;
    }

    // The character after the first number of the line; a line feed when the number ends the line
    // (or the line holds none), so that the line is a single column.
    static char guessDelimiter(std::string_view line) {
        size_t at = line.find_first_of(dat::NUMBER_CHARS);
        if (at == std::string_view::npos) return '\n';
        at = line.find_first_not_of(dat::NUMBER_CHARS, at);
        return at == std::string_view::npos ? '\n' : line[at];
    }

    std::optional<Matrix<T>> readValues(InputStream& in) override {
        std::optional<dat::Shape> shape = dat::detect(in);
        if (!shape) return std::nullopt;
        checkShape(in.path(), *shape);
        MatrixGuard<T> guard(allocate2D<T>(static_cast<int>(shape->rows), shape->cols));
        in.rewind();
        TokenIterator tokens(in, TOKEN_DELIMITERS);
        ScanReader values(tokens);
        for (std::span<T> row : guard.get()) {
            for (T& v : row) v = parseToken<T>(values.nextView());
        }
        return guard.release();
    }

    void writeValues(const std::string& file, Matrix<T> matrix) override {
        replaceFile(file, [&](TextOutput& out) {
            std::string text;
            for (std::span<T> row : matrix) {
                text.clear();
                for (size_t j = 0; j < row.size(); ++j) {
                    if (j > 0) text.push_back(' ');
                    appendValue(text, row[j]);
                }
                text.push_back('\n');
                out.write(text);
            }
        });
    }

  private:
    // Text files are untrusted: the detected shape must be one that can be allocated, and no file
    // holds more values than half its bytes rounded up (each needs a byte and a separator).
    static void checkShape(const std::string& file, const dat::Shape& s) {
        const std::string shape = std::to_string(s.rows) + " x " + std::to_string(s.cols);
        if (s.rows > std::numeric_limits<int>::max()) {
            throw VORINException(file + " :: text matrix of " + shape + " values is too large");
        }
        const unsigned long long values =
            static_cast<unsigned long long>(s.rows) * static_cast<unsigned long long>(s.cols);
        if (values > s.bytes / 2 + 1) throw VORINException("Reading past the end of file");
        unsigned long long bytes = 0;
        if (__builtin_mul_overflow(values, sizeof(T), &bytes)) {
            throw VORINException(file + " :: text matrix of " + shape + " values is too large");
        }
    }

    static void appendValue(std::string& text, T v) {
        if constexpr (std::is_same_v<T, float>) {
            // Whole numbers below 2^24 in magnitude (pixel and descriptor values) render as their
            // digits and ".00"; the general rendering, in long double, is far slower.
            if (v > -16777216.0f && v < 16777216.0f && v == std::trunc(v) &&
                !(v == 0.0f && std::signbit(v))) {
                char digits[16];
                auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int>(v));
                text.append(digits, end);
                text.append(".00");
            } else {
                appendFloat(text, v, 2, 10);  // the rendering of "{:g}"
            }
        } else {
            char digits[16];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
            text.append(digits, end);
        }
    }
};

}  // namespace vorin
