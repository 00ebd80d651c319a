// The id table beside an index: lookups both ways agree with a plain map through any sequence of
// placements, drops and renumberings, and every refusal leaves the table as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "vorin/algo/RowIds.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using ::testing::HasSubstr;

template <class F>
std::string errorOf(F&& body) {
    try {
        body();
    } catch (const VORINException& e) {
        return e.what();
    }
    return "";
}

// Every row and every id of the reference, looked up both ways, plus ids that are not there.
void expectSame(const RowIds& ids, const std::map<int64_t, size_t>& byId, size_t rows) {
    ASSERT_EQ(ids.rows(), rows);
    ASSERT_EQ(ids.live(), byId.size());
    std::vector<int64_t> table(rows, RowIds::NONE);
    for (const auto& [id, row] : byId) {
        EXPECT_EQ(ids.rowOf(id), static_cast<int64_t>(row)) << "id " << id;
        table[row] = id;
    }
    for (size_t r = 0; r < rows; ++r) EXPECT_EQ(ids.idOf(r), table[r]) << "row " << r;
    EXPECT_EQ(ids.table(), table);
    for (int64_t missing : {int64_t(-5), int64_t(1) << 50, int64_t(999'999)})
        if (!byId.count(missing)) {
            EXPECT_EQ(ids.rowOf(missing), RowIds::NONE);
        }
}

TEST(RowIds, TheIdentityAnswersRowNumbersAndCostsNothing) {
    RowIds ids(5);
    EXPECT_TRUE(ids.identity());
    EXPECT_EQ(ids.memoryBytes(), 0u);
    EXPECT_EQ(ids.idOf(3), 3);
    EXPECT_EQ(ids.rowOf(4), 4);
    EXPECT_EQ(ids.rowOf(5), RowIds::NONE);
    EXPECT_EQ(ids.defaults(2), (std::vector<int64_t>{5, 6}));
    // Adds with the default ids keep the identity.
    ids.place(5, 5);
    EXPECT_TRUE(ids.identity());
    EXPECT_EQ(ids.rows(), 6u);
    // Anything else makes it a table, with the same answers.
    ids.place(6, 100);
    EXPECT_FALSE(ids.identity());
    expectSame(ids, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {100, 6}}, 7);
    EXPECT_EQ(ids.defaults(1), (std::vector<int64_t>{101}));
}

TEST(RowIds, ManyPlacementsDropsAndRenumberingsAgreeWithAMap) {
    std::mt19937_64 gen(7);
    RowIds ids(0);
    std::map<int64_t, size_t> byId;
    std::vector<size_t> freeRows;
    size_t rows = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = gen() % 10;
        if (what < 6 || byId.empty()) {
            // Ids clustered in a few runs, so probing chains collide and wrap.
            int64_t id;
            do id = static_cast<int64_t>((gen() % 4) << 40 | (gen() % 3000));
            while (byId.count(id));
            size_t row = rows;
            if (!freeRows.empty() && gen() % 2) {
                row = freeRows.back();
                freeRows.pop_back();
            }
            ids.place(row, id);
            if (row == rows) ++rows;
            byId[id] = row;
        } else if (what < 9) {
            auto it = byId.begin();
            std::advance(it, static_cast<long>(gen() % byId.size()));
            EXPECT_EQ(ids.drop(it->first), it->second);
            freeRows.push_back(it->second);
            byId.erase(it);
        } else {
            // Compaction: the free rows go, the others keep their order.
            std::vector<int64_t> map(rows, RowIds::NONE);
            size_t next = 0;
            std::vector<bool> used(rows, false);
            for (const auto& [id, row] : byId) used[row] = true;
            for (size_t r = 0; r < rows; ++r)
                if (used[r]) map[r] = static_cast<int64_t>(next++);
            ids.remap(map, next);
            for (auto& [id, row] : byId) row = static_cast<size_t>(map[row]);
            rows = next;
            freeRows.clear();
        }
        if (step % 2500 == 0) expectSame(ids, byId, rows);
    }
    expectSame(ids, byId, rows);
}

TEST(RowIds, BadBatchesAreRefusedNamingTheIdAndThePlaces) {
    RowIds ids;
    ids.setTable({10, 11, RowIds::NONE, 13});
    const std::vector<int64_t> before = ids.table();
    struct Case {
        std::vector<int64_t> batch;
        std::string message;
    };
    const Case cases[] = {
        {{1, -2}, "Ids must be non-negative; got -2 at position 1"},
        {{4, 5, 6, 5}, "The id 5 is given twice, at position 1 and position 3"},
        {{20, 13}, "The id 13 (at position 1) is already in the index, at row 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { ids.checkNew(c.batch); }), c.message);
        EXPECT_EQ(ids.table(), before);
    }
    // Ids of removed rows are free again.
    EXPECT_EQ(errorOf([&] { ids.checkNew(std::vector<int64_t>{12}); }), "");
    EXPECT_EQ(errorOf([&] { ids.drop(12); }), "The index has no row with id 12");
    EXPECT_THAT(errorOf([&] { ids.place(1, 40); }), HasSubstr("Row 1 cannot take a new id"));
    EXPECT_EQ(errorOf([&] { ids.setTable({1, 2, 1}); }), "The id 1 is held by rows 0 and 2");
    EXPECT_EQ(errorOf([&] { ids.setTable({1, -3}); }),
              "Row 1 has the id -3; ids are non-negative");
    EXPECT_THAT(errorOf([&] { ids.remap(std::vector<int64_t>{0, 1}, 2); }),
                HasSubstr("A row map of 2 rows cannot renumber 4"));
    EXPECT_THAT(errorOf([&] { ids.remap(std::vector<int64_t>{0, RowIds::NONE, 1, 2}, 3); }),
                HasSubstr("Row 1 holds the id 11 and cannot be dropped"));
    EXPECT_EQ(ids.table(), before);
}

TEST(RowIds, DefaultsNeverReuseAnIdEvenAfterItsRowWent) {
    RowIds ids(3);
    ids.drop(2);
    EXPECT_EQ(ids.defaults(1), (std::vector<int64_t>{3}));
    ids.remap(std::vector<int64_t>{0, 1, RowIds::NONE}, 2);
    EXPECT_EQ(ids.defaults(1), (std::vector<int64_t>{3}));
    RowIds top;
    top.setTable({std::numeric_limits<int64_t>::max()});
    EXPECT_THAT(errorOf([&] { top.defaults(1); }), HasSubstr("No ids are left"));
    RowIds nearTop;
    nearTop.setTable({std::numeric_limits<int64_t>::max() - 2});
    EXPECT_EQ(nearTop.defaults(2), (std::vector<int64_t>{std::numeric_limits<int64_t>::max() - 1,
                                                          std::numeric_limits<int64_t>::max()}));
    EXPECT_THAT(errorOf([&] { nearTop.defaults(3); }), HasSubstr("No ids are left"));
}

// An empty table (a graph started empty, or one whose every id went) has held no id: the count of
// ids left after "-1" overflowed (found by the undefined-behaviour sanitizer). Its defaults start
// at 0.
TEST(RowIds, AnEmptyTableCountsTheIdsLeftWithoutOverflow) {
    RowIds none;
    EXPECT_EQ(none.largest(), -1);
    EXPECT_EQ(none.defaults(3), (std::vector<int64_t>{0, 1, 2}));
    RowIds table;
    table.setTable({});
    EXPECT_EQ(table.defaults(2), (std::vector<int64_t>{0, 1}));
}

}  // namespace
}  // namespace vorin
