#include "vorin/algo/kmeans/Assignment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/dist.h"
#include "vorin/algo/kmeans/BoundKernels.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Parallel.h"

namespace vorin::kmeans {

namespace {

// Rows fetched this many rows ahead of the one measured.
constexpr size_t kPrefetchAhead = 4;

}  // namespace

int nearestLive(const std::vector<char>& live, const double* dists, float& best) {
    int bestCluster = -1;
    const int k = static_cast<int>(live.size());
    for (int c = 0; c < k; ++c) {
        if (!live[c]) continue;
        const float d = static_cast<float>(dists[c]);
        if (bestCluster < 0 || d < best) {
            best = d;
            bestCluster = c;
        }
    }
    return bestCluster;
}

template <class T>
Assignment<T>::Assignment(NodeRows<T> rows, int k, int threads)
    : nearest(rows.size(), 0),
      nearestDist(rows.size(), 0.0f),
      rows(rows),
      k(static_cast<size_t>(k)),
      threads(threads) {
    bounds.totalMoved.assign(this->k, 0.0);
    bounds.halfGap.assign(this->k, 0.0);
}

template <class T>
void Assignment<T>::packChosen(std::span<const std::span<T>> chosen, bool wholeRows) {
    const size_t cols = rows.cols;
    if (!wholeRows || !bytescan::available(cols)) return;
    const size_t stride = 4 * bytescan::groups(cols);
    tiles.packedMeans.resize(k * stride);
    tiles.meanNorms.resize(k);
    for (size_t c = 0; c < k; ++c)
        tiles.meanNorms[c] =
            bytescan::packQuery(chosen[c].data(), cols, tiles.packedMeans.data() + c * stride);
}

// The rows are independent of one another, so large nodes share them out over the build's
// threads.
//
// Most clusters cannot be a row's nearest, and bounds prove it without measuring them (Elkan's).
// A row at distance u from a mean b is nearer to b than to any mean c with |b - c| > 2u, and
// farther than u from c when |b - c| - u > u; its distance to c is also at least the distance last
// measured minus how far c moved since; `lower` keeps that bound with c's total movement added, so
// that moving means costs no update per row. Where a bound exceeds u by a relative margin far
// wider than the rounding of the distances, c's distance rounds to a float strictly above the
// distance to b, so c can neither win nor tie: only the other clusters are measured, with the
// kernel of a full measurement, and the same comparisons in the same order pick the same cluster.
// b starts as the row's own cluster and becomes the nearest measured so far. The row's own
// distance is always measured: the radius needs it.
template <class T>
void Assignment<T>::assignToNearestCentres(const double* means, const std::vector<char>& live) {
    const size_t n = rows.size();
    const size_t cols = rows.cols;
    if (bounds.lower.size() < n * k) bounds.lower.resize(n * k);
    const bool bounded = bounds.ready;
    if (bounded) measureGaps(means, live);
    // The chosen rows as means, whole bytes against whole bytes: exact integer sums.
    const bool exact = !bounded && !tiles.packedMeans.empty();
    const double* total = bounds.totalMoved.data();
    const size_t block = std::max<size_t>(64, n / (16 * static_cast<size_t>(std::max(threads, 1))));
    const int workers = plannedWorkers(n, block, threads);
    if (dists.size() < static_cast<size_t>(workers) * k)
        dists.resize(static_cast<size_t>(workers) * k);
    liveWords.assign((k + 63) / 64, 0);
    for (size_t c = 0; c < k; ++c)
        if (live[c]) liveWords[c / 64] |= uint64_t{1} << (c % 64);
    const uint64_t* words = liveWords.data();
    if (exact) {
        const size_t groups = bytescan::groups(cols);
        tiles.tiles.resize(static_cast<size_t>(workers) * (64 * groups + 63));
        tiles.tileTerms.resize(static_cast<size_t>(workers) * bytescan::kTileRows);
        tiles.tileSums.resize(static_cast<size_t>(workers) * k * bytescan::kTileRows);
    }
    // Plain pointers: the stores below would otherwise make the compiler reload every vector.
    const char* isLive = live.data();
    const double* halfGap = bounds.halfGap.data();
    const double* gaps = bounds.gaps.data();
    double* lowers = bounds.lower.data();
    int* nearestAt = nearest.data();
    float* nearestDistAt = nearestDist.data();
    parallelFor(n, block, threads, [&](int worker, size_t begin, size_t end) {
        if (exact) {
            assignByTiles(live, static_cast<size_t>(worker), begin, end);
            return;
        }
        double* d = dists.data() + static_cast<size_t>(worker) * k;
        for (size_t i = begin; i < end; ++i) {
            // The rows are scattered through the dataset: fetch a later one while this one is
            // measured.
            if (i + kPrefetchAhead < end) {
                prefetch(rows.at(i + kPrefetchAhead), cols * sizeof(T));
                prefetch(lowers + (i + kPrefetchAhead) * k, k * sizeof(double));
            }
            const T* row = rows.at(i);
            double* lower = lowers + i * k;
            const int a = nearestAt[i];
            if (!bounded || !isLive[a]) {
                squaredDists(row, means, k, cols, d);
                for (size_t c = 0; c < k; ++c) lower[c] = std::sqrt(d[c]) + total[c];
                float best = 0.0f;
                nearestAt[i] = nearestLive(live, d, best);
                nearestDistAt[i] = best;
                continue;
            }
            double nearestSq = squaredDist(row, means + static_cast<size_t>(a) * cols, cols);
            double u = std::sqrt(nearestSq);
            lower[a] = u + total[a];
            double limit = u * (1.0 + 1e-6) + 1e-6;
            int best = a;
            float bestDist = static_cast<float>(nearestSq);
            // Every other live mean is at least 2 halfGap[a] - u away.
            if (2.0 * halfGap[a] - u > limit) {
                nearestDistAt[i] = bestDist;
                continue;
            }
            // The nearest is the first cluster of the least rounded distance, as nearestLive
            // picks it; an infinite or undefined distance leaves that choice to nearestLive
            // over every distance. The clusters left by the bounds are found 64 at a time,
            // against the nearest measured so far, and checked again as it comes nearer.
            bool unordered = !(bestDist < std::numeric_limits<float>::infinity());
            const double* gap = gaps + static_cast<size_t>(a) * k;
            for (size_t word = 0; word * 64 < k; ++word) {
                const size_t first = word * 64;
                uint64_t left = survivors(lower + first, total + first, gap + first, u, limit,
                                          std::min<size_t>(64, k - first)) &
                                words[word];
                if (static_cast<size_t>(a) / 64 == word) left &= ~(uint64_t{1} << (a % 64));
                for (; left != 0; left &= left - 1) {
                    const int c = static_cast<int>(first) + std::countr_zero(left);
                    if (lower[c] - total[c] > limit || gap[c] - u > limit) continue;
                    const double dc = squaredDist(row, means + static_cast<size_t>(c) * cols, cols);
                    const double v = std::sqrt(dc);
                    lower[c] = v + total[c];
                    const float f = static_cast<float>(dc);
                    unordered |= !(f < std::numeric_limits<float>::infinity());
                    if (f < bestDist || (f == bestDist && c < best)) {
                        bestDist = f;
                        best = c;
                    }
                    if (dc < nearestSq) {
                        nearestSq = dc;
                        u = v;
                        limit = u * (1.0 + 1e-6) + 1e-6;
                        gap = gaps + static_cast<size_t>(c) * k;
                    }
                }
            }
            if (unordered) {
                squaredDists(row, means, k, cols, d);
                for (size_t c = 0; c < k; ++c) lower[c] = std::sqrt(d[c]) + total[c];
                best = nearestLive(live, d, bestDist);
            }
            nearestAt[i] = best;
            nearestDistAt[i] = bestDist;
        }
    });
    bounds.ready = true;
}

// The distances between live means, for the bounds: each rounded down by a relative margin far
// wider than the rounding of its sum, so that it never exceeds the true distance.
template <class T>
void Assignment<T>::measureGaps(const double* means, const std::vector<char>& live) {
    const size_t cols = rows.cols;
    std::fill(bounds.halfGap.begin(), bounds.halfGap.end(),
              std::numeric_limits<double>::infinity());
    bounds.gaps.resize(k * k);
    for (size_t c = 0; c < k; ++c) {
        if (!live[c]) continue;
        for (size_t e = c + 1; e < k; ++e) {
            if (!live[e]) continue;
            const double gap =
                std::sqrt(squaredDist(means + c * cols, means + e * cols, cols)) * (1.0 - 1e-9);
            bounds.gaps[c * k + e] = bounds.gaps[e * k + c] = gap;
            bounds.halfGap[c] = std::min(bounds.halfGap[c], gap * 0.5);
            bounds.halfGap[e] = std::min(bounds.halfGap[e], gap * 0.5);
        }
    }
}

// The first assignment of rows [begin, end) when the means are the chosen rows and all are whole
// bytes: sixteen rows at a time against every mean with the integer kernel, whose sums are the
// exact distances the double-precision kernel also reaches.
template <class T>
void Assignment<T>::assignByTiles(const std::vector<char>& live, size_t worker, size_t begin,
                                  size_t end) {
    const size_t cols = rows.cols;
    const size_t groups = bytescan::groups(cols);
    constexpr size_t R = bytescan::kTileRows;
    uint8_t* tileBytes = tiles.tiles.data() + worker * (64 * groups + 63);
    const auto at = reinterpret_cast<uintptr_t>(tileBytes);
    uint8_t* tile = tileBytes + (64 - at % 64) % 64;
    int32_t* terms = tiles.tileTerms.data() + worker * R;
    int32_t* sums = tiles.tileSums.data() + worker * k * R;
    double* d = dists.data() + worker * k;
    const double* total = bounds.totalMoved.data();
    std::span<T> tileRows[R];
    for (size_t first = begin; first < end; first += R) {
        const size_t m = std::min(R, end - first);
        for (size_t r = 0; r < m; ++r)
            tileRows[r] = rows.data[static_cast<size_t>(rows.range[first + r])];
        bytescan::packRows<T>(std::span<const std::span<T>>(tileRows, m), cols, tile, terms);
        bytescan::tileSums(tile, terms, tiles.packedMeans.data(), tiles.meanNorms.data(), k, groups,
                           sums);
        for (size_t r = 0; r < m; ++r) {
            const size_t i = first + r;
            double* lower = bounds.lower.data() + i * k;
            for (size_t c = 0; c < k; ++c) {
                d[c] = static_cast<double>(sums[c * R + r]);
                lower[c] = std::sqrt(d[c]) + total[c];
            }
            float best = 0.0f;
            nearest[i] = nearestLive(live, d, best);
            nearestDist[i] = best;
        }
    }
}

// Each step slightly widened, so that its own rounding cannot make a bound too tight.
template <class T>
void Assignment<T>::meansMoved(const double* means, const double* previous) {
    const size_t cols = rows.cols;
    for (size_t c = 0; c < k; ++c)
        bounds.totalMoved[c] +=
            std::sqrt(squaredDist(means + c * cols, previous + c * cols, cols)) * (1.0 + 1e-9) +
            1e-9;
}

template class Assignment<float>;
template class Assignment<uint8_t>;

}  // namespace vorin::kmeans
