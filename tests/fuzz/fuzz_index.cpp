// Index files. Byte 0 says how the rest is loaded: bit 0 the element type (bytes when set), bit 1
// whether the section checksums, and the header's fingerprint of stored rows, are first made to
// match the bytes (so that mutations get past the checksums into the sections' own checks), bit 2
// a stream instead of a file, bit 3 rows read instead of mapped, bit 4 (with bit 2) a stream that
// cannot seek, as a pipe, whose length the loader does not know. A file that loads is searched,
// exactly and with budgets, by ids (its id table checked against its removal marks, one id
// removed), asked for its centres and saved again.
//
// Only a file to be mapped or read by path is written, into a memory file; streams read the
// input where it lies, and the file and the saved copy use buffers kept from input to input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/BinaryStream.h"

namespace {

const std::string STREAM_NAME = "input";

uint64_t readU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Rewrites every section checksum, and the HEADER's fingerprint to the DATA checksum, so that
// the file is consistent as far as the checksums go. Stops at the first section that does not fit.
void fixChecksums(std::vector<uint8_t>& f) {
    if (f.size() < 16) return;
    uint32_t count;
    std::memcpy(&count, f.data() + 12, 4);
    struct Found {
        size_t header, payload;
        uint64_t length;
    };
    std::vector<Found> sections;
    size_t at = 16;
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 64) && f.size() - at >= 24; ++i) {
        const uint64_t length = readU64(f.data() + at + 8);
        size_t payload = at + 24;
        payload += (64 - payload % 64) % 64;
        if (payload > f.size() || length > f.size() - payload) break;
        sections.push_back({at, payload, length});
        at = payload + static_cast<size_t>(length);
    }
    auto sum = [&](const Found& s) {
        const uint64_t c = vorin::checksum64(f.data() + s.payload, static_cast<size_t>(s.length));
        std::memcpy(f.data() + s.header + 16, &c, 8);
        return c;
    };
    for (size_t i = 1; i < sections.size(); ++i) {
        const uint64_t c = sum(sections[i]);
        if (std::memcmp(f.data() + sections[i].header, "DATA\0\0\0\0", 8) == 0 &&
            sections[0].length >= 12)
            std::memcpy(f.data() + sections[0].payload + sections[0].length - 12, &c, 8);
    }
    if (!sections.empty()) sum(sections[0]);
}

template <class T>
void exercise(const uint8_t* file, size_t size, uint8_t mode) {
    const bool fromStream = (mode & 4) != 0;
    const std::string& name = fromStream ? STREAM_NAME : vorin::fuzz::scratch().file("input");
    vorin::LoadedIndex<T> loaded;
    try {
        if (fromStream) {
            vorin::fuzz::MemoryStream in(file, size, (mode & 16) == 0);
            loaded = vorin::loadIndex<T>(in, nullptr, name);
        } else {
            vorin::fuzz::writeFile("input", file, size);
            loaded = vorin::loadIndex<T>(
                name, nullptr, (mode & 8) ? vorin::DataLoading::Read : vorin::DataLoading::Map);
        }
    } catch (const vorin::MessageError& e) {
        // Every refusal names the file.
        if (std::strncmp(e.what(), name.c_str(), name.size()) != 0) std::abort();
        return;
    }
    vorin::NNIndex& index = *loaded.index;
    const int cols = index.veclen();
    // A graph grown after its build holds its added points beyond the rows; every other index
    // holds exactly the rows. Only a graph may come without rows: one over no rows (started empty,
    // or compacted past every row it was built on) holds its points itself.
    const bool grows = std::strcmp(index.kind(), "graph") == 0;
    if (cols < 1) std::abort();
    // Over no rows the dimension is a header's number that nothing in the file backs; a caller
    // searching such an index brings a query of that size, which this harness does not.
    if (loaded.data == nullptr && index.size() == 0 && cols > (1 << 16)) return;
    std::vector<float> query(static_cast<size_t>(cols), 0.0f);
    if (loaded.data == nullptr) {
        if (!grows) std::abort();
    } else {
        const vorin::Dataset<T>& rows = *loaded.data;
        if (rows.cols() != cols || rows.rows() > index.size() ||
            (!grows && rows.rows() != index.size()))
            std::abort();
        if (rows.rows() > 0) query.assign(rows.vecs[0].begin(), rows.vecs[0].end());
    }
    query[0] += 0.5f;
    vorin::ResultSet result(3);
    for (int checks : {-1, 0, 4, 64}) {
        result.init(query);
        try {
            index.findNeighbors(result, query.data(), checks);
        } catch (const vorin::MessageError&) {
            continue;  // an empty k-means leaf reached, as in a built tree
        }
        for (int i = 0; i < result.count; ++i)
            if (result.neighborIndices[i] < 0 || result.neighborIndices[i] >= index.size())
                std::abort();
    }
    // The ids: every live row's id leads back to it, and exactly the removed rows have none;
    // a search by ids answers live ids only, and goes on doing so after one is removed.
    const std::vector<int64_t> table = vorin::idsOfRows(index);
    if (static_cast<int>(table.size()) != index.size()) std::abort();
    int64_t firstLive = -1;
    for (size_t r = 0; r < table.size(); ++r) {
        const bool removed = index.isRemoved(static_cast<int>(r));
        if (removed != (table[r] < 0)) std::abort();
        if (!removed && vorin::rowOfId(index, table[r]) != static_cast<int64_t>(r)) std::abort();
        if (!removed && firstLive < 0) firstLive = table[r];
    }
    const auto answersLive = [&](int64_t gone) {
        int64_t found[3];
        float dists[3];
        try {
            vorin::searchIds(index, query.data(), 1, 3, -1, found, dists, 1);
        } catch (const vorin::MessageError&) {
            return;
        }
        for (int64_t id : found)
            if (id >= 0 && (id == gone || vorin::rowOfId(index, id) < 0)) std::abort();
    };
    answersLive(-1);
    if (firstLive >= 0) {
        vorin::removeIds(index, std::span<const int64_t>(&firstLive, 1));
        answersLive(firstLive);
    }
    try {
        (void)index.getClusterCenters(5);
    } catch (const vorin::MessageError&) {
    }
    (void)index.usedMemory();
    static vorin::fuzz::OutputBuffer again;
    again.reset();
    vorin::saveIndex(index, again, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const uint8_t mode = data[0];
    const uint8_t* file = data + 1;
    if (mode & 2) {
        static std::vector<uint8_t> fixed;
        fixed.assign(data + 1, data + size);
        fixChecksums(fixed);
        file = fixed.data();
    }
    if (mode & 1)
        exercise<uint8_t>(file, size - 1, mode);
    else
        exercise<float>(file, size - 1, mode);
    return 0;
}
