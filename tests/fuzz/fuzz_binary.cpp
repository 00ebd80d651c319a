// Binary matrix files: the input is cut into a header and a data file. Byte 0 chooses the
// dataset's element type (bit 0), byte 1 the header's length; the rest is the data file "d.bin",
// which a header naming d.bin reads. The header is read from memory, the data file through its
// path, as the reader always reads it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "FuzzFiles.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"

namespace {

template <class T>
void readInto(vorin::InputStream& header) {
    vorin::Dataset<T> ds(1, 1);
    std::span<std::span<T>> before = ds.vecs;
    try {
        ds.readFrom(header);
    } catch (const vorin::MessageError&) {
        if (ds.vecs.data() != before.data() || ds.rows() != 1) std::abort();
        return;
    }
    for (std::span<T> row : ds.vecs) {
        if (static_cast<int>(row.size()) != ds.cols()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    vorin::registerFormats();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const bool ubyte = (data[0] & 1) != 0;
    const size_t headerSize = std::min<size_t>(data[1], size - 2);
    const vorin::fuzz::InScratch here;
    vorin::MemoryInput header = vorin::fuzz::memoryInput(data + 2, headerSize);
    vorin::fuzz::writeFile("d.bin", data + 2 + headerSize, size - 2 - headerSize);
    if (ubyte)
        readInto<uint8_t>(header);
    else
        readInto<float>(header);
    return 0;
}
