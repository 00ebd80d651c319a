// Text matrix files through the dataset's format chain, for the element type VORIN_FUZZ_ELEMENT,
// read from memory.
#include <cstdint>
#include <cstdlib>

#include "FuzzFiles.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"

using Element = VORIN_FUZZ_ELEMENT;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    vorin::registerFormats();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The binary handler, first in the chain, takes a header naming a data file; any file it names
    // is looked for in the scratch folder.
    const vorin::fuzz::InScratch here(vorin::fuzz::namesDataFile(data, size));
    vorin::MemoryInput in = vorin::fuzz::memoryInput(data, size);
    vorin::Dataset<Element> ds(2, 3);
    std::span<std::span<Element>> before = ds.vecs;
    try {
        ds.readFrom(in);
    } catch (const vorin::MessageError&) {
        // A refused file must leave the rows the dataset held.
        if (ds.vecs.data() != before.data() || ds.rows() != 2) std::abort();
        return 0;
    }
    for (std::span<Element> row : ds.vecs) {
        if (static_cast<int>(row.size()) != ds.cols()) std::abort();
    }
    return 0;
}
