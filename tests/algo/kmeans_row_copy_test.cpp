// A k-means tree searching its own copy of the rows ("copy-rows" 1, the default) answers exactly
// as one searching the caller's rows ("copy-rows" 0): the same ids in the same order and the same
// distances bit for bit, for data held as bytes, floats of whole bytes and other floats, queries
// whole or not, every budget, both kernel sets, and inside the composite index.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "algo/kmeans_test_helpers.h"
#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using kmeans_test::siftRows;
using kmeans_test::treeParams;
using test_support::Neighbors;

enum class Rows { SiftFloats, SiftBytes, ShiftedFloats, NarrowWhole };

struct Case {
    const char* name;
    Rows rows;
    bool composite;
    bool expectBytes;  // what the copy holds
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// 3000 rows of one kind: SIFT as floats or bytes, SIFT plus a quarter (not whole), or 37 whole
// values from the start of each SIFT row (a width that leaves tails in every kernel).
template <class T>
Dataset<T> rowsOf(Rows kind) {
    Dataset<T> data = siftRows<T>(3000);
    if constexpr (std::is_same_v<T, float>) {
        if (kind == Rows::ShiftedFloats)
            for (auto row : data.vecs)
                for (float& v : row) v += 0.25f;
        if (kind == Rows::NarrowWhole) {
            Dataset<float> narrow(3000, 37);
            for (int i = 0; i < 3000; ++i)
                std::copy(data.vecs[i].begin(), data.vecs[i].begin() + 37, narrow.vecs[i].begin());
            return narrow;
        }
    }
    return data;
}

// Whole queries (other SIFT rows) and the same scaled and shifted off the whole numbers.
std::vector<std::vector<float>> queriesFor(int cols) {
    const Dataset<float> source = siftRows<float>(5000, 30);
    std::vector<std::vector<float>> qs;
    for (const auto& row : source.vecs) {
        std::vector<float> whole(row.begin(), row.begin() + cols), off = whole;
        for (float& v : off) v = v * 0.9f + 0.3f;
        qs.push_back(whole);
        qs.push_back(off);
    }
    return qs;
}

template <class T>
std::unique_ptr<NNIndex> build(Dataset<T>& data, bool composite, int copyRows) {
    Params p = treeParams(16, 5, "random");
    p["copy-rows"] = copyRows;
    seed_random(4242);
    std::unique_ptr<NNIndex> index;
    if (composite) {
        p["trees"] = 2;
        index = std::make_unique<CompositeTree<T>>(data, p);
    } else {
        index = std::make_unique<KMeansTree<T>>(data, p);
    }
    index->buildIndex();
    return index;
}

template <class T>
void compare(const Case& c) {
    Dataset<T> data = rowsOf<T>(c.rows);
    const std::unique_ptr<NNIndex> copied = build(data, c.composite, 1);
    const std::unique_ptr<NNIndex> alone = build(data, c.composite, 0);
    if (!c.composite) {
        const auto& tree = static_cast<const KMeansTree<T>&>(*copied);
        ASSERT_NE(tree.rowCopy(), nullptr);
        EXPECT_EQ(tree.rowCopy()->bytes(), c.expectBytes);
        EXPECT_EQ(static_cast<const KMeansTree<T>&>(*alone).rowCopy(), nullptr);
        EXPECT_EQ(copied->usedMemory() - alone->usedMemory(),
                  static_cast<long long>(tree.rowCopy()->byteCount()));
    }
    EXPECT_EQ(copied->parameters().at("copy-rows").get<int>(), 1);
    EXPECT_EQ(alone->parameters().at("copy-rows").get<int>(), 0);
    for (int checks : {-1, 8, 64, 512}) {
        int q = 0;
        for (const auto& query : queriesFor(data.cols())) {
            const Neighbors a = test_support::search(*copied, query, 10, checks);
            const Neighbors b = test_support::search(*alone, query, 10, checks);
            ASSERT_EQ(a.rows, b.rows) << "checks " << checks << " query " << q;
            ASSERT_EQ(a.dists.size(), b.dists.size());
            for (size_t i = 0; i < a.dists.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(a.dists[i]), std::bit_cast<uint32_t>(b.dists[i]))
                    << "checks " << checks << " query " << q << " neighbour " << i;
            ++q;
        }
    }
}

class KMeansRowCopy : public ::testing::TestWithParam<std::tuple<Case, bool>> {
  protected:
    void SetUp() override { registerCenterChoosers(); }
    void TearDown() override { detail::setDistanceKernel(true); }
};

TEST_P(KMeansRowCopy, AnswersAsTheCallersRowsDo) {
    const auto& [c, fast] = GetParam();
    detail::setDistanceKernel(fast);
    if (c.rows == Rows::SiftBytes)
        compare<uint8_t>(c);
    else
        compare<float>(c);
}

const Case cases[] = {
    {"sift_floats", Rows::SiftFloats, false, true},
    {"sift_bytes", Rows::SiftBytes, false, true},
    {"shifted_floats", Rows::ShiftedFloats, false, false},
    {"narrow_whole_floats", Rows::NarrowWhole, false, true},
    {"composite_sift_floats", Rows::SiftFloats, true, true},
    {"composite_sift_bytes", Rows::SiftBytes, true, true},
};

INSTANTIATE_TEST_SUITE_P(Data, KMeansRowCopy,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_fast" : "_portable");
                         });

TEST(KMeansRowCopySetting, RefusesValuesOtherThanZeroAndOne) {
    registerCenterChoosers();
    Dataset<float> data = siftRows<float>(100);
    for (int bad : {-1, 2}) {
        Params p = treeParams(8, 1, "random");
        p["copy-rows"] = bad;
        try {
            KMeansTree<float> tree(data, p);
            ADD_FAILURE() << "accepted copy-rows " << bad;
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The setting copy-rows must be 1 (the index keeps its own copy of the rows) "
                      "or 0 (it searches the caller's rows), not " +
                          std::to_string(bad));
        }
    }
}

}  // namespace
}  // namespace vorin
