// The graph searched on codes: the descent and the bottom-layer beam rank on estimates from the
// codes (graph/Codes.h), then the beam is measured again on the full vectors and what is offered
// comes in the exact order. Also the codes' file section and their upkeep as points come in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/graph/Codes.h"
#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/algo/graph/Layers.h"
#include "vorin/util/BinaryStream.h"

namespace vorin {

namespace {

// Vectors ahead of the one being re-ranked that are fetched, and the lines of each: enough to
// hide a miss without crowding the cache on long vectors (the prefetcher follows the rest).
constexpr size_t RERANK_AHEAD = 4;
constexpr size_t RERANK_LINES = 8;

}  // namespace

template <class T>
void GraphIndex<T>::quantizedSearch(ResultSet& result, const float* q, int ef, Scratch& s) const {
    float* prepared = s.queryCode.data();
    codes->prepare(q, prepared);
    const graph::CodeDistance estimate{*codes,  prepared,  bottom.get(),
                                       stride0, headBytes, sizeof(uint32_t) * size_t(degree0)};
    if (codes->prepareWhole(q, s.queryWhole.data()))
        walkBeam<float>(result, graph::WholeCodeDistance{estimate, s.queryWhole.data()}, ef, s);
    else
        walkBeam<float>(result, estimate, ef, s);
    const auto& beam = s.bestF;

    const size_t fetch = std::min(size_t(dim) * sizeof(T), RERANK_LINES * kCacheLine);
    // The beam measured on the full vectors by the graph's ranking distance; the offer computes
    // the distances it returns itself.
    withRanking(q, s, [&](auto in, const auto& exact) {
        auto& scored = s.template cand<typename decltype(in)::type>();
        scored.clear();
        for (size_t j = 0; j < std::min(beam.size(), RERANK_AHEAD); ++j)
            prefetch(vec(beam[j].id), fetch);
        for (size_t j = 0; j < beam.size(); ++j) {
            if (j + RERANK_AHEAD < beam.size()) prefetch(vec(beam[j + RERANK_AHEAD].id), fetch);
            scored.push_back({exact(beam[j].id), beam[j].id});
        }
        offerBeam(result, scored);
    });
}

template <class T>
void GraphIndex<T>::encodePoints(uint32_t first, uint32_t last, bool train) {
    if (train) codes->train<T>(last, [&](size_t i) { return vec(uint32_t(i)); });
    for (uint32_t i = first; i < last; ++i) codes->encode(vec(i), codeOf(i));
}

template <class T>
void GraphIndex<T>::saveCodes(SectionWriter& out) const {
    ByteWriter w;
    w.reserve(8 + 2 * size_t(dim) * sizeof(float));
    w.put<uint8_t>(static_cast<uint8_t>(codes->kind()));
    w.put<uint32_t>(uint32_t(dim));
    w.putArray(std::span<const float>(codes->low()));
    w.putArray(std::span<const float>(codes->steps()));
    out.writeSection("GCODES", std::move(w));
}

template <class T>
void GraphIndex<T>::loadCodes(SectionReader& in) {
    ByteReader r = in.readSection("GCODES");
    const uint8_t kind = r.get<uint8_t>("the quantizer");
    if (kind != static_cast<uint8_t>(codes->kind()))
        r.fail("holds codes of quantizer " + std::to_string(kind) + " for a graph quantized by " +
               quantizer());
    const uint32_t d = r.get<uint32_t>("the codes' dimension");
    if (d != uint32_t(dim))
        r.fail("holds codes of " + std::to_string(d) + " dimensions for rows of " +
               std::to_string(dim));
    r.getCount(2 * uint64_t(d), sizeof(float), "values of the code grid");
    std::vector<float> lo(d), step(d);
    r.getArray(std::span<float>(lo), "the code grid's low ends");
    r.getArray(std::span<float>(step), "the code grid's steps");
    r.expectEnd();
    for (uint32_t j = 0; j < d; ++j)
        if (!std::isfinite(lo[j]) || !std::isfinite(step[j]) || step[j] < 0)
            r.fail("has a code grid of low end " + std::to_string(lo[j]) + " and step " +
                   std::to_string(step[j]) + " in dimension " + std::to_string(j));
    codes->setGrid(std::move(lo), std::move(step));
    encodePoints(0, count, false);
}

template void GraphIndex<float>::quantizedSearch(ResultSet&, const float*, int, Scratch&) const;
template void GraphIndex<uint8_t>::quantizedSearch(ResultSet&, const float*, int, Scratch&) const;
template void GraphIndex<float>::encodePoints(uint32_t, uint32_t, bool);
template void GraphIndex<uint8_t>::encodePoints(uint32_t, uint32_t, bool);
template void GraphIndex<float>::saveCodes(SectionWriter&) const;
template void GraphIndex<uint8_t>::saveCodes(SectionWriter&) const;
template void GraphIndex<float>::loadCodes(SectionReader&);
template void GraphIndex<uint8_t>::loadCodes(SectionReader&);

}  // namespace vorin
