// Ground-truth match files, read from memory into a dataset that already holds a match table.
#include <cstdint>
#include <cstdlib>

#include "FuzzFiles.h"
#include "vorin/dataset/Dataset.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorin::MemoryInput in = vorin::fuzz::memoryInput(data, size);
    vorin::Dataset<float> ds;
    ds.match = vorin::allocate2D<int>(1, 1);
    ds.match[0][0] = 42;
    std::span<std::span<int>> before = ds.match;
    try {
        ds.readMatches(in);
    } catch (const vorin::MessageError&) {
        // A refused file must leave both the table and its contents alone: `before` keeps the old
        // row table's address, so a swapped table shows in the pointer, and 42 shows whether the
        // single cell was overwritten in place.
        if (ds.match.data() != before.data() || ds.match[0][0] != 42) std::abort();
        return 0;
    }
    // An accepted table must be rectangular. With no rows the loop body never runs, so `match[0]`
    // is not touched on an empty table.
    for (std::span<int> row : ds.match) {
        if (row.size() != ds.match[0].size()) std::abort();
    }
    return 0;
}
