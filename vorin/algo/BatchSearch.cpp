#include "vorin/algo/BatchSearch.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vorin/algo/ResultSet.h"
#include "vorin/util/Parallel.h"

namespace vorin {

namespace {

// Queries per block: at most 64, as few blocks as that allows but at least three per worker (so
// that an uneven block does not leave the others idle at the end), and blocks of one size whose
// count is a multiple of the workers, so that every worker gets the same share. Fewer, larger
// blocks matter to the linear scan, which reads every row once per block: on seven workers a
// batch of 1000 is 21 blocks of 48, not 28 of 36.
size_t blockSize(size_t count, int workers) {
    const size_t w = static_cast<size_t>(workers);
    const size_t rounds = std::max<size_t>(3, (count + 64 * w - 1) / (64 * w));
    return std::clamp<size_t>((count + rounds * w - 1) / (rounds * w), 1, 64);
}

constexpr size_t kMinQueriesPerThread = 8;

}  // namespace

// Row i of indices gets the neighbours found for query i, then -1 where the search found fewer
// than nn: a result set's own tail holds rows of an earlier query, which must not leak out.
void searchBatch(const NNIndex& index, const float* queries, int count, int nn, int checks,
                 int* indices, float* distances, int threads, const RowFilter* filter) {
    if (count <= 0) return;
    const auto held = index.access().shared();
    searchBatchHeld(index, queries, count, nn, checks, indices, distances, threads, filter);
}

void searchBatchHeld(const NNIndex& index, const float* queries, int count, int nn, int checks,
                     int* indices, float* distances, int threads, const RowFilter* filter) {
    if (count <= 0) return;
    index.checkStorage();
    const size_t total = static_cast<size_t>(count);
    const size_t cols = static_cast<size_t>(index.veclen());
    const size_t width = static_cast<size_t>(nn);
    // No search finds more neighbours than the index has rows, so a result set need not be
    // larger: a huge nn would otherwise allocate (and zero) nn entries for nothing.
    const int capacity = std::min(nn, std::max(index.size(), 1));
    // Threads are started per call, so each gets at least kMinQueriesPerThread queries: a few
    // fast queries would otherwise wait for more thread starts than their searches take.
    const int workers = static_cast<int>(
        std::min<size_t>(plannedWorkers(total, 1, threads),
                         (total + kMinQueriesPerThread - 1) / kMinQueriesPerThread));
    const size_t block = blockSize(total, workers);
    std::vector<std::optional<std::vector<ResultSet>>> sets(
        static_cast<size_t>(plannedWorkers(total, block, workers)));
    parallelFor(total, block, workers, [&](int worker, size_t begin, size_t end) {
        auto& mine = sets[static_cast<size_t>(worker)];
        if (!mine) {
            mine.emplace(block, ResultSet(capacity));
            for (ResultSet& r : *mine) r.setFilter(filter);
        }
        const std::span<ResultSet> found(mine->data(), end - begin);
        for (size_t i = begin; i < end; ++i)
            found[i - begin].init(std::span<const float>(queries + i * cols, cols));
        index.findNeighborsBlock(found, queries + begin * cols, checks);
        for (size_t i = begin; i < end; ++i) {
            const ResultSet& r = found[i - begin];
            const size_t held = static_cast<size_t>(std::clamp(r.count, 0, nn));
            int* row = indices + i * width;
            std::copy_n(r.neighborIndices.data(), held, row);
            std::fill(row + held, row + width, -1);
            if (distances == nullptr) continue;
            float* dist = distances + i * width;
            std::copy_n(r.neighborDists.data(), held, dist);
            std::fill(dist + held, dist + width, std::numeric_limits<float>::infinity());
        }
    });
}

// Each worker searches its queries into one radius set of its own and keeps what each query
// found beside the query; the lists are joined in query order once every worker is done.
RadiusAnswers searchRadiusBatch(const NNIndex& index, const float* queries, int count, float radius,
                                int cap, int checks, int threads, const RowFilter* filter) {
    const auto held = index.access().shared();
    return searchRadiusBatchHeld(index, queries, count, radius, cap, checks, threads, filter);
}

RadiusAnswers searchRadiusBatchHeld(const NNIndex& index, const float* queries, int count,
                                    float radius, int cap, int checks, int threads,
                                    const RowFilter* filter) {
    // No query finds more rows than the index has: a larger cap is never reached.
    const ResultSet prototype =
        ResultSet::withinRadius(radius, std::min(cap, std::max(index.size(), 1)),
                                index.distanceMetric());
    RadiusAnswers answers;
    answers.offsets.assign(1, 0);
    if (count <= 0) return answers;
    index.checkStorage();
    const size_t total = static_cast<size_t>(count);
    const size_t cols = static_cast<size_t>(index.veclen());
    const int workers = static_cast<int>(
        std::min<size_t>(plannedWorkers(total, 1, threads),
                         (total + kMinQueriesPerThread - 1) / kMinQueriesPerThread));
    const size_t block = blockSize(total, workers);
    std::vector<std::vector<int>> rows(total);
    std::vector<std::vector<float>> dists(total);
    answers.truncated.assign(total, 0);
    std::vector<std::optional<ResultSet>> sets(
        static_cast<size_t>(plannedWorkers(total, block, workers)));
    parallelFor(total, block, workers, [&](int worker, size_t begin, size_t end) {
        auto& mine = sets[static_cast<size_t>(worker)];
        if (!mine) {
            mine.emplace(prototype);
            mine->setFilter(filter);
        }
        ResultSet& set = *mine;
        for (size_t i = begin; i < end; ++i) {
            const float* q = queries + i * cols;
            set.init(std::span<const float>(q, cols));
            index.findNeighbors(set, q, checks);
            rows[i].assign(set.neighborIndices.begin(), set.neighborIndices.begin() + set.count);
            dists[i].assign(set.neighborDists.begin(), set.neighborDists.begin() + set.count);
            answers.truncated[i] = set.truncated() ? 1 : 0;
        }
    });
    answers.offsets.resize(total + 1);
    for (size_t i = 0; i < total; ++i) answers.offsets[i + 1] = answers.offsets[i] + rows[i].size();
    answers.rows.reserve(answers.offsets.back());
    answers.dists.reserve(answers.offsets.back());
    for (size_t i = 0; i < total; ++i) {
        answers.rows.insert(answers.rows.end(), rows[i].begin(), rows[i].end());
        answers.dists.insert(answers.dists.end(), dists[i].begin(), dists[i].end());
    }
    return answers;
}

}  // namespace vorin
