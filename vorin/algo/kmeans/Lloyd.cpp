#include "vorin/algo/kmeans/Lloyd.h"

#include <algorithm>
#include <cstdint>

#include "vorin/algo/dist.h"
#include "vorin/algo/kmeans/Assignment.h"
#include "vorin/util/Parallel.h"

namespace vorin::kmeans {

namespace {

// Whole-byte rows: each cluster's exact sum of its members, and the cluster each row was last
// added into (-1: none yet), so that only the rows that moved change the sums.
struct IncrementalSums {
    std::vector<double> sums;         // k rows of cols
    std::vector<int> summedIn;        // by position in the node's rows
    std::vector<double> partialSums;  // the changes summed by every worker but the first
};

// Brent's cycle detection over successive assignments.
struct RepeatDetector {
    bool seen(const std::vector<int>& belongs);

    std::vector<int> saved;
    long long power = 1, lambda = 0;
};

// Without a limit, a refinement that never converges (identical points handed back and forth by
// the repair) must still end. From the first iteration on, the assignment alone determines the
// next one, so a repeated assignment proves an endless cycle; Brent's method finds it with one
// saved copy.
bool RepeatDetector::seen(const std::vector<int>& belongs) {
    if (!saved.empty() && belongs == saved) return true;
    if (saved.empty() || ++lambda == power) {
        saved = belongs;
        power *= 2;
        lambda = 0;
    }
    return false;
}

// The threads that share a node's work: nodes with less arithmetic than this are done before
// more threads would have started.
int threadsFor(size_t rows, size_t k, size_t cols, int threads) {
    constexpr size_t kParallelWork = size_t{1} << 21;
    return rows * k * cols >= kParallelWork ? threads : 1;
}

template <class T>
class Refinement {
  public:
    Refinement(NodeRows<T> rows, int k, const RefineSettings& settings)
        : rows(rows),
          k(k),
          cols(rows.cols),
          settings(settings),
          threads(threadsFor(rows.size(), static_cast<size_t>(k), rows.cols, settings.threads)),
          means(static_cast<size_t>(k) * rows.cols),
          live(static_cast<size_t>(k), 1),
          assignment(rows, k, threads) {
        part.belongs.assign(rows.size(), 0);
        part.counts.assign(static_cast<size_t>(k), 0);
        part.radii.assign(static_cast<size_t>(k), std::numeric_limits<float>::quiet_NaN());
    }

    std::optional<Refined> run(std::span<const std::span<T>> chosen);

  private:
    double* mean(int c) { return means.data() + static_cast<size_t>(c) * cols; }

    void assignToChosen(std::span<const std::span<T>> chosen);
    void recomputeMeans();
    bool reassign();
    bool refillEmptyClusters();
    bool inseparable() const;
    bool allRowsEqual() const;

