// Collects the k nearest neighbours of one query, sorted by distance. One result set serves many
// queries in turn: init() starts a new query without clearing what the previous one left.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vorin/algo/dist.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT ResultSet {
  public:
    explicit ResultSet(int k)
        : neighborIndices(checkedCapacity(k), 0),
          neighborDists(static_cast<size_t>(k), std::numeric_limits<float>::quiet_NaN()) {}

    ResultSet(std::span<const float> vec, int k) : ResultSet(k) { init(vec); }

    virtual ~ResultSet() = default;

    virtual void init(std::span<const float> vec) {
        target = vec;
        count = 0;
    }

    // All k entries; those at count and beyond hold what an earlier query left there.
    virtual const int* getNeighbors() { return neighborIndices.data(); }

    virtual bool full() { return count == capacity(); }

    virtual float worstDist() {
        if (count < capacity()) return std::numeric_limits<float>::max();
        return neighborDists.back();
    }

    // Offers one dataset row; returns whether it was kept. A row already held is refused, and a
    // row that ties the current k-th distance of a full set is not taken.
    template <class E>
    bool addPoint(const E* row, int index) {
        if (holds(index)) return false;
        return insert(static_cast<float>(squaredDist(target.data(), row, target.size())), index);
    }

    // The same for a row whose distance d to the target is already known, computed as addPoint
    // computes it (the double-precision sum rounded to float).
    bool addDistance(float d, int index) {
        if (holds(index)) return false;
        return insert(d, index);
    }

    int capacity() const { return static_cast<int>(neighborIndices.size()); }

    std::vector<int> neighborIndices;
    std::vector<float> neighborDists;
    std::span<const float> target;
    int count = 0;

  private:
    bool holds(int index) const {
        for (int i = 0; i < count; ++i)
            if (neighborIndices[i] == index) return true;
        return false;
    }

    bool insert(float d, int index) {
        const int k = capacity();
        if (count < k) {
            neighborIndices[count] = index;
            neighborDists[count] = d;
            ++count;
        } else {
            if (!(d < neighborDists[k - 1])) return false;
            neighborIndices[k - 1] = index;
            neighborDists[k - 1] = d;
        }
        for (int i = count - 1; i > 0 && neighborDists[i - 1] > neighborDists[i]; --i) {
            std::swap(neighborIndices[i - 1], neighborIndices[i]);
            std::swap(neighborDists[i - 1], neighborDists[i]);
        }
        return true;
    }

    static size_t checkedCapacity(int k) {
        if (k < 1) throw VORINException("A result set needs room for at least one neighbour");
        return static_cast<size_t>(k);
    }
};

}  // namespace vorin
