// The caller's 64-bit id of every row of an index, and the row of every id. Index kinds know rows
// only; this table, held by NNIndex beside its kind, is what lets callers name rows by their own
// keys. An index whose rows were never given ids, never removed nor moved keeps the identity (the
// id of a row is its number) and spends nothing on it, so it behaves and saves as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// Ids a caller got wrong (a negative one, one given twice or already held, an unknown one, a list
// of the wrong length); bindings that tell the caller's mistakes apart (Python's ValueError) catch
// it by type.
class VORIN_EXPORT IdError : public VORINException {
  public:
    using VORINException::VORINException;
};

class VORIN_EXPORT RowIds {
  public:
    // The id of a row that holds no point (a removed one), and the row of an unknown id.
    static constexpr int64_t NONE = -1;

    explicit RowIds(size_t rows = 0) { reset(rows); }

    // rows rows whose ids are their row numbers.
    void reset(size_t rows);

    // The rows the table covers, removed ones included.
    size_t rows() const { return identity_ ? rows_ : byRow_.size(); }
    // The rows that hold an id.
    size_t live() const { return identity_ ? rows_ : live_; }
    bool identity() const { return identity_; }

    // row < rows(): its id, or NONE for a removed row.
    int64_t idOf(size_t row) const {
        return identity_ ? static_cast<int64_t>(row) : byRow_[row];
    }
    // The row holding id, or NONE.
    int64_t rowOf(int64_t id) const;

    // Refuses (VORINException, nothing changed) a batch of new ids with a negative one, one given
    // twice, or one the index already holds; names the id and its places.
    void checkNew(std::span<const int64_t> ids) const;
    // The ids rows added without ids of their own take: count ids on from the largest the table
    // ever held (the row numbers after the existing rows, as long as ids are the identity).
    std::vector<int64_t> defaults(size_t count) const;

    // Gives row its id (checked new): row is rows() (a row after the others) or a removed row.
    void place(size_t row, int64_t id);
    // Takes id away from its row, which then holds no point; returns that row. The id must be held.
    size_t drop(int64_t id);
    // Renumbers the rows: oldToNew[r] is the new number of row r or NONE for a row that goes
    // (a row holding an id never goes); newRows rows remain.
    void remap(std::span<const int64_t> oldToNew, size_t newRows);

    // Every row's id in row order (NONE for a removed row).
    std::vector<int64_t> table() const;
    // Takes a table as table() gives it; refuses (VORINException naming the fault) ids below
    // NONE and an id held by two rows, and changes nothing then.
    void setTable(std::vector<int64_t> byRow);

    // The largest id the table ever held (-1 for none), which defaults() continues after. A
    // table read back from a file is told the saved one's; a value below an id held is refused.
    int64_t largest() const { return largest_; }
    void setLargest(int64_t largest);

    // Bytes of the explicit table and its hash; 0 for the identity.
    size_t memoryBytes() const;

  private:
    void materialise();
    void grow();
    size_t slotOf(int64_t id) const;
    void insertKey(int64_t id, uint32_t row);
    void eraseKey(int64_t id);

    bool identity_ = true;
    size_t rows_ = 0;              // identity: the row count
    int64_t largest_ = -1;         // the largest id ever held
    std::vector<int64_t> byRow_;   // explicit: each row's id or NONE
    size_t live_ = 0;
    // id -> row: open addressing with linear probing, EMPTY_KEY where free; at most half full.
    std::vector<int64_t> keys_;
    std::vector<uint32_t> values_;
};

}  // namespace vorin
