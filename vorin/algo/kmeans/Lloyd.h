// The Lloyd refinement of one k-means node: from k chosen rows, assign every row to its nearest
// mean (Assignment.h), move every mean to the mean of its members, and repeat until no row moves
// or the iterations run out.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace vorin::kmeans {

// "max-iterations" below zero: refine until convergence.
inline constexpr int UNLIMITED = std::numeric_limits<int>::max();

struct RefineSettings {
    int maxIterations;  // UNLIMITED: until no row moves, or an assignment repeats
    int threads;        // threads sharing the large nodes' work; 0: every core
    bool wholeRows;     // every value a whole number 0..255
};

// Which cluster each row went to, and each cluster's size and radius: what the split of the node
// into children reads.
struct Partition {
    std::vector<int> belongs;  // by position in the node's range
    std::vector<int> counts;
    std::vector<float> radii;  // the largest squared distance of a member; NaN if no iteration ran
};

struct Refined {
    Partition partition;
    std::vector<double> means;  // k rows of cols values
};

// Refines the rows data[range[i]] (cols values each) into chosen.size() clusters. Nothing when the
// node is to stay a leaf: a refinement without limit that cycles forever, or rows that no
// refinement separates.
template <class T>
std::optional<Refined> refine(std::span<const std::span<T>> data, std::span<const int> range,
                              size_t cols, std::span<const std::span<T>> chosen,
                              const RefineSettings& settings);

}  // namespace vorin::kmeans
