// Where rows are assigned to centres: every row of a k-means node to its nearest live mean, the
// same cluster that measuring every distance would pick, with Elkan's bounds proving most
// distances unneeded, and the first assignment of whole-byte rows to the chosen rows summed
// sixteen rows at a time in integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorin::kmeans {

// A node's rows as the refinement reads them: position i is row range[i] of data.
template <class T>
struct NodeRows {
    std::span<const std::span<T>> data;
    std::span<const int> range;
    size_t cols;

    size_t size() const { return range.size(); }
    const T* at(size_t i) const { return data[static_cast<size_t>(range[i])].data(); }
};

// Elkan's bounds, kept from one assignment to the next. Distances here are plain, not squared.
struct Bounds {
    std::vector<double> lower;       // k per row: a distance measured plus its mean's moves then
    std::vector<double> totalMoved;  // k: how far each mean has moved in all
    std::vector<double> halfGap;     // k: half of each mean's distance to its nearest other
    std::vector<double> gaps;        // k by k: the distance between two live means, rounded down
    bool ready = false;              // lower holds bounds of an earlier assignment
};

// Whole-byte rows against the chosen rows as means: the means packed for the exact integer kernel
// (empty when it does not run), and per worker a tile of rows with its terms and sums.
struct ByteTiles {
    std::vector<int8_t> packedMeans;
    std::vector<int32_t> meanNorms;
    std::vector<uint8_t> tiles;
    std::vector<int32_t> tileTerms, tileSums;
};

template <class T>
class Assignment {
  public:
    // k clusters over rows, shared out over threads workers (0: every core).
    Assignment(NodeRows<T> rows, int k, int threads);

    // The chosen rows, about to be the first means, packed for the integer kernel when the rows
    // are whole bytes and the kernel runs.
    void packChosen(std::span<const std::span<T>> chosen, bool wholeRows);

    // Every row's nearest cluster among the live ones (live[c] != 0), and its distance rounded to
    // float, into nearest and nearestDist; means holds k rows of cols.
    void assignToNearestCentres(const double* means, const std::vector<char>& live);

    // Adds to the bounds how far each mean moved from previous to means.
    void meansMoved(const double* means, const double* previous);

    std::vector<int> nearest;  // by position in the node's rows
    std::vector<float> nearestDist;

  private:
    void measureGaps(const double* means, const std::vector<char>& live);
    void assignByTiles(const std::vector<char>& live, size_t worker, size_t begin, size_t end);

    NodeRows<T> rows;
    size_t k;
    int threads;
    Bounds bounds;
    ByteTiles tiles;
    std::vector<double> dists;        // k per worker
    std::vector<uint64_t> liveWords;  // bit c % 64 of word c / 64: cluster c has members
};

// The nearest cluster with members and its distance (rounded to float; ties go to the lower
// cluster), from dists, a row's distances to all k means.
int nearestLive(const std::vector<char>& live, const double* dists, float& best);

extern template class Assignment<float>;
extern template class Assignment<uint8_t>;

}  // namespace vorin::kmeans
