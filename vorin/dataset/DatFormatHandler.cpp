#include "vorin/dataset/DatFormatHandler.h"

#include <algorithm>
#include <memory>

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

std::optional<Shape> detect(InputStream& in) {
    Shape shape;
    in.rewind();
    {
        LineInput lines(in);
        std::string_view line;
        if (!nextNonEmpty(lines, line)) return std::nullopt;
        shape.delimiter = DatFormatHandler<float>::guessDelimiter(line);
        shape.cols = fieldCount(line, shape.delimiter);
        for (int i = 0; i < 10; ++i) {
            const int count = nextNonEmpty(lines, line) ? fieldCount(line, shape.delimiter) : 0;
            if (count != shape.cols) return std::nullopt;
        }
    }

    in.rewind();
    // One byte beyond a small input, so that one read sees its end.
    const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(COUNT_BLOCK, in.size() + 1));
    std::unique_ptr<char[]> block(new char[blockSize]);
    while (size_t n = in.read(block.get(), blockSize)) {
        shape.rows += std::count(block.get(), block.get() + n, '\n');
        shape.bytes += n;
    }
    return shape;
}

}  // namespace vorin::dat
