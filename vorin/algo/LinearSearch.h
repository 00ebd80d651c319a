// Brute force: offers every dataset row to the result set. Exact whatever the budget, and the
// reference the other index kinds are measured against.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/Metric.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin/util/ScratchPool.h"

namespace vorin {

template <class T>
class LinearSearch : public NNIndex {
  public:
    static constexpr const char* NAME = "linear";

    LinearSearch(Dataset<T>& inputData, const Params& params)
        : dataset(inputData), metric(metricSetting(params, NAME)), kernels(rankKernels()) {}

    // Notes whether every value is a whole number 0..255, which lets a block of queries use
    // exact integer sums; under ip and cosine, keeps every row's squared norm.
    void buildIndex() override {
        if (metric != Metric::L2) {
            computeNorms();
            return;
        }
        wholeData = bytescan::wholeRows(std::span<const std::span<T>>(dataset.vecs));
    }

    // Rows go in increasing order, so among equal distances the lower row comes first. A
    // filtered search (or one past removed rows) reads only the rows the set allows.
    void findNeighbors(ResultSet& result, const float* vec, int /*maxChecks*/) const override {
        const ExcludeRemoved exclude(*this, result);
        const int n = size();
        const size_t cols = static_cast<size_t>(veclen());
        if (metric != Metric::L2) {
            scanMetric(std::span<ResultSet>(&result, 1), vec);
            return;
        }
        if (result.restricted()) {
            result.forEachAllowed(n, [&](int i) { result.addPoint(dataset.vecs[i].data(), i); });
            return;
        }
        if (wholeData && cols <= bytescan::kMaxRowCols && bytescan::available(cols) &&
            bytescan::wholeBytes(vec, cols)) {
            // The same distances, summed exactly in fewer instructions, so that the scan keeps
            // up with the memory it reads.
            const std::span<const std::span<T>> rows(dataset.vecs);
            constexpr int kChunk = 64;
            float d[kChunk];
            float worst = result.worstDist();
            for (int first = 0; first < n; first += kChunk) {
                const int m = std::min(kChunk, n - first);
                bytescan::rowDistances<T>(vec, rows.subspan(first, m), cols, d);
                for (int r = 0; r < m; ++r) {
                    if (!(d[r] < worst)) continue;
                    result.addDistance(d[r], first + r);
                    worst = result.worstDist();
                }
            }
            return;
        }
        for (int i = 0; i < n; ++i) result.addPoint(dataset.vecs[i].data(), i);
    }

    // Each row is read once for the whole block and offered to every query in turn, so the
    // rows reach each result set in the same increasing order as query by query, with the same
    // distances: the answers are identical.
    void findNeighborsBlock(std::span<ResultSet> results, const float* queries,
                            int maxChecks) const override {
        const size_t count = results.size();
        const size_t cols = static_cast<size_t>(veclen());
        // Restricted and radius searches go query by query.
        const bool plain = removalMarks() == nullptr &&
                           std::none_of(results.begin(), results.end(), [](const ResultSet& r) {
                               return r.restricted() || r.radiusMode();
                           });
        if (count < 2 || !plain) {
            NNIndex::findNeighborsBlock(results, queries, maxChecks);
            return;
        }
        if (metric != Metric::L2) {
            scanMetric(results, queries);
            return;
        }
        if (wholeData && bytescan::available(cols) && bytescan::wholeBytes(queries, count * cols)) {
            scanBytes(results, queries);
            return;
        }
        const int n = size();
        for (int i = 0; i < n; ++i) {
            const T* row = dataset.vecs[i].data();
            for (ResultSet& result : results) result.addPoint(row, i);
        }
    }

    int size() const override { return dataset.rows(); }
    int veclen() const override { return dataset.cols(); }
    Metric distanceMetric() const override { return metric; }
    int numTrees() const override { return 0; }
    int usedMemory() const override { return static_cast<int>(norms.size() * sizeof(double)); }

    // The scan has nothing of its own to save: its file holds no sections, and its settings only
    // the metric when it is not l2 (the norms cosine keeps are the rows' own, made again).
    const char* kind() const override { return NAME; }
    Params parameters() const override {
        Params params;
        if (metric != Metric::L2) params["metric"] = std::string(metricName(metric));
        return params;
    }
    IndexedData indexedData() const override { return &dataset; }
    void saveSections(SectionWriter& /*out*/) const override {}
    void loadSections(SectionReader& /*in*/) override {
        if (metric != Metric::L2) computeNorms();
    }

  private:
    void computeNorms() {
        norms.resize(dataset.vecs.size());
        for (size_t i = 0; i < norms.size(); ++i)
            norms[i] = squaredDist(dataset.vecs[i].data(), dataset.vecs[i].size());
    }

