// The graph's file section: what saveSections writes and loadSections checks and reads back
// (the layout is in GraphIndex.h and docs/formats.md).
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/util/BinaryStream.h"

namespace vorin {

template <class T>
void GraphIndex<T>::saveSections(SectionWriter& out) const {
    auto lock = readLock();
    if (!built) throw VORINException("The graph index has not been built");
    const uint32_t own = static_cast<uint32_t>(ownRows().rows());
    ByteWriter w;
    w.reserve(16 + size_t(count) * (1 + 4 * (1 + size_t(degree0))) + upper.size() * 4 +
              size_t(count - own) * size_t(dim) * sizeof(T));
    w.put<uint32_t>(count);
    w.put<uint64_t>(capacity);
    w.put<uint32_t>(entry);
    w.put<int32_t>(top);
    w.putArray(std::span<const uint8_t>(levels.data(), count));
    for (uint32_t i = 0; i < count; ++i) {
        for (int layer = 0; layer <= levels[i]; ++layer) {
            const std::span<const uint32_t> links = linksAt(i, layer);
            w.put<uint32_t>(uint32_t(links.size()));
            w.putArray(links);
        }
    }
    for (uint32_t i = own; i < count; ++i) w.putArray(std::span<const T>(vec(i), size_t(dim)));
    out.writeSection("GRAPH", std::move(w));
    if (codes) saveCodes(out);
}

template <class T>
void GraphIndex<T>::loadSections(SectionReader& in) {
    auto lock = writeLock();
    if (built) throw VORINException("A graph index can be built only once");
    ByteReader r = in.readSection("GRAPH");
    const uint32_t own = static_cast<uint32_t>(dataset.rows());
    const uint32_t points = r.get<uint32_t>("the number of points");
    const uint64_t room = r.get<uint64_t>("the room for points");
    const uint32_t start = r.get<uint32_t>("the entry point");
    const int32_t layers = r.get<int32_t>("the top layer");
    if (points < own || points > uint32_t(std::numeric_limits<int>::max()))
        r.fail("holds " + std::to_string(points) + " points, the dataset " + std::to_string(own));
    // Every point takes at least a level byte and a link count, so the file bounds the count.
    r.getCount(points, 5, "the points' levels and links");
    if (room < points)
        r.fail("reserves room for " + std::to_string(room) + " points for " +
               std::to_string(points));
    // A graph of no points (started empty, or compacted to none) has entry 0 on layer -1.
    const bool none = points == 0 && start == 0 && layers == -1;
    if (!none && (start >= points || layers < 0 || layers > MAX_LEVEL))
        r.fail("has entry point " + std::to_string(start) + " on layer " + std::to_string(layers));

    std::vector<uint8_t> lv(points);
    r.getArray(std::span<uint8_t>(lv), "the points' levels");
    size_t upperRecords = 0;
    for (uint32_t i = 0; i < points; ++i) {
        if (lv[i] > layers)
            r.fail("puts point " + std::to_string(i) + " on layer " + std::to_string(lv[i]) +
                   " above the top layer " + std::to_string(layers));
        upperRecords += lv[i];
    }
    if (!none && lv[start] != layers) r.fail("has an entry point that is not on the top layer");
    // Every layer of every point has a link count still to come: the upper records are not
    // sized before the file shows it holds them.
    r.getCount(uint64_t(upperRecords) + points, 4, "link counts");
    // Nor are the records, whose size follows the dimension, before it shows it holds the values
    // of the points it adds to the rows: over no rows the dimension is only a number in a header.
    r.getCount(uint64_t(points - own) * uint64_t(dim), sizeof(T), "values of added points");

    // The room is what the saved graph had reserved. A graph saved after a stopped add, or by a
    // version of the library that doubled the room on every add, may have reserved far more than
    // its points; the loaded graph keeps at most the room an add would give it.
    if (points > 0) reserve(size_t(std::min<uint64_t>(room, grownRoom(points))));
    levels = std::move(lv);
    upperBase.resize(points);
    upper.assign(upperRecords * upperStride, 0);
    for (uint32_t i = 0, base = 0; i < points; ++i) {
        upperBase[i] = base;
        base += levels[i];
    }
    count = points;
    for (uint32_t i = 0; i < points; ++i) {
        for (int layer = 0; layer <= levels[i]; ++layer) {
            uint32_t* rec = slots(i, layer);
            const uint32_t n = r.get<uint32_t>("a link count");
            if (n > uint32_t(maxLinks(layer)))
                r.fail("gives point " + std::to_string(i) + " " + std::to_string(n) +
                       " links on layer " + std::to_string(layer) + ", more than " +
                       std::to_string(maxLinks(layer)));
            r.getArray(std::span<uint32_t>(rec, n), "links");
            for (uint32_t j = 0; j < n; ++j)
                if (rec[j] >= points || levels[rec[j]] < layer)
                    r.fail("links point " + std::to_string(i) + " on layer " +
                           std::to_string(layer) + " to " + std::to_string(rec[j]) +
                           ", which is not on that layer");
            setCountIn(rec, layer, n);
        }
    }
    for (uint32_t i = 0; i < own; ++i) {
        if (static_cast<int>(dataset.vecs[i].size()) != dim)
            r.fail("belongs to rows of " + std::to_string(dim) + " values");
        std::memcpy(vec(i), dataset.vecs[i].data(), size_t(dim) * sizeof(T));
    }
    for (uint32_t i = own; i < points; ++i)
        r.getArray(std::span<T>(vec(i), size_t(dim)), "the added points");
    r.expectEnd();
    noteNorms(0);
    if (codes) loadCodes(in);
    // The grid stands for the points loaded (the file does not say how many it was set from).
    gridPoints = points;
    entry = start;
    top = layers;
    built = true;
}

template void GraphIndex<float>::saveSections(SectionWriter&) const;
template void GraphIndex<uint8_t>::saveSections(SectionWriter&) const;
template void GraphIndex<float>::loadSections(SectionReader&);
template void GraphIndex<uint8_t>::loadSections(SectionReader&);

}  // namespace vorin
