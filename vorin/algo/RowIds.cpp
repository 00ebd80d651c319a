/*
 * Keeps two views of one pairing, ids by row and rows by id, in step with each other. While each
 * row's id is its own number, only counts are stored; the first removal, renumbering or
 * out-of-sequence id turns that into a vector and a hash table. From then on placing or dropping
 * an id changes both, and renumbering rebuilds both. The largest id ever held is tracked apart, so
 * that default ids do not reuse a dropped one. New ids must pass checkNew before place, which does
 * not look for an id already held.
 */
#include "vorin/algo/RowIds.h"

#include <algorithm>
#include <limits>
#include <bit>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Equal to NONE, and free to mark an empty slot because the ids stored are non-negative.
constexpr int64_t EMPTY_KEY = -1;

// The finaliser of splitmix64: consecutive ids (the common case) spread over the whole table.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string at(size_t position) { return "position " + std::to_string(position); }

}  // namespace

void RowIds::reset(size_t rows) {
    identity_ = true;
    rows_ = rows;
    // With no rows this is -1, so the first default id is 0.
    largest_ = static_cast<int64_t>(rows) - 1;
    byRow_.clear();
    byRow_.shrink_to_fit();
    keys_.clear();
    keys_.shrink_to_fit();
    values_.clear();
    values_.shrink_to_fit();
    live_ = 0;
}

int64_t RowIds::rowOf(int64_t id) const {
    if (identity_) return id >= 0 && static_cast<uint64_t>(id) < rows_ ? id : NONE;
    // A negative id must stop here: -1 equals EMPTY_KEY, so the probe would take a free slot for a
    // match and return its stale row.
    if (id < 0 || keys_.empty()) return NONE;
    const size_t s = slotOf(id);
    return keys_[s] == id ? static_cast<int64_t>(values_[s]) : NONE;
}

void RowIds::checkNew(std::span<const int64_t> ids) const {
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0)
            throw IdError("Ids must be non-negative; got " + std::to_string(ids[i]) +
                                 " at " + at(i));
        const int64_t row = rowOf(ids[i]);
        if (row != NONE)
            throw IdError("The id " + std::to_string(ids[i]) + " (at " + at(i) +
                                 ") is already in the index, at row " + std::to_string(row));
    }
    // Sorting a copy finds a repeat in n log n without a second table; the first places are then
    // looked up for the message alone.
    std::vector<int64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeat == sorted.end()) return;
    const int64_t id = *repeat;
    const size_t first = static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    // The second search starts one past the first hit: for ids 7, 3, 7 the message names positions
    // 0 and 2.
    const size_t second = static_cast<size_t>(
        std::find(ids.begin() + static_cast<ptrdiff_t>(first) + 1, ids.end(), id) - ids.begin());
    throw IdError("The id " + std::to_string(id) + " is given twice, at " + at(first) +
                         " and " + at(second));
}

std::vector<int64_t> RowIds::defaults(size_t count) const {
    // The ids left after largest_ (at least -1), counted without overflowing when it is -1.
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    // With largest_ at -1 this is 2^63, which fits only the unsigned type; at top, largest_ + 1
    // would itself overflow, hence the separate case.
    const uint64_t left = largest_ == top ? 0 : static_cast<uint64_t>(top - (largest_ + 1)) + 1;
    if (count > left)
        throw IdError("No ids are left after " + std::to_string(largest_) +
                             " for rows added without ids; give them ids");
    std::vector<int64_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = largest_ + 1 + static_cast<int64_t>(i);
    return out;
}

void RowIds::place(size_t row, int64_t id) {
    // The identity survives only if the next row takes its own number: with 3 rows, id 3 at row 3
    // keeps it, id 10 does not.
    if (identity_ && row == rows_ && id == static_cast<int64_t>(rows_)) {
        ++rows_;
        largest_ = std::max(largest_, id);
        return;
    }
    materialise();
    if (row > byRow_.size() || (row < byRow_.size() && byRow_[row] != NONE))
        throw VORINException("Row " + std::to_string(row) + " cannot take a new id: it is " +
                             (row > byRow_.size() ? "beyond the index's rows" : "in use"));
    if (row == byRow_.size()) byRow_.push_back(NONE);
    // Growing before the insert keeps the table at most half full, so a probe meets a free slot
    // and ends. With 16 slots the ninth id triggers it (18 > 16).
    if (2 * (live_ + 1) > keys_.size()) grow();
    insertKey(id, static_cast<uint32_t>(row));
    byRow_[row] = id;
    ++live_;
    largest_ = std::max(largest_, id);
}

size_t RowIds::drop(int64_t id) {
    const int64_t row = rowOf(id);
    if (row == NONE) throw IdError("The index has no row with id " + std::to_string(id));
    // The row found above stays valid, since materialising keeps the numbering. largest_ is left
    // alone, so defaults() will not hand this id out again.
    materialise();
    eraseKey(id);
    byRow_[static_cast<size_t>(row)] = NONE;
    --live_;
    return static_cast<size_t>(row);
}

