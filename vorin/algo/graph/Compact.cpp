// Dropping the graph's removed points: the live points' links are mended around them, then every
// record is moved to the live point's new row.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/algo/graph/Layers.h"
#include "vorin/util/Parallel.h"

namespace vorin {

template <class T>
std::vector<int> GraphIndex<T>::compact() {
    // Removals wait until the rows are renumbered: a removal checked against the old rows must
    // not mark the new ones.
    auto holdOff = holdRemovals();
    auto lock = writeLock();
    if (!built) throw VORINException("The graph index has not been built");
    std::vector<int> renumbered(count);
    const RemovedRows* gone = removalMarks();
    if (gone == nullptr) {
        std::iota(renumbered.begin(), renumbered.end(), 0);
        return renumbered;
    }
    uint32_t live = 0;
    for (uint32_t i = 0; i < count; ++i) renumbered[i] = gone->has(int(i)) ? -1 : int(live++);

    // The new graph, in the new rows. Every live point's links are worked out from the old graph
    // alone, so the points are mended independently, by the build's threads.
    AlignedBuffer<char> newBottom = makeAlignedBuffer<char>(std::max<size_t>(live, 1) * stride0);
    adviseHugePages(newBottom.get(), std::max<size_t>(live, 1) * stride0);
    clearRecords(newBottom.get(), 0, std::max<size_t>(live, 1));
    // A quantized graph keeps its vectors apart from the records.
    AlignedBuffer<char> newVectors;
    if (codes) {
        newVectors = makeAlignedBuffer<char>(std::max<size_t>(live, 1) * vecBytes);
        adviseHugePages(newVectors.get(), std::max<size_t>(live, 1) * vecBytes);
    }
    char* const vectorsTo = codes ? newVectors.get() : newBottom.get();
    std::vector<uint8_t> newLevels;
    std::vector<uint32_t> newBase;
    newLevels.reserve(live);
    newBase.reserve(live);
    size_t upperRecords = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (renumbered[i] < 0) continue;
        newLevels.push_back(levels[i]);
        newBase.push_back(uint32_t(upperRecords));
        upperRecords += levels[i];
    }
    std::vector<uint32_t> newUpper(upperRecords * upperStride, 0);
    // The link slots of a live point in the new graph, laid out as slots() lays them out.
    const auto newSlots = [&](uint32_t to, int layer) -> uint32_t* {
        if (layer == 0) return bottomSlots(newBottom.get(), to);
        return newUpper.data() + (size_t(newBase[to]) + size_t(layer - 1)) * upperStride + 1;
    };

    const int workers = std::max(1, threads);
    parallelFor(count, 256, workers, [&](int, size_t begin, size_t end) {
        auto s = takeScratch();
        std::vector<Entry<BuildDist>> candidates;
        std::vector<uint32_t> seen;
        for (uint32_t i = uint32_t(begin); i < uint32_t(end); ++i) {
            if (renumbered[i] < 0) continue;
            const uint32_t to = uint32_t(renumbered[i]);
            std::memcpy(vectorsTo + size_t(to) * vecStride, vec(i), size_t(dim) * sizeof(T));
            for (int layer = 0; layer <= levels[i]; ++layer) {
                const std::span<const uint32_t> links = linksAt(i, layer);
                uint32_t* out = newSlots(to, layer);
                const bool intact = std::none_of(links.begin(), links.end(),
                                                 [&](uint32_t j) { return renumbered[j] < 0; });
                if (intact) {
                    for (size_t j = 0; j < links.size(); ++j)
                        out[j] = uint32_t(renumbered[links[j]]);
                    setCountIn(out, layer, uint32_t(links.size()));
                    continue;
                }
                // The live links, and the live links of each removed one: the points a walk
                // through the removed ones reached from here.
                seen.clear();
                for (const uint32_t j : links) {
                    if (renumbered[j] >= 0) {
                        seen.push_back(j);
                        continue;
                    }
                    for (const uint32_t m : linksAt(j, layer))
                        if (renumbered[m] >= 0 && m != i) seen.push_back(m);
                }
                std::sort(seen.begin(), seen.end());
                seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
                candidates.clear();
                for (const uint32_t j : seen) candidates.push_back({between(i, j), j});
                std::sort(candidates.begin(), candidates.end(), graph::Nearer{});
                select(candidates, maxLinks(layer), s->kept, s->pruned, s->copies);
                for (size_t j = 0; j < s->kept.size(); ++j)
                    out[j] = uint32_t(renumbered[s->kept[j].id]);
                setCountIn(out, layer, uint32_t(s->kept.size()));
            }
        }
    });

    // A removed entry point gives way to the first live point of the highest level.
    uint32_t newEntry = 0;
    int newTop = -1;
    if (live > 0) {
        if (renumbered[entry] >= 0) {
            newEntry = uint32_t(renumbered[entry]);
            newTop = top;
        } else {
            for (uint32_t i = 0; i < live; ++i)
                if (int(newLevels[i]) > newTop) {
                    newTop = newLevels[i];
                    newEntry = i;
                }
        }
    }

    // The points standing for dataset rows: a prefix of the old points, less those removed.
    const uint32_t own = uint32_t(ownRows().rows());
    uint32_t ownKept = 0, ownGone = 0;
    for (uint32_t i = 0; i < own && i < count; ++i) (renumbered[i] < 0 ? ownGone : ownKept)++;

    bottom = std::move(newBottom);
    vectors = std::move(newVectors);
    vecData = codes ? vectors.get() : bottom.get();
    capacity = live;
    count = live;
    levels = std::move(newLevels);
    upperBase = std::move(newBase);
    upper = std::move(newUpper);
    entry = newEntry;
    top = newTop;
    noteNorms(0);
    if (ownGone > 0 || keptRows) pointKeptRows(ownKept);
    // The codes follow their points, on the grid they had.
    if (codes) encodePoints(0, count, false);
    pool.clear();
    clearRemoved(holdOff);
    return renumbered;
}

template std::vector<int> GraphIndex<float>::compact();
template std::vector<int> GraphIndex<uint8_t>::compact();

}  // namespace vorin
