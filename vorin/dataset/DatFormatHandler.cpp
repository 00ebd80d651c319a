#include "vorin/dataset/DatFormatHandler.h"

#include <algorithm>
#include <vector>

namespace vorin::dat {

namespace {

// The next line with at least one character; false at the end of the file.
bool nextNonEmpty(LineInput& in, std::string_view& line) {
    while (in.next(line)) {
        if (!line.empty()) return true;
    }
    return false;
}

}  // namespace

std::optional<Shape> detect(const std::string& file) {
    Shape shape;
    bool agreed = false;
    withOpenFile(file, [&](LineInput& in) {
        std::string_view line;
        if (!nextNonEmpty(in, line)) return;
        shape.delimiter = DatFormatHandler<float>::guessDelimiter(line);
        shape.cols = fieldCount(line, shape.delimiter);
        for (int i = 0; i < 10; ++i) {
            const int count = nextNonEmpty(in, line) ? fieldCount(line, shape.delimiter) : 0;
            if (count != shape.cols) return;
        }
        agreed = true;
    });
    if (!agreed) return std::nullopt;

    withOpenFile(file, [&](RawInput& in) {
        std::vector<char> block(COUNT_BLOCK);
        while (size_t n = in.read(block.data(), block.size())) {
            shape.rows += std::count(block.data(), block.data() + n, '\n');
            shape.bytes += n;
        }
    });
    return shape;
}

}  // namespace vorin::dat
