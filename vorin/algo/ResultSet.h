// Collects the k nearest neighbours of one query, sorted by distance. One result set serves many
// queries in turn: init() starts a new query without clearing what the previous one left.
//
// It also carries what restricts a search, so that every kind honours it where it offers rows:
// a row filter (setFilter), the rows removed from the index searched (set by the index itself
// for the length of its search), and, made by withinRadius, a radius.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/algo/RowFilter.h"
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

    // A set that takes every row within squared distance radius of the query (at most; in the
    // metric's distance), up to cap of them. Past the cap it keeps the cap nearest and notes that
    // it was truncated (truncated()). A search into it stops at its budget whatever it holds.
    // Under l2 and cosine no distance is below 0, so a negative radius is a mistake; ip
    // distances, 1 - <x, q>, go below 0, so any radius but NaN and -inf is one to search. +inf
    // bounds nothing: the set takes every row, up to the cap.
    static ResultSet withinRadius(float radius, int cap, Metric metric = Metric::L2) {
        const bool valid = metric == Metric::InnerProduct
                               ? !std::isnan(radius) && radius != -std::numeric_limits<float>::infinity()
                               : radius >= 0.0f;
        if (!valid) {
            std::ostringstream text;
            text << radius;
            if (metric == Metric::InnerProduct)
                throw VORINException(
                    "A radius search under the ip metric needs a number or inf as its radius, "
                    "not " +
                    text.str());
            throw VORINException("A radius search needs a radius of at least 0, not " + text.str());
        }
        if (cap < 1)
            throw VORINException("A radius search needs a cap of at least one result, not " +
                                 std::to_string(cap));
        ResultSet set(cap);
        set.radiusSearch = true;
        set.radiusValue = radius;
        // Rows are taken when nearer than the bound, which is then exactly "at most radius".
        set.bound = std::nextafter(radius, std::numeric_limits<float>::infinity());
        return set;
    }

    virtual ~ResultSet() = default;

    virtual void init(std::span<const float> vec) {
        target = vec;
        count = 0;
        cut = false;
    }

    // The rows the search may return; nullptr allows all. Kept until changed: init() does not
    // clear it. The filter must outlive the searches into this set.
    void setFilter(const RowFilter* f) { filter = f; }
    const RowFilter* rowFilter() const { return filter; }
    // The rows removed from the index being searched, set by that index while its search runs
    // (see NNIndex::ExcludeRemoved).
    const RemovedRows* removedRows() const { return removed; }
    void setRemovedRows(const RemovedRows* r) { removed = r; }

    // Whether the set takes only some rows (a filter or removed rows), which some searches check
    // once to choose their path.
    bool restricted() const { return filter != nullptr || removed != nullptr; }
    // Whether row may enter the set: not removed, and allowed by the filter.
    bool allows(int row) const {
        if (removed != nullptr && removed->has(row)) return false;
        return filter == nullptr || filter->allows(row);
    }
    // Calls f(row) for every row below rows that the set allows, in increasing order; word by
    // word when the filter is a bitset.
    template <class F>
    void forEachAllowed(int rows, F&& f) const {
        const uint64_t* w = filter != nullptr ? filter->words() : nullptr;
        if (filter != nullptr && w == nullptr) {
            for (int i = 0; i < rows; ++i)
                if (allows(i)) f(i);
            return;
        }
        const size_t n = size_t(rows);
        const size_t limit = filter != nullptr ? std::min(n, filter->bitRows()) : n;
        for (size_t word = 0; word * 64 < limit; ++word) {
            uint64_t bits = w != nullptr ? w[word] : ~uint64_t{0};
            if (removed != nullptr) bits &= ~removed->word(word);
            if ((word + 1) * 64 > limit) bits &= (uint64_t{1} << (limit % 64)) - 1;
            for (; bits != 0; bits &= bits - 1)
                f(static_cast<int>(word * 64 + size_t(std::countr_zero(bits))));
        }
    }

    // Radius mode (withinRadius): its radius, and whether more rows lay within it than the cap
    // let in (the set then holds the cap nearest of those offered).
    bool radiusMode() const { return radiusSearch; }
    float radius() const { return radiusValue; }
    bool truncated() const { return cut; }

    // Whether a search may end at its budget: a k-nearest set must first be full (a search goes
    // on past its budget until it is, or until no row is left); a radius set always may.
    bool canStop() { return radiusSearch || full(); }

    // Whether a row at distance d would be refused for its distance alone: no nearer than the
    // k-th of a full set, or (radius mode) outside the radius — or, once truncated, no nearer
    // than the cap-th.
    bool refuses(float d) const {
        if (radiusSearch) return !(d < bound) || (cut && !(d < neighborDists.back()));
        return count == capacity() && !(d < neighborDists.back());
    }

    // All k entries; those at count and beyond hold what an earlier query left there.
    virtual const int* getNeighbors() { return neighborIndices.data(); }

    virtual bool full() { return count == capacity(); }

    // Rows are taken only nearer than this. In radius mode it is the least float above the
    // radius until the set is truncated, so that every row within the radius is still offered
    // and a full set learns that it was cut.
    virtual float worstDist() {
        if (radiusSearch) return cut ? neighborDists.back() : bound;
        if (count < capacity()) return std::numeric_limits<float>::max();
        return neighborDists.back();
    }

    // Offers one dataset row; returns whether it was kept. A row already held or not allowed is
    // refused, and a row that ties the current k-th distance of a full set is not taken.
    template <class E>
    bool addPoint(const E* row, int index) {
        if (!allows(index) || holds(index)) return false;
        return insert(static_cast<float>(squaredDist(target.data(), row, target.size())), index);
    }

    // The same for a row whose distance d to the target is already known, computed as addPoint
    // computes it (the double-precision sum rounded to float).
    bool addDistance(float d, int index) {
        if (!allows(index) || holds(index)) return false;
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
        if (radiusSearch) {
            if (!(d < bound)) return false;
            if (count == k) cut = true;
        }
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

    const RowFilter* filter = nullptr;
    const RemovedRows* removed = nullptr;
    bool radiusSearch = false;
    float radiusValue = 0.0f;
    float bound = std::numeric_limits<float>::max();
    bool cut = false;
};

}  // namespace vorin
