/*
 * Keeps the set of removed rows that searches consult while removals run beside them. Writers take
 * turns under removalLock, while readers take no lock and follow the pointer published in marks.
 * When the index outgrows its set, a larger one is filled and then published, and the old one
 * waits in retired. The marks can also leave as plain words and come back, the way back ending in
 * removeRows.
 */
#include "vorin/algo/NNIndex.h"

#include <algorithm>
#include <string>

namespace vorin {

// Everything is checked before anything is marked, so a refused call leaves the index as it was.
void NNIndex::removeRows(std::span<const int> rows) {
    if (rows.empty()) return;
    std::lock_guard hold(removalLock);
    const int n = size();
    // Relaxed is enough, since marks is stored only under removalLock, which is held here.
    const RemovedRows* current = marks.load(std::memory_order_relaxed);
    std::vector<int> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end());
    // Goes through the rows as given, not sorted, so the error names the caller's first bad one.
    for (const int row : rows) {
        if (row < 0 || row >= n)
            throw VORINException("Cannot remove row " + std::to_string(row) + ": the index has " +
                                 std::to_string(n) + " rows");
        if (current != nullptr && current->has(row))
            throw VORINException("Cannot remove row " + std::to_string(row) +
                                 ": it is already removed");
    }
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end())
        throw VORINException("Cannot remove row " + std::to_string(*twice) + ": it is given twice");

    if (current == nullptr || current->rows() < size_t(n)) {
        // Room for half as many rows again as the index has, so that a graph growing by adds
        // does not copy the marks on every removal.
        auto grown = std::make_unique<RemovedRows>(size_t(n) + size_t(n) / 2);
        // Each round clears the lowest set bit, so only removed rows are visited: bit 3 of word 1
        // gives row 67.
        if (current != nullptr)
            for (size_t w = 0; w < current->words(); ++w)
                for (uint64_t bits = current->word(w); bits != 0; bits &= bits - 1)
                    grown->mark(static_cast<int>(w * 64 + size_t(std::countr_zero(bits))));
        for (const int row : sorted) grown->mark(row);
        // Published only once fully marked: the release pairs with the acquire in removalMarks, so
        // a search that sees the new set sees its marks too.
        marks.store(grown.get(), std::memory_order_release);
        retired.push_back(std::move(grown));
    } else {
        RemovedRows* own = retired.back().get();
        for (const int row : sorted) own->mark(row);
    }
    removedTotal.fetch_add(static_cast<int>(sorted.size()), std::memory_order_acq_rel);
}

std::vector<uint64_t> NNIndex::removedWords() const {
    const size_t n = static_cast<size_t>(std::max(size(), 0));
    std::vector<uint64_t> words((n + 63) / 64, 0);
    if (const RemovedRows* current = removalMarks())
        for (size_t w = 0; w < words.size(); ++w) words[w] = current->word(w);
    return words;
}

void NNIndex::restoreRemoved(std::span<const uint64_t> words) {
    const int n = size();
    const size_t expected = (static_cast<size_t>(std::max(n, 0)) + 63) / 64;
    if (words.size() != expected)
        throw VORINException("Removal marks of " + std::to_string(words.size()) +
                             " words do not fit an index of " + std::to_string(n) + " rows");
    std::vector<int> rows;
    for (size_t w = 0; w < words.size(); ++w)
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            const size_t row = w * 64 + size_t(std::countr_zero(bits));
            // With 70 rows there are two words, and bit 6 of the second would be row 70, one past
            // the end.
            if (row >= size_t(n))
                throw VORINException("Removal marks name row " + std::to_string(row) +
                                     " of an index of " + std::to_string(n) + " rows");
            rows.push_back(static_cast<int>(row));
        }
    if (removedCount() != 0)
        throw VORINException("Removal marks are restored only on an index that removed nothing");
    removeRows(rows);
}

void NNIndex::clearRemoved(const std::unique_lock<std::mutex>& held) {
    if (held.mutex() != &removalLock || !held.owns_lock())
        throw VORINException("Removal marks are cleared only with removals held off");
    // Unpublished before the sets are freed; a search still holding the old pointer would read
    // freed memory, so none may be running.
    marks.store(nullptr, std::memory_order_release);
    retired.clear();
    removedTotal.store(0, std::memory_order_release);
}

}  // namespace vorin