void RowIds::remap(std::span<const int64_t> oldToNew, size_t newRows) {
    if (oldToNew.size() != rows())
        throw VORINException("A row map of " + std::to_string(oldToNew.size()) +
                             " rows cannot renumber " + std::to_string(rows()));
    // Filled apart from the live table, so a map refused halfway leaves the ids as they were. Ids
    // 5, NONE, 9 under the map 0, NONE, 1 become 5, 9.
    std::vector<int64_t> next(newRows, NONE);
    for (size_t r = 0; r < oldToNew.size(); ++r) {
        const int64_t to = oldToNew[r];
        const int64_t id = idOf(r);
        if (to == NONE) {
            if (id != NONE)
                throw VORINException("Row " + std::to_string(r) + " holds the id " +
                                     std::to_string(id) + " and cannot be dropped");
            continue;
        }
        if (to < 0 || static_cast<size_t>(to) >= newRows || next[static_cast<size_t>(to)] != NONE)
            throw VORINException("The row map sends row " + std::to_string(r) + " to " +
                                 std::to_string(to) + ", which is out of range or taken");
        next[static_cast<size_t>(to)] = id;
    }
    // setTable works out the largest id from the rows it is given, which would forget dropped ids
    // above them.
    const int64_t largest = largest_;
    setTable(std::move(next));
    largest_ = std::max(largest_, largest);
}

std::vector<int64_t> RowIds::table() const {
    if (!identity_) return byRow_;
    std::vector<int64_t> out(rows_);
    for (size_t i = 0; i < rows_; ++i) out[i] = static_cast<int64_t>(i);
    return out;
}

void RowIds::setTable(std::vector<int64_t> byRow) {
    RowIds next;
    next.identity_ = false;
    // slotOf masks the hash, so the size must be a power of two; twice the rows keeps it half
    // full. Nine rows give 18, rounded up to 32.
    next.keys_.assign(std::bit_ceil(std::max<size_t>(16, 2 * byRow.size())), EMPTY_KEY);
    next.values_.assign(next.keys_.size(), 0);
    for (size_t r = 0; r < byRow.size(); ++r) {
        const int64_t id = byRow[r];
        if (id == NONE) continue;
        if (id < NONE)
            throw VORINException("Row " + std::to_string(r) + " has the id " +
                                 std::to_string(id) + "; ids are non-negative");
        // Returns either a free slot or the one already holding id, so a single probe serves both
        // the duplicate check and the insert.
        const size_t s = next.slotOf(id);
        if (next.keys_[s] == id)
            throw VORINException("The id " + std::to_string(id) + " is held by rows " +
                                 std::to_string(next.values_[s]) + " and " + std::to_string(r));
        next.keys_[s] = id;
        next.values_[s] = static_cast<uint32_t>(r);
        ++next.live_;
        next.largest_ = std::max(next.largest_, id);
    }
    next.byRow_ = std::move(byRow);
    *this = std::move(next);
}

void RowIds::setLargest(int64_t largest) {
    int64_t held = NONE;
    for (size_t r = 0; r < rows(); ++r) held = std::max(held, idOf(r));
    if (largest < held)
        throw VORINException("The largest id ever held is given as " + std::to_string(largest) +
                             ", below the id " + std::to_string(held) + " a row holds");
    largest_ = largest;
}

size_t RowIds::memoryBytes() const {
    // Counts capacity, not size, since spare room is held memory too.
    return byRow_.capacity() * sizeof(int64_t) + keys_.capacity() * sizeof(int64_t) +
           values_.capacity() * sizeof(uint32_t);
}

void RowIds::materialise() {
    if (!identity_) return;
    // setLargest may have raised this above the last row number, and setTable would lower it
    // again.
    const int64_t largest = largest_;
    setTable(table());
    largest_ = std::max(largest_, largest);
}

void RowIds::grow() {
    std::vector<int64_t> keys(std::max<size_t>(16, 2 * keys_.size()), EMPTY_KEY);
    std::vector<uint32_t> values(keys.size(), 0);
    // After the swap the locals hold the old table. Each key is probed afresh, because the wider
    // mask can change its home slot.
    keys_.swap(keys);
    values_.swap(values);
    for (size_t s = 0; s < keys.size(); ++s)
        if (keys[s] != EMPTY_KEY) insertKey(keys[s], values[s]);
}

// The slot holding id, or the free slot where it would go.
size_t RowIds::slotOf(int64_t id) const {
    const size_t mask = keys_.size() - 1;
    size_t s = static_cast<size_t>(mix(static_cast<uint64_t>(id))) & mask;
    while (keys_[s] != EMPTY_KEY && keys_[s] != id) s = (s + 1) & mask;
    return s;
}

void RowIds::insertKey(int64_t id, uint32_t row) {
    const size_t s = slotOf(id);
    keys_[s] = id;
    values_[s] = row;
}

// Backward-shift deletion: every key after the hole that would be found through it moves into it,
// so lookups never need tombstones.
void RowIds::eraseKey(int64_t id) {
    const size_t mask = keys_.size() - 1;
    size_t hole = slotOf(id);
    keys_[hole] = EMPTY_KEY;
    for (size_t s = (hole + 1) & mask; keys_[s] != EMPTY_KEY; s = (s + 1) & mask) {
        const size_t home = static_cast<size_t>(mix(static_cast<uint64_t>(keys_[s]))) & mask;
        // The key at s may fill the hole when its home is not cyclically within (hole, s].
        const bool between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
        if (between) continue;
        keys_[hole] = keys_[s];
        values_[hole] = values_[s];
        keys_[s] = EMPTY_KEY;
        hole = s;
    }
}

}  // namespace vorin