    NodeRows<T> rows;
    int k;
    size_t cols;
    RefineSettings settings;
    int threads;
    std::vector<double> means;
    std::vector<double> previous;  // the means before the latest move
    std::vector<char> live;        // which clusters have members
    Partition part;
    Assignment<T> assignment;
    IncrementalSums incremental;
};

template <class T>
std::optional<Refined> Refinement<T>::run(std::span<const std::span<T>> chosen) {
    assignToChosen(chosen);
    RepeatDetector repeats;
    for (int iteration = 0; iteration < settings.maxIterations; ++iteration) {
        recomputeMeans();
        bool converged = reassign();
        converged = !refillEmptyClusters() && converged;
        if (converged) break;
        if (settings.maxIterations == UNLIMITED && repeats.seen(part.belongs)) return std::nullopt;
    }
    if (inseparable()) return std::nullopt;
    return Refined{std::move(part), std::move(means)};
}

// The chosen rows become the first means. A cluster left empty by this assignment has no mean in
// the first iteration; it keeps its chosen row and attracts no point until the repair gives it a
// member.
template <class T>
void Refinement<T>::assignToChosen(std::span<const std::span<T>> chosen) {
    for (int c = 0; c < k; ++c) std::copy(chosen[c].begin(), chosen[c].end(), mean(c));
    assignment.packChosen(chosen, settings.wholeRows);
    assignment.assignToNearestCentres(means.data(), live);
    const int n = static_cast<int>(rows.size());
    for (int i = 0; i < n; ++i) {
        const int c = assignment.nearest[i];
        part.belongs[i] = c;
        ++part.counts[c];
    }
}

// Each cluster with members moves to their mean, summed in row order in double precision; an
// empty cluster keeps its previous mean and is skipped by the next assignment.
//
// Sums of whole numbers below 2^53 are exact in any order, so with whole-byte rows each cluster
// keeps its sum from one iteration to the next and only the rows that changed cluster move
// between sums: the same exact sums, hence the same means, for a fraction of the additions.
template <class T>
void Refinement<T>::recomputeMeans() {
    previous = means;
    for (int c = 0; c < k; ++c) live[c] = part.counts[c] > 0;
    const int n = static_cast<int>(rows.size());
    if (settings.wholeRows) {
        IncrementalSums& in = incremental;
        if (in.summedIn.empty()) {
            in.sums.assign(static_cast<size_t>(k) * cols, 0.0);
            in.summedIn.assign(static_cast<size_t>(n), -1);
        }
        // The moves of large nodes are shared out: each worker sums its rows' changes apart,
        // and exact sums add up to the same whatever the split.
        const size_t kc = static_cast<size_t>(k) * cols;
        const size_t block = std::max<size_t>(
            256, static_cast<size_t>(n) / (4 * static_cast<size_t>(std::max(threads, 1))));
        const int workers = plannedWorkers(static_cast<size_t>(n), block, threads);
        if (workers > 1) in.partialSums.assign(static_cast<size_t>(workers - 1) * kc, 0.0);
        parallelFor(
            static_cast<size_t>(n), block, threads, [&](int worker, size_t begin, size_t end) {
                double* sums = worker == 0
                                   ? in.sums.data()
                                   : in.partialSums.data() + static_cast<size_t>(worker - 1) * kc;
                for (size_t i = begin; i < end; ++i) {
                    const int c = part.belongs[i];
                    const int was = in.summedIn[i];
                    if (c == was) continue;
                    const T* row = rows.at(i);
                    if (was >= 0) {
                        double* from = sums + static_cast<size_t>(was) * cols;
                        for (size_t j = 0; j < cols; ++j) from[j] -= static_cast<double>(row[j]);
                    }
                    double* to = sums + static_cast<size_t>(c) * cols;
                    for (size_t j = 0; j < cols; ++j) to[j] += static_cast<double>(row[j]);
                    in.summedIn[i] = c;
                }
            });
        for (int w = 1; w < workers; ++w) {
            const double* partial = in.partialSums.data() + static_cast<size_t>(w - 1) * kc;
            for (size_t j = 0; j < kc; ++j) in.sums[j] += partial[j];
        }
        for (int c = 0; c < k; ++c) {
            if (!live[c]) continue;
            const double* sum = in.sums.data() + static_cast<size_t>(c) * cols;
            double* m = mean(c);
            for (size_t j = 0; j < cols; ++j) m[j] = sum[j] / part.counts[c];
        }
    } else {
        for (int c = 0; c < k; ++c)
            if (live[c]) std::fill(mean(c), mean(c) + cols, 0.0);
        for (int i = 0; i < n; ++i) {
            const T* row = rows.at(static_cast<size_t>(i));
            double* sum = mean(part.belongs[i]);
            for (size_t j = 0; j < cols; ++j) sum[j] += static_cast<double>(row[j]);
        }
        for (int c = 0; c < k; ++c) {
            if (!live[c]) continue;
            double* sum = mean(c);
            for (size_t j = 0; j < cols; ++j) sum[j] /= part.counts[c];
        }
    }
    assignment.meansMoved(means.data(), previous.data());
}

// Moves every row to its nearest live mean and records each cluster's radius (the largest
// squared distance of a member to its mean). True when no row moved.
template <class T>
bool Refinement<T>::reassign() {
    assignment.assignToNearestCentres(means.data(), live);
    std::fill(part.radii.begin(), part.radii.end(), 0.0f);
    bool converged = true;
    const int n = static_cast<int>(rows.size());
    for (int i = 0; i < n; ++i) {
        const float d = assignment.nearestDist[i];
        const int c = assignment.nearest[i];
        if (d > part.radii[c]) part.radii[c] = d;
        if (c != part.belongs[i]) {
            --part.counts[part.belongs[i]];
            ++part.counts[c];
            part.belongs[i] = c;
            converged = false;
        }
    }
    return converged;
}

// Gives each empty cluster the first row of the next cluster (in cyclic order) that has at least
// two. True when some cluster was refilled.
template <class T>
bool Refinement<T>::refillEmptyClusters() {
    bool refilled = false;
    for (int c = 0; c < k; ++c) {
        if (part.counts[c] != 0) continue;
        int j = (c + 1) % k;
        while (part.counts[j] < 2) j = (j + 1) % k;
        const auto moved = std::find(part.belongs.begin(), part.belongs.end(), j);
        --part.counts[j];
        ++part.counts[c];
        *moved = c;
        refilled = true;
    }
    return refilled;
}

// A node that cannot be separated would be split into itself forever: with no refinement,
// identical points all fall to the first of their identical centres.
template <class T>
bool Refinement<T>::inseparable() const {
    const int n = static_cast<int>(rows.size());
    return settings.maxIterations == 0 &&
           std::find(part.counts.begin(), part.counts.end(), n) != part.counts.end() &&
           allRowsEqual();
}

template <class T>
bool Refinement<T>::allRowsEqual() const {
    const T* first = rows.at(0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const float d = static_cast<float>(squaredDist(rows.at(i), first, cols));
        if (d != 0.0f) return false;
    }
    return true;
}

}  // namespace

template <class T>
std::optional<Refined> refine(std::span<const std::span<T>> data, std::span<const int> range,
                              size_t cols, std::span<const std::span<T>> chosen,
                              const RefineSettings& settings) {
    Refinement<T> refinement(NodeRows<T>{data, range, cols}, static_cast<int>(chosen.size()),
                             settings);
    return refinement.run(chosen);
}

template std::optional<Refined> refine<float>(std::span<const std::span<float>>,
                                              std::span<const int>, size_t,
                                              std::span<const std::span<float>>,
                                              const RefineSettings&);
template std::optional<Refined> refine<uint8_t>(std::span<const std::span<uint8_t>>,
                                                std::span<const int>, size_t,
                                                std::span<const std::span<uint8_t>>,
                                                const RefineSettings&);

}  // namespace vorin::kmeans
