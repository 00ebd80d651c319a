/*
 * Picks the starting centres of a k-means split in three ways and keeps the pickers in one map per
 * element type, where a caller finds them by name. Each picker takes its rows through indices,
 * collects views of them in a thread-local vector and returns a span over that vector, so threads
 * do not disturb one another but a second call on the same thread overwrites the first result. The
 * map is empty until the registration at the end has run, so that must come before any lookup.
 */
#include "vorin/algo/kmeans/KMeansCenters.h"

#include <algorithm>
#include <vector>

#include "vorin/algo/dist.h"
#include "vorin/util/Random.h"

namespace vorin {

namespace {

template <class T>
const T* rowOf(std::span<const std::span<T>> rows, int i) {
    return rows[static_cast<size_t>(i)].data();
}

}  // namespace

template <class T>
std::map<std::string, CenterChooser<T>>& centerAlgs() {
    // Built on the first call, so the map exists whenever registration or a lookup first asks for
    // it.
    static std::map<std::string, CenterChooser<T>> algs;
    return algs;
}

template std::map<std::string, CenterChooser<float>>& centerAlgs<float>();
template std::map<std::string, CenterChooser<uint8_t>>& centerAlgs<uint8_t>();

namespace centers {

template <class T>
std::span<const std::span<T>> random(int k, std::span<const std::span<T>> rows,
                                     std::span<const int> indices) {
    thread_local std::vector<std::span<T>> chosen;
    thread_local DistinctRandom picks(0);
    chosen.clear();
    const int n = static_cast<int>(indices.size());
    picks.init(n);
    while (static_cast<int>(chosen.size()) < k) {
        const int p = picks.nextRandom();
        // A negative draw means the indices have run out, so the result may be shorter than k; the
        // caller has to check its size.
        if (p < 0) break;
        const std::span<T> candidate = rows[static_cast<size_t>(indices[p])];
        bool duplicate = false;
        for (const auto& accepted : chosen) {
            const float d = static_cast<float>(
                squaredDist(candidate.data(), accepted.data(), candidate.size()));
            // The distance is squared, so this treats rows less than 1e-8 apart as equal. Every
            // candidate is compared with all rows accepted so far, which makes the cost grow with
            // the square of k.
            if (d < 1e-16) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) chosen.push_back(candidate);
    }
    return chosen;
}

template <class T>
std::span<const std::span<T>> gonzales(int k, std::span<const std::span<T>> rows,
                                       std::span<const int> indices) {
    thread_local std::vector<std::span<T>> chosen;
    thread_local std::vector<float> nearestDist;  // distance of each point to its nearest centre
    chosen.clear();
    const int n = static_cast<int>(indices.size());
    if (n <= 0 || k <= 0) return {};
    const int first = static_cast<int>(next_random(static_cast<uint32_t>(n)));
    chosen.push_back(rows[static_cast<size_t>(indices[first])]);
    if (k <= 1) return chosen;

    const size_t cols = chosen[0].size();
    // The buffer only grows, so entries from n on may be left over from a larger node; every loop
    // here stops at n.
    nearestDist.resize(std::max(nearestDist.size(), static_cast<size_t>(n)));
    for (int j = 0; j < n; ++j) {
        nearestDist[j] =
            static_cast<float>(squaredDist(rowOf(rows, indices[j]), chosen[0].data(), cols));
    }
    for (int index = 1; index < k; ++index) {
        int best = -1;
        float bestDist = 0.0f;
        for (int j = 0; j < n; ++j) {
            // The strict comparison against a start of 0 means a row that coincides with a centre
            // is never taken. When all rows do, best stays -1 and fewer than k centres are
            // returned.
            if (nearestDist[j] > bestDist) {
                best = j;
                bestDist = nearestDist[j];
            }
        }
        if (best == -1) return chosen;
        const std::span<T> accepted = rows[static_cast<size_t>(indices[best])];
        chosen.push_back(accepted);
        for (int j = 0; j < n; ++j) {
            const float d =
                static_cast<float>(squaredDist(rowOf(rows, indices[j]), accepted.data(), cols));
            // Only the newest centre can lower a row's distance, so one comparison per row keeps
            // nearestDist current without measuring the earlier centres again.
            if (d < nearestDist[j]) nearestDist[j] = d;
        }
    }
    return chosen;
}

template <class T>
std::span<const std::span<T>> kmeanspp(int k, std::span<const std::span<T>> rows,
                                       std::span<const int> indices) {
    thread_local std::vector<std::span<T>> chosen;
    thread_local std::vector<double> closestDistSq;
    chosen.clear();
    const int n = static_cast<int>(indices.size());
    if (n <= 0 || k <= 0) return {};
    closestDistSq.resize(std::max(closestDistSq.size(), static_cast<size_t>(n)));

    const int first = static_cast<int>(next_random(static_cast<uint32_t>(n)));
    chosen.push_back(rows[static_cast<size_t>(indices[first])]);
    const size_t cols = chosen[0].size();
    double pot = 0.0;
    for (int i = 0; i < n; ++i) {
        closestDistSq[i] = squaredDist(rowOf(rows, indices[i]), chosen[0].data(), cols);
        pot += closestDistSq[i];
    }
    if (k <= 1) return chosen;

    for (int c = 1; c < k; ++c) {
        double target = next_random() * pot;
        int p = 0;
        // Walks the rows, using up target by each row's weight. With weights 0, 4, 1, 5 and a
        // target of 5, it falls to 5, then 1, and stops at p = 2. The p < n - 1 limit yields the
        // last row if rounding leaves some target over.
        while (p < n - 1 && !(closestDistSq[p] >= target)) {
            target -= closestDistSq[p];
            ++p;
        }
        const std::span<T> accepted = rows[static_cast<size_t>(indices[p])];
        double newPot = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = squaredDist(rowOf(rows, indices[i]), accepted.data(), cols);
            closestDistSq[i] = std::min(closestDistSq[i], d);
            // The potential is summed afresh from the lowered distances, so it matches the weights
            // the next draw walks through. Once it is 0, the draw stops at the first row, so a row
            // can be returned more than once.
            newPot += closestDistSq[i];
        }
        chosen.push_back(accepted);
        pot = newPot;
    }
    return chosen;
}

#define VORIN_INSTANTIATE_CHOOSERS(T)                                                      \
    template std::span<const std::span<T>> random<T>(int, std::span<const std::span<T>>,   \
                                                     std::span<const int>);                \
    template std::span<const std::span<T>> gonzales<T>(int, std::span<const std::span<T>>, \
                                                       std::span<const int>);              \
    template std::span<const std::span<T>> kmeanspp<T>(int, std::span<const std::span<T>>, \
                                                       std::span<const int>);
VORIN_INSTANTIATE_CHOOSERS(float)
VORIN_INSTANTIATE_CHOOSERS(uint8_t)
#undef VORIN_INSTANTIATE_CHOOSERS

}  // namespace centers

namespace {

template <class T>
void registerChoosers() {
    auto& algs = centerAlgs<T>();
    algs["random"] = &centers::random<T>;
    algs["gonzales"] = &centers::gonzales<T>;
    algs["kmeanspp"] = &centers::kmeanspp<T>;
}

}  // namespace

// Running this again merely assigns the same entries.
void registerCenterChoosers() {
    registerChoosers<float>();
    registerChoosers<uint8_t>();
}

}  // namespace vorin