    // Under ip and cosine each row is ranked first by the float32 inner product of the rank
    // kernels, and measured exactly (double precision) only when that ranking comes within its
    // error bound of what the set still takes: the float32 sum is off by at most
    // (cols + 32) 2^-23 |x| |q|, so every row skipped would have been refused, and the rows
    // offered, with their distances, are those of measuring every row. Rows are read once for
    // the whole block, each offered to every query in turn, in increasing order. A single
    // restricted set is offered only the rows it allows.
    void scanMetric(std::span<ResultSet> results, const float* queries) const {
        const size_t cols = static_cast<size_t>(veclen());
        const size_t count = results.size();
        const auto lease = scans.acquire([] { return std::make_unique<Scan>(); });
        Scan& s = *lease;
        if (s.metricNorms.size() < 2 * count) s.metricNorms.resize(2 * count);
        if (s.bounds.size() < count) s.bounds.resize(count);
        double* qn2 = s.metricNorms.data();
        double* qn = qn2 + count;
        // What a set still takes: nearer than its k-th distance once full (or its radius);
        // anything while it fills.
        auto boundOf = [](ResultSet& r) {
            return !r.radiusMode() && !r.full() ? std::numeric_limits<float>::infinity()
                                                : r.worstDist();
        };
        for (size_t q = 0; q < count; ++q) {
            qn2[q] = squaredDist(queries + q * cols, cols);
            qn[q] = std::sqrt(qn2[q]);
            s.bounds[q] = boundOf(results[q]);
        }
        const double relative = double(cols + 32) * 0x1p-23;
        const bool ip = metric == Metric::InnerProduct;
        auto offer = [&](int i) {
            const T* row = dataset.vecs[size_t(i)].data();
            const double rn2 = norms[size_t(i)];
            const double rn = std::sqrt(rn2);
            for (size_t q = 0; q < count; ++q) {
                const float* query = queries + q * cols;
                const double bound = s.bounds[q];
                if (ip || (rn2 != 0.0 && qn2[q] != 0.0)) {
                    float dot;
                    if constexpr (std::is_same_v<T, float>)
                        dot = kernels.floatsDot(query, row, cols);
                    else
                        dot = kernels.floatBytesDot(query, row, cols);
                    const double approx =
                        ip ? 1.0 - double(dot) : 1.0 - double(dot) / (rn * qn[q]);
                    const double margin = ip ? relative * rn * qn[q] : relative + 1e-12;
                    if (approx - margin >= bound) continue;
                }
                const float d = metricDistance(metric, innerProduct(query, row, cols), qn2[q], rn2);
                ResultSet& result = results[q];
                if (result.refuses(d)) continue;
                result.addDistance(d, i);
                s.bounds[q] = boundOf(result);
            }
        };
        if (count == 1 && results[0].restricted()) {
            results[0].forEachAllowed(size(), offer);
            return;
        }
        for (int i = 0, n = size(); i < n; ++i) offer(i);
    }

    // Working memory of one block scan: a tile of rows, the packed queries and their distances
    // to the tile. It grows to the largest block seen and is then reused.
    struct Scan {
        std::vector<uint8_t> tileBytes;  // 63 bytes more than the tile, to align it
        int32_t rowTerms[bytescan::kTileRows];
        std::vector<int8_t> queries;
        std::vector<int32_t> queryNorms;
        std::vector<float> dists;
        std::vector<float> bounds;  // each query's k-th distance so far
        std::vector<double> metricNorms;  // ip, cosine: each query's squared norm, then norm
        std::vector<uint32_t> below;

        uint8_t* tile(size_t groups) {
            if (tileBytes.size() < 64 * groups + 63) tileBytes.resize(64 * groups + 63);
            const auto at = reinterpret_cast<uintptr_t>(tileBytes.data());
            return tileBytes.data() + ((64 - at % 64) % 64);
        }
    };

    void scanBytes(std::span<ResultSet> results, const float* queries) const {
        const size_t count = results.size();
        const size_t cols = static_cast<size_t>(veclen());
        const size_t groups = bytescan::groups(cols);
        const auto lease = scans.acquire([] { return std::make_unique<Scan>(); });
        Scan& s = *lease;
        uint8_t* tile = s.tile(groups);
        if (s.queries.size() < count * 4 * groups) s.queries.resize(count * 4 * groups);
        if (s.queryNorms.size() < count) s.queryNorms.resize(count);
        if (s.dists.size() < count * bytescan::kTileRows)
            s.dists.resize(count * bytescan::kTileRows);
        if (s.bounds.size() < count) s.bounds.resize(count);
        if (s.below.size() < count) s.below.resize(count);
        for (size_t q = 0; q < count; ++q) {
            s.queryNorms[q] =
                bytescan::packQuery(queries + q * cols, cols, s.queries.data() + q * 4 * groups);
            s.bounds[q] = results[q].worstDist();
        }

        const std::span<const std::span<T>> rows(dataset.vecs);
        const size_t n = rows.size();
        for (size_t first = 0; first < n; first += bytescan::kTileRows) {
            const size_t m = std::min(bytescan::kTileRows, n - first);
            bytescan::packRows<T>(rows.subspan(first, m), cols, tile, s.rowTerms);
            bytescan::tileDistances(tile, s.rowTerms, s.queries.data(), s.queryNorms.data(), count,
                                    groups, s.bounds.data(), s.dists.data(), s.below.data());
            // Most rows lose to the current k-th distance and are skipped by their bit; the
            // rows offered are checked by the set itself against the k-th distance as it falls.
            const uint32_t inTile = (1u << m) - 1;
            for (size_t q = 0; q < count; ++q) {
                uint32_t below = s.below[q] & inTile;
                if (below == 0) continue;
                ResultSet& result = results[q];
                const float* d = s.dists.data() + q * bytescan::kTileRows;
                for (; below != 0; below &= below - 1) {
                    const int r = std::countr_zero(below);
                    result.addDistance(d[r], static_cast<int>(first) + r);
                }
                s.bounds[q] = result.worstDist();
            }
        }
    }

    Dataset<T>& dataset;
    Metric metric;
    const RankKernels& kernels;
    std::vector<double> norms;  // ip, cosine: every row's squared norm
    bool wholeData = false;
    mutable ScratchPool<Scan> scans;
};

}  // namespace vorin
