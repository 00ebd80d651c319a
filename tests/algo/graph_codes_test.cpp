// The graph searched on codes (the "quantizer" setting): recall on real descriptors and images,
// exact distances and the exact budget, adds, files, repeatability, memory and bad settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "support/fashion.h"
#include "support/sift.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/IndexSections.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/Metric.h"
#include "vorin/algo/RowFilter.h"
#include "vorin/algo/dist.h"
#include "vorin/algo/graph/Codes.h"
#include "vorin/bindings/SettingsText.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/SimdLevel.h"

namespace vorin {
namespace {

using test_support::bruteForce;
using test_support::Neighbors;
using test_support::search;

constexpr int kK = 10;

Params codeParams(const std::string& quantizer, int degree = 32, int width = 100) {
    Params p;
    p["graph-degree"] = degree;
    p["build-width"] = width;
    p["build-threads"] = 1;
    p["quantizer"] = quantizer;
    return p;
}

struct Queries {
    std::vector<std::vector<float>> rows;
    std::vector<Neighbors> truth;
};

template <class T>
Queries queriesFor(const Dataset<T>& indexed, const Dataset<float>& held) {
    Queries q;
    for (auto row : held.vecs) {
        q.rows.emplace_back(row.begin(), row.end());
        q.truth.push_back(bruteForce(indexed, q.rows.back(), kK));
    }
    return q;
}

// 8000 SIFT rows, the next 500 as queries; 5000 Fashion-MNIST images and 200 test images.
struct Real {
    Dataset<float> floats;
    Dataset<uint8_t> bytes;
    Queries queries;
};

Real& sift() {
    static Real d{testing::siftDataset<float>(0, 8000), testing::siftDataset<uint8_t>(0, 8000), {}};
    if (d.queries.rows.empty())
        d.queries = queriesFor(d.floats, testing::siftDataset<float>(8000, 500));
    return d;
}

Real& fashion() {
    static Real d{testing::fashionDataset<float>("train", 0, 5000),
                  testing::fashionDataset<uint8_t>("train", 0, 5000),
                  {}};
    if (d.queries.rows.empty())
        d.queries = queriesFor(d.floats, testing::fashionDataset<float>("t10k", 0, 200));
    return d;
}

// A returned row counts when it is no farther than the true k-th neighbour.
double recall(NNIndex& index, const Queries& q, int checks) {
    size_t hits = 0;
    for (size_t i = 0; i < q.rows.size(); ++i) {
        const Neighbors found = search(index, q.rows[i], kK, checks);
        for (float dist : found.dists) hits += dist <= q.truth[i].dists.back();
    }
    return double(hits) / double(q.rows.size() * kK);
}

template <class T>
std::unique_ptr<NNIndex> built(Dataset<T>& data, const Params& p, unsigned seed = 11) {
    seed_random(seed);
    auto index = std::make_unique<GraphIndex<T>>(data, p);
    index->buildIndex();
    return index;
}

// The SIFT graphs most tests read, built once: seed 11, degree 32, build width 100.
NNIndex& siftGraph(bool bytes, const std::string& quantizer) {
    static std::map<std::pair<bool, std::string>, std::unique_ptr<NNIndex>> graphs;
    auto& g = graphs[{bytes, quantizer}];
    if (!g)
        g = bytes ? built(sift().bytes, codeParams(quantizer))
                  : built(sift().floats, codeParams(quantizer));
    return *g;
}

struct RecallCase {
    std::string name;
    bool fashionImages;
    bool bytes;
    std::string quantizer;
    std::vector<std::pair<int, double>> floors;  // budget, least recall@10
};

void PrintTo(const RecallCase& c, std::ostream* os) {
    *os << c.name;
}

class CodedGraphRecall : public ::testing::TestWithParam<RecallCase> {};

// The re-ranking makes up for coarse codes with a wider beam: the floors are those of the graph
// on full vectors (graph_index_test.cpp) at 8 bits, a little lower at 4.
TEST_P(CodedGraphRecall, ReachesItsFloorAtEachBudgetAndTheExactBudgetIsExact) {
    const RecallCase& c = GetParam();
    if (c.fashionImages) VORIN_SKIP_WITHOUT_FASHION();
    std::unique_ptr<NNIndex> images;
    if (c.fashionImages)
        images = c.bytes ? built(fashion().bytes, codeParams(c.quantizer))
                         : built(fashion().floats, codeParams(c.quantizer));
    NNIndex& index = images ? *images : siftGraph(c.bytes, c.quantizer);
    const Queries& queries = c.fashionImages ? fashion().queries : sift().queries;
    for (const auto& [budget, floor] : c.floors)
        EXPECT_GE(recall(index, queries, budget), floor) << "budget " << budget;
    EXPECT_DOUBLE_EQ(recall(index, queries, -1), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    RealData, CodedGraphRecall,
    ::testing::Values(
        RecallCase{"SiftFloatsSq8",
                   false,
                   false,
                   "sq8",
                   {{10, 0.85}, {20, 0.93}, {40, 0.97}, {100, 0.99}}},
        RecallCase{
            "SiftBytesSq8", false, true, "sq8", {{10, 0.85}, {20, 0.93}, {40, 0.97}, {100, 0.99}}},
        RecallCase{"SiftFloatsSq4", false, false, "sq4", {{20, 0.88}, {40, 0.94}, {100, 0.98}}},
        RecallCase{"SiftBytesSq4", false, true, "sq4", {{20, 0.88}, {40, 0.94}, {100, 0.98}}},
        RecallCase{"FashionFloatsSq8",
                   true,
                   false,
                   "sq8",
                   {{10, 0.94}, {20, 0.97}, {40, 0.985}, {100, 0.995}}},
        RecallCase{"FashionBytesSq4", true, true, "sq4", {{20, 0.94}, {40, 0.97}, {100, 0.99}}},
        // Byte images under lossless 8-bit codes, beside the float and 4-bit cases above.
        RecallCase{"FashionBytesSq8",
                   true,
                   true,
                   "sq8",
                   {{10, 0.94}, {20, 0.97}, {40, 0.985}, {100, 0.995}}}),
    [](const auto& info) { return info.param.name; });

// The estimates the walk takes, on every machine level: from byte rows under 8 bits the integer
// kernel's are the float kernel's to the bit (also where the sums pass 2^24, which float32 no
// longer holds exactly), and an estimate that may stop at a bound is the estimate below it and at
// least the bound otherwise, for 8 and 4 bits, byte and float rows.
TEST(CodedEstimates, WholeAndStoppedEstimatesAreTheFloatKernels) {
    using graph::Quantizer;
    using graph::ScalarCodes;
    std::mt19937 gen(7);
    const SimdLevel detected = detectedSimdLevel();
    for (SimdLevel level : runnableSimdLevels()) {
        setSimdLevel(level);
        for (int dim : {1, 15, 16, 17, 70, 128, 784, 1000}) {
            // Narrow ranges in some dimensions, a constant one, and rows at both ends, so that
            // queries fall outside some ranges and the far sums pass 2^24 at 784 dimensions.
            std::vector<std::vector<uint8_t>> rows(40, std::vector<uint8_t>(size_t(dim)));
            for (auto& r : rows)
                for (int j = 0; j < dim; ++j)
                    r[j] = j == 2 ? 77 : uint8_t(j % 3 == 0 ? 100 + gen() % 20 : gen() % 256);
            std::fill(rows[0].begin(), rows[0].end(), 0);
            std::fill(rows[1].begin(), rows[1].end(), 255);
            if (dim > 2) rows[0][2] = rows[1][2] = 77;
            // As floats, and as floats of half the values, whose grid is not whole.
            std::vector<std::vector<float>> floatRows, halfRows;
            for (const auto& r : rows) {
                floatRows.emplace_back(r.begin(), r.end());
                halfRows.emplace_back(r.begin(), r.end());
                for (float& v : halfRows.back()) v /= 2;
            }
            for (Quantizer kind : {Quantizer::sq8, Quantizer::sq4}) {
                for (bool byteRows : {true, false}) {
                    ScalarCodes codes(kind, dim);
                    if (byteRows)
                        codes.train<uint8_t>(rows.size(), [&](size_t i) { return rows[i].data(); });
                    else
                        codes.train<float>(rows.size(),
                                           [&](size_t i) { return halfRows[i].data(); });
                    const std::string at = std::string(simdLevelName(level)) + " dim " +
                                           std::to_string(dim) + " " + graph::quantizerName(kind) +
                                           (byteRows ? " bytes" : " floats");
                    // Only lossless byte codes are whole.
                    ASSERT_EQ(codes.wholeCodes(), byteRows && kind == Quantizer::sq8) << at;
                    std::vector<uint8_t> code(codes.codeBytes());
                    std::vector<float> prepared(codes.preparedSize());
                    std::vector<int16_t> whole(codes.paddedDim());
                    const auto& queries = byteRows ? floatRows : halfRows;
                    for (size_t r = 0; r < rows.size(); ++r) {
                        if (byteRows)
                            codes.encode(rows[r].data(), code.data());
                        else
                            codes.encode(halfRows[r].data(), code.data());
                        for (size_t t = 0; t < 3; ++t) {
                            std::vector<float> q = queries[(r + 1 + t) % rows.size()];
                            codes.prepare(q.data(), prepared.data());
                            const float est = codes.estimate(prepared.data(), code.data());
                            if (codes.wholeCodes()) {
                                ASSERT_TRUE(codes.prepareWhole(q.data(), whole.data())) << at;
                                int64_t exact = 0;
                                for (int j = 0; j < dim; ++j)
                                    exact += (int64_t(rows[r][j]) - int64_t(q[j])) *
                                             (int64_t(rows[r][j]) - int64_t(q[j]));
                                const float w =
                                    codes.estimateWhole(whole.data(), prepared.data(), code.data());
                                ASSERT_EQ(w, est) << at << " row " << r;
                                if (exact < (int64_t(1) << 24)) {
                                    ASSERT_EQ(double(w), double(exact)) << at << " row " << r;
                                }
                            }
                            for (float bound : {0.0f, est / 3, std::nextafter(est, 0.0f), est,
                                                std::nextafter(est, 1e30f), est * 2 + 1, 0x1p24f,
                                                std::numeric_limits<float>::infinity()}) {
                                const float b = codes.estimateBelow(prepared.data(), code.data(),
                                                                    bound);
                                if (est < bound) {
                                    ASSERT_EQ(b, est) << at << " bound " << bound;
                                } else {
                                    ASSERT_GE(b, bound) << at << " bound " << bound;
                                }
                                if (!codes.wholeCodes()) continue;
                                const float bw = codes.estimateWholeBelow(
                                    whole.data(), prepared.data(), code.data(), bound);
                                if (est < bound) {
                                    ASSERT_EQ(bw, est) << at << " whole, bound " << bound;
                                } else {
                                    ASSERT_GE(bw, bound) << at << " whole, bound " << bound;
                                }
                            }
                        }
                    }
                    // A query that is not whole bytes keeps the float kernel.
                    std::vector<float> q = queries[3];
                    for (float odd : {0.5f, -1.0f, 256.0f}) {
                        q[size_t(dim) / 2] = odd;
                        EXPECT_FALSE(codes.prepareWhole(q.data(), whole.data())) << at << odd;
                    }
                }
            }
            // Under ip and cosine the estimate is no squared sum: no whole codes.
            for (Metric m : {Metric::InnerProduct, Metric::Cosine}) {
                ScalarCodes codes(Quantizer::sq8, dim, m);
                codes.train<uint8_t>(rows.size(), [&](size_t i) { return rows[i].data(); });
                EXPECT_FALSE(codes.wholeCodes()) << dim;
            }
        }
    }
    setSimdLevel(detected);
}

// Byte rows under 8 bits are coded without loss and SIFT's sums stay below 2^24, so the walk on
// their estimates is the walk on the bytes: the same answers as the graph on full vectors, at
// every budget, also with a filter (a walk through refused points).
TEST(CodedGraphWalk, LosslessByteCodesAnswerAsTheUnquantizedGraph) {
    Real& d = sift();
    Dataset<uint8_t> rows = testing::siftDataset<uint8_t>(0, 3000);
    auto plain = built(rows, codeParams("none", 16, 32), 3);
    auto coded = built(rows, codeParams("sq8", 16, 32), 3);
    RowBitset evenRows(3000);
    for (int i = 0; i < 3000; i += 2) evenRows.allow(i);
    for (size_t i = 0; i < 60; ++i)
        for (int budget : {10, 24, 64, 200}) {
            ASSERT_EQ(search(*coded, d.queries.rows[i], kK, budget),
                      search(*plain, d.queries.rows[i], kK, budget))
                << "query " << i << " budget " << budget;
            ResultSet a(kK), b(kK);
            a.setFilter(&evenRows);
            b.setFilter(&evenRows);
            ASSERT_EQ(test_support::searchInto(*coded, a, d.queries.rows[i], budget),
                      test_support::searchInto(*plain, b, d.queries.rows[i], budget))
                << "filtered, query " << i << " budget " << budget;
        }
}

// What comes back is measured on the full vectors: the library's exact distances in ascending
// order, for float data, for byte data and for a fractional query against bytes.
TEST(CodedGraphExact, ReturnsExactDistancesInOrder) {
    Real& d = sift();
    for (const char* q : {"sq8", "sq4"}) {
        for (size_t i = 0; i < 30; ++i) {
            std::vector<float> fractional = d.queries.rows[i];
            for (size_t j = 0; j < fractional.size(); ++j) fractional[j] += (j % 3) * 0.25f;
            // Floats and bytes under each code.
            for (NNIndex* index : {&siftGraph(false, q), &siftGraph(true, q)}) {
                for (const auto& query : {d.queries.rows[i], fractional}) {
                    const Neighbors found = search(*index, query, kK, 40);
                    ASSERT_EQ(found.rows.size(), size_t(kK));
                    EXPECT_TRUE(std::is_sorted(found.dists.begin(), found.dists.end()));
                    for (size_t j = 0; j < found.rows.size(); ++j)
                        EXPECT_EQ(
                            found.dists[j],
                            float(squaredDist(query.data(), d.floats.vecs[found.rows[j]].data(),
                                              query.size())))
                            << q << " query " << i;
                }
            }
        }
    }
}

// The exact budget ignores the codes: it is the linear scan, row for row, for both element
// types; and a quantizer of none is the graph without the setting, answer for answer.
TEST(CodedGraphExact, ExactBudgetIsTheScanAndNoneIsTheUnquantizedGraph) {
    Real& d = sift();
    LinearSearch<uint8_t> linear(d.bytes, Params());
    for (size_t q = 0; q < 30; ++q)
        EXPECT_EQ(search(siftGraph(true, "sq4"), d.queries.rows[q], kK, -1),
                  search(linear, d.queries.rows[q], kK, -1));

    Params plain;
    plain["graph-degree"] = 16;
    plain["build-width"] = 32;
    plain["build-threads"] = 1;
    auto without = built(d.floats, plain);
    auto none = built(d.floats, codeParams("none", 16, 32));
    EXPECT_EQ(none->parameters().toString(), without->parameters().toString());
    EXPECT_EQ(none->usedMemory(), without->usedMemory());
    for (size_t q = 0; q < 50; ++q)
        for (int budget : {10, 40})
            EXPECT_EQ(search(*none, d.queries.rows[q], kK, budget),
                      search(*without, d.queries.rows[q], kK, budget));
}

// A coded graph's records hold a code and the links, on whole cache lines; its vectors lie apart
// for the re-ranking; and the grid takes two floats per dimension. All of it is counted.
TEST(CodedGraphMemory, CountsCodesLinksAndTheVectorsKeptForReranking) {
    Real& d = sift();
    auto none = built(d.bytes, codeParams("none", 16, 32));
    const int dims = testing::kSiftCols;  // bytes of a byte row
    const int links = 4 * 16;  // a coded record marks its unused slots and holds no count
    const auto up = [](int n, int to) { return (n + to - 1) / to * to; };
    for (const auto& [q, codeBytes] : std::map<std::string, int>{{"sq8", 128}, {"sq4", 64}}) {
        auto coded = built(d.bytes, codeParams(q, 16, 32));
        const int perPoint = up(codeBytes + links, 64) + dims - up(dims + 4 + links, 16);
        EXPECT_EQ(coded->usedMemory() - none->usedMemory(), 8000 * perPoint + 2 * dims * 4) << q;
    }
}

template <class T>
std::vector<std::vector<uint32_t>> allLinks(const GraphIndex<T>& g) {
    std::vector<std::vector<uint32_t>> out;
    for (int p = 0; p < g.size(); ++p)
        for (int layer = 0; layer <= g.topLayer(); ++layer) out.push_back(g.links(p, layer));
    return out;
}

// The build ranks on the full vectors, so a coded graph links exactly as the unquantized one,
// whose records count their links where a coded record marks its unused slots: the same links
// after a build, adds, an add stopped half-way (its records are reused by the next add), a
// compaction and a reload. A build over 30 points at degree 32 leaves every list short of full,
// and the adds fill some of them.
TEST(CodedGraphLinks, AsTheUnquantizedGraphThroughAddsStopsCompactionAndFiles) {
    registerIndexes();
    const std::vector<float>& all = testing::siftValues();
    Dataset<uint8_t> first = testing::siftDataset<uint8_t>(0, 30);
    std::vector<std::unique_ptr<NNIndex>> graphs;
    std::vector<LoadedIndex<uint8_t>> held;
    for (const char* q : {"none", "sq8", "sq4"})
        graphs.push_back(built(first, codeParams(q, 32, 32), 21));
    auto graph = [&](size_t i) { return dynamic_cast<GraphIndex<uint8_t>*>(graphs[i].get()); };
    auto expectSameLinks = [&](const std::string& after) {
        for (size_t i = 1; i < graphs.size(); ++i) {
            ASSERT_EQ(graph(i)->topLayer(), graph(0)->topLayer()) << after;
            EXPECT_EQ(allLinks(*graph(i)), allLinks(*graph(0)))
                << graph(i)->quantizer() << " after " << after;
        }
    };
    expectSameLinks("the build");
    bool shortList = false;
    for (int p = 0; p < graph(0)->size(); ++p) shortList |= graph(0)->links(p, 0).size() < 32;
    EXPECT_TRUE(shortList);

    const float* next = all.data() + size_t(30) * testing::kSiftCols;
    for (size_t i = 0; i < graphs.size(); ++i) {
        seed_random(31);
        graphs[i]->addPoints(next, 200);
        seed_random(32);
        ProgressCallbackScope stop(
            [](std::string_view, long long done, long long) { return done < 50; });
        EXPECT_THROW(graphs[i]->addPoints(next + 200 * testing::kSiftCols, 200), Cancelled);
    }
    expectSameLinks("an add and a stopped add");
    for (size_t i = 0; i < graphs.size(); ++i) {
        seed_random(33);
        graphs[i]->addPoints(next + 400 * testing::kSiftCols, 1);
        std::vector<int> gone;
        for (int r = 0; r < graphs[i]->size(); r += 4) gone.push_back(r);
        graphs[i]->removeRows(gone);
        graphs[i]->compact();
        std::stringstream file;
        saveIndex(*graphs[i], file, true);
        held.push_back(loadIndex<uint8_t>(file));
        graphs[i] = std::move(held.back().index);
    }
    expectSameLinks("a compaction and a reload");
}

// Points added later are coded on the grid of the build (values beyond it take its ends), and
// the graph grown in batches finds what one build over every row finds.
TEST(CodedGraphAdd, AddedPointsAreCodedAndFound) {
    Real& d = sift();
    const std::vector<float>& all = testing::siftValues();
    for (const char* q : {"sq8", "sq4"}) {
        Dataset<float> first = testing::siftDataset<float>(0, 2000);
        seed_random(3);
        GraphIndex<float> grown(first, codeParams(q, 16, 32));
        grown.buildIndex();
        for (int at = 2000; at < 8000; at += 1500)
            grown.addPoints(all.data() + size_t(at) * testing::kSiftCols,
                            std::min(1500, 8000 - at));
        ASSERT_EQ(grown.size(), 8000);
        auto once = built(d.floats, codeParams(q, 16, 32));
        EXPECT_GE(recall(grown, d.queries, 40), recall(*once, d.queries, 40) - 0.01) << q;

        // A point far outside the trained range is still found first, at its exact distance.
        std::vector<float> far(testing::kSiftCols, 1000.0f);
        grown.addPoints(far.data(), 1);
        const Neighbors found = search(grown, far, 1, 20);
        ASSERT_EQ(found.rows.size(), 1u);
        EXPECT_EQ(found.rows[0], 8000);
        EXPECT_EQ(found.dists[0], 0.0f);
    }
}

Neighbors filtered(const NNIndex& index, const std::vector<float>& q, int checks,
                   const RowFilter& filter) {
    ResultSet result(kK);
    result.setFilter(&filter);
    return test_support::searchInto(index, result, q, checks);
}

// Removed and refused points are walked through on their codes and never returned; after the
// compaction the codes follow the points to their new rows, on the same grid.
TEST(CodedGraphRemoval, RemovedAndRefusedRowsStayOutAndCompactionKeepsTheCodes) {
    Real& d = sift();
    Dataset<float> rows = testing::siftDataset<float>(0, 3000);
    for (const char* q : {"sq8", "sq4"}) {
        seed_random(4);
        GraphIndex<float> g(rows, codeParams(q, 16, 32));
        g.buildIndex();
        std::vector<int> gone;
        for (int r = 0; r < 3000; r += 3) gone.push_back(r);
        g.removeRows(gone);
        RowBitset odd(3000);
        for (int r = 1; r < 3000; r += 2) odd.allow(r);
        size_t hits = 0;
        for (size_t i = 0; i < 50; ++i) {
            const std::vector<float>& query = d.queries.rows[i];
            const Neighbors found = filtered(g, query, 40, odd);
            ASSERT_EQ(found.rows.size(), size_t(kK));
            for (size_t j = 0; j < found.rows.size(); ++j) {
                ASSERT_TRUE(found.rows[j] % 2 == 1 && found.rows[j] % 3 != 0) << found.rows[j];
                EXPECT_EQ(found.dists[j],
                          float(squaredDist(query.data(), rows.vecs[found.rows[j]].data(),
                                            query.size())));
            }
            const Neighbors exact = filtered(g, query, -1, odd);
            for (int r : found.rows)
                hits += std::find(exact.rows.begin(), exact.rows.end(), r) != exact.rows.end();
        }
        EXPECT_GE(double(hits) / (50.0 * kK), 0.95) << q;

        const std::vector<int> renumbered = g.compact();
        Dataset<float> kept(g.size(), testing::kSiftCols);
        for (int r = 0; r < 3000; ++r)
            if (renumbered[r] >= 0)
                std::copy(rows.vecs[r].begin(), rows.vecs[r].end(),
                          kept.vecs[renumbered[r]].begin());
        const Queries truth = queriesFor(kept, testing::siftDataset<float>(8000, 50));
        EXPECT_GE(recall(g, truth, 40), 0.95) << q;
        EXPECT_DOUBLE_EQ(recall(g, truth, -1), 1.0) << q;
    }
}

// One thread, one seed: the same graph and the same answers every time.
TEST(CodedGraphDeterminism, SameSeedSameAnswers) {
    Real& d = sift();
    Dataset<float> rows = testing::siftDataset<float>(0, 3000);
    for (const char* q : {"sq8", "sq4"}) {
        auto first = built(rows, codeParams(q, 16, 32), 5);
        auto again = built(rows, codeParams(q, 16, 32), 5);
        for (size_t i = 0; i < 50; ++i)
            for (int budget : {10, 64})
                ASSERT_EQ(search(*again, d.queries.rows[i], kK, budget),
                          search(*first, d.queries.rows[i], kK, budget))
                    << q << " query " << i;
    }
}

// Saved and loaded, with the rows in the file or given again, and after adds, a coded graph
// answers as the one saved.
TEST(CodedGraphFile, RoundTripsAndAnswersIdentically) {
    registerIndexes();
    Real& d = sift();
    const std::vector<float>& all = testing::siftValues();
    for (const char* q : {"sq8", "sq4"}) {
        Dataset<uint8_t> first = testing::siftDataset<uint8_t>(0, 3000);
        auto index = built(first, codeParams(q, 16, 32));
        index->addPoints(all.data() + size_t(3000) * testing::kSiftCols, 500);
        for (bool withData : {false, true}) {
            std::stringstream file;
            saveIndex(*index, file, withData);
            LoadedIndex<uint8_t> loaded = loadIndex<uint8_t>(file, withData ? nullptr : &first);
            EXPECT_EQ(loaded.index->parameters().toString(), index->parameters().toString());
            EXPECT_EQ(loaded.index->usedMemory(), index->usedMemory());
            for (size_t i = 0; i < 40; ++i)
                for (int budget : {10, 40, -1})
                    ASSERT_EQ(search(*loaded.index, d.queries.rows[i], kK, budget),
                              search(*index, d.queries.rows[i], kK, budget))
                        << q << " query " << i << " budget " << budget;
        }
    }
}

// Sections captured from a save and handed back, so that one of them can be changed.
struct Sections : SectionWriter, SectionReader {
    std::vector<std::pair<std::string, std::vector<std::byte>>> saved;
    size_t next = 0;
    void writeSection(std::string_view name, ByteWriter payload) override {
        saved.emplace_back(std::string(name),
                           std::vector<std::byte>(payload.bytes().begin(), payload.bytes().end()));
    }
    ByteReader readSection(std::string_view name) override {
        if (next >= saved.size() || saved[next].first != name)
            throw VORINException("no section " + std::string(name));
        const auto& s = saved[next++];
        return ByteReader(s.second, "The section " + s.first);
    }
};

// A grid that does not fit the graph is refused with what is wrong with it.
TEST(CodedGraphFile, BadGridsAreRefused) {
    auto data = test_support::randomDataset<float>(200, 8, 3, 10.0f);
    GraphIndex<float> index(data, codeParams("sq8", 8, 16));
    index.buildIndex();
    Sections original;
    index.saveSections(original);
    ASSERT_EQ(original.saved.size(), 2u);
    ASSERT_EQ(original.saved[1].first, "GCODES");
    // Byte 0 the quantizer, bytes 1-4 the dimension, then 8 low ends and 8 steps.
    const struct {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"other quantizer",
         0,
         {2},
         "The section GCODES: holds codes of quantizer 2 for a graph quantized by sq8"},
        {"other dimension",
         1,
         {9, 0, 0, 0},
         "The section GCODES: holds codes of 9 dimensions for rows of 8"},
        {"negative step",
         5 + 8 * 4,
         {0, 0, 0x80, 0xbf},
         "The section GCODES: has a code grid of low end"},
        {"short", SIZE_MAX, {}, "The section GCODES: claims 16 values of the code grid"},
    };
    for (const auto& c : cases) {
        Sections s = original;
        auto& payload = s.saved[1].second;
        if (c.at == SIZE_MAX)
            payload.resize(payload.size() - 4);
        else
            std::memcpy(payload.data() + c.at, c.bytes.data(), c.bytes.size());
        GraphIndex<float> fresh(data, codeParams("sq8", 8, 16));
        try {
            fresh.loadSections(s);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

// Every unknown name and a value that is not a name.
TEST(CodedGraphSettings, BadQuantizersAreRefusedWithTheirReason) {
    auto data = test_support::randomDataset<float>(30, 4, 9);
    Params number = codeParams("sq8");
    number["quantizer"] = 8;
    const std::vector<std::pair<Params, std::string>> cases{
        {codeParams("sq3"), "quantizer must be one of none, sq8, sq4, not sq3"},
        {codeParams(""), "quantizer must be one of none, sq8, sq4, not "},
        {number, "quantizer must be one of none, sq8, sq4, not 8"},
    };
    for (const auto& [params, message] : cases) {
        try {
            GraphIndex<float> index(data, params);
            ADD_FAILURE() << message << ": accepted";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_TRUE(parseSettings("algorithm=graph quantizer=sq4").at("quantizer") == "sq4");
    EXPECT_THROW(parseSettings("algorithm=graph quantizer=sq5"), VORINException);
}

}  // namespace
// ---- under ip and cosine ------------------------------------------------------------------------

Params metricCodeParams(const std::string& quantizer, const std::string& metric, int degree = 32,
                        int width = 100) {
    Params p = codeParams(quantizer, degree, width);
    p["metric"] = metric;
    return p;
}

// Rows scaled to unit length, as embeddings come: under ip they are ranked as under cosine.
Dataset<float> unitRows(const Dataset<float>& rows) {
    Dataset<float> unit(rows.rows(), rows.cols());
    for (int i = 0; i < rows.rows(); ++i) {
        const double n = std::sqrt(squaredDist(rows.vecs[i].data(), size_t(rows.cols())));
        for (int j = 0; j < rows.cols(); ++j) unit.vecs[i][j] = float(rows.vecs[i][j] / n);
    }
    return unit;
}

// Queries and their exact answers under a metric: the linear scan's, which metric_test.cpp
// holds to brute force in long double.
template <class T>
Queries metricQueriesFor(Dataset<T>& indexed, const Dataset<float>& held, const std::string& m) {
    Params p;
    p["metric"] = m;
    LinearSearch<T> linear(indexed, p);
    linear.buildIndex();
    Queries q;
    for (auto row : held.vecs) {
        q.rows.emplace_back(row.begin(), row.end());
        q.truth.push_back(search(linear, q.rows.back(), kK, -1));
    }
    return q;
}

struct MetricSet {
    std::string name;
    std::string metric;
};

// The data of the metric tests: SIFT floats and bytes as they are (cosine), SIFT scaled to unit
// length (ip, the embedding case), SIFT bytes as they are (ip: raw inner products, where the
// rows of large norm win), and Fashion-MNIST images as they are (cosine).
enum class MetricData { SiftFloats, SiftBytes, SiftUnit, FashionFloats };

struct MetricRecallCase {
    std::string name;
    MetricData data;
    std::string metric;
    std::string quantizer;
    std::vector<std::pair<int, double>> floors;  // budget, least recall@10
};

void PrintTo(const MetricRecallCase& c, std::ostream* os) {
    *os << c.name;
}

class CodedGraphMetricRecall : public ::testing::TestWithParam<MetricRecallCase> {};

// The codes estimate 1 - <q, x> (cosine: of unit-length vectors), the beam is re-ranked on the
// full vectors under the metric, and the exact budget is the metric's linear scan.
TEST_P(CodedGraphMetricRecall, ReachesItsFloorAndTheExactBudgetIsTheScan) {
    const MetricRecallCase& c = GetParam();
    if (c.data == MetricData::FashionFloats) VORIN_SKIP_WITHOUT_FASHION();
    std::unique_ptr<NNIndex> index;
    Queries queries;
    const Params p = metricCodeParams(c.quantizer, c.metric);
    switch (c.data) {
        case MetricData::SiftFloats:
            index = built(sift().floats, p);
            queries = metricQueriesFor(sift().floats, testing::siftDataset<float>(8000, 300),
                                       c.metric);
            break;
        case MetricData::SiftBytes:
            index = built(sift().bytes, p);
            queries = metricQueriesFor(sift().bytes, testing::siftDataset<float>(8000, 300),
                                       c.metric);
            break;
        case MetricData::SiftUnit: {
            static Dataset<float> unit = unitRows(sift().floats);
            index = built(unit, p);
            queries = metricQueriesFor(unit, unitRows(testing::siftDataset<float>(8000, 300)),
                                       c.metric);
            break;
        }
        case MetricData::FashionFloats:
            index = built(fashion().floats, p);
            queries = metricQueriesFor(fashion().floats,
                                       testing::fashionDataset<float>("t10k", 0, 200), c.metric);
            break;
    }
    EXPECT_EQ(index->parameters().at("quantizer").get<std::string>(), c.quantizer);
    for (const auto& [budget, floor] : c.floors) {
        EXPECT_GE(recall(*index, queries, budget), floor) << "budget " << budget;
    }
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(search(*index, queries.rows[i], kK, -1), queries.truth[i]) << "query " << i;
}

INSTANTIATE_TEST_SUITE_P(
    RealData, CodedGraphMetricRecall,
    ::testing::Values(
        MetricRecallCase{"SiftFloatsCosineSq8",
                         MetricData::SiftFloats,
                         "cosine",
                         "sq8",
                         {{10, 0.91}, {20, 0.96}, {40, 0.98}, {100, 0.99}}},
        MetricRecallCase{"SiftFloatsCosineSq4",
                         MetricData::SiftFloats,
                         "cosine",
                         "sq4",
                         {{20, 0.90}, {40, 0.95}, {100, 0.97}}},
        MetricRecallCase{"SiftBytesCosineSq8",
                         MetricData::SiftBytes,
                         "cosine",
                         "sq8",
                         {{10, 0.91}, {20, 0.96}, {40, 0.98}, {100, 0.99}}},
        MetricRecallCase{"SiftUnitIpSq8",
                         MetricData::SiftUnit,
                         "ip",
                         "sq8",
                         {{10, 0.91}, {20, 0.96}, {40, 0.98}, {100, 0.99}}},
        MetricRecallCase{"SiftBytesIpSq8",
                         MetricData::SiftBytes,
                         "ip",
                         "sq8",
                         {{10, 0.92}, {20, 0.96}, {40, 0.98}, {100, 0.99}}},
        MetricRecallCase{"SiftBytesIpSq4",
                         MetricData::SiftBytes,
                         "ip",
                         "sq4",
                         {{20, 0.88}, {40, 0.93}, {100, 0.96}}},
        MetricRecallCase{"FashionFloatsCosineSq8",
                         MetricData::FashionFloats,
                         "cosine",
                         "sq8",
                         {{10, 0.95}, {20, 0.98}, {40, 0.99}, {100, 0.99}}},
        MetricRecallCase{"FashionFloatsCosineSq4",
                         MetricData::FashionFloats,
                         "cosine",
                         "sq4",
                         {{20, 0.96}, {40, 0.98}, {100, 0.99}}}),
    [](const auto& info) { return info.param.name; });

// What comes back is the metric's exact distance of each row, in ascending order: for float
// rows, byte rows with whole-byte queries (integer kernels) and with fractional ones.
TEST(CodedGraphMetricExact, ReturnsTheMetricsExactDistancesInOrder) {
    Real& d = sift();
    for (const char* m : {"ip", "cosine"}) {
        const Metric metric = *metricByName(m);
        for (const char* q : {"sq8", "sq4"}) {
            auto floats = built(d.floats, metricCodeParams(q, m, 16, 32));
            auto bytes = built(d.bytes, metricCodeParams(q, m, 16, 32));
            for (size_t i = 0; i < 20; ++i) {
                std::vector<float> fractional = d.queries.rows[i];
                for (size_t j = 0; j < fractional.size(); ++j) fractional[j] += (j % 3) * 0.25f;
                const struct {
                    NNIndex* index;
                    const std::vector<float>& query;
                    bool bytes;
                } runs[] = {{floats.get(), d.queries.rows[i], false},
                            {bytes.get(), d.queries.rows[i], true},
                            {bytes.get(), fractional, true}};
                for (const auto& run : runs) {
                    const Neighbors found = search(*run.index, run.query, kK, 30);
                    ASSERT_EQ(found.rows.size(), size_t(kK));
                    EXPECT_TRUE(std::is_sorted(found.dists.begin(), found.dists.end()));
                    for (size_t j = 0; j < found.rows.size(); ++j) {
                        const int r = found.rows[j];
                        const float want =
                            run.bytes ? MetricQuery<uint8_t>(metric, run.query.data(), 128)
                                            .distance(d.bytes.vecs[r].data())
                                      : MetricQuery<float>(metric, run.query.data(), 128)
                                            .distance(d.floats.vecs[r].data());
                        EXPECT_EQ(found.dists[j], want) << m << " " << q << " query " << i;
                    }
                }
            }
        }
    }
}

// Zero rows are coded and walked like any other, and are returned at cosine distance 1; a zero
// query is at 1 from everything. Never NaN.
TEST(CodedGraphMetricExact, ZeroVectorsUnderCosineAreAtDistanceOne) {
    Dataset<float> data = test_support::randomDataset<float>(400, 8, 17);
    for (int r = 0; r < 400; r += 7) std::fill(data.vecs[r].begin(), data.vecs[r].end(), 0.0f);
    std::mt19937 gen(2);
    for (const char* q : {"sq8", "sq4"}) {
        auto index = built(data, metricCodeParams(q, "cosine", 8, 16));
        const Neighbors zero = search(*index, std::vector<float>(8, 0.0f), kK, 20);
        ASSERT_EQ(zero.rows.size(), size_t(kK)) << q;
        for (float dist : zero.dists) EXPECT_EQ(dist, 1.0f) << q;
        for (int i = 0; i < 30; ++i) {
            const std::vector<float> query = test_support::randomQuery(8, gen);
            // All 400 rows: the zero ones come back too, each at exactly 1.
            const Neighbors all = search(*index, query, 400, 200);
            ASSERT_EQ(all.rows.size(), 400u) << q;
            for (size_t j = 0; j < all.rows.size(); ++j) {
                ASSERT_FALSE(std::isnan(all.dists[j])) << q;
                if (all.rows[j] % 7 == 0) {
                    EXPECT_EQ(all.dists[j], 1.0f) << q;
                }
            }
            const Neighbors near = search(*index, query, kK, 20);
            for (float dist : near.dists) EXPECT_FALSE(std::isnan(dist)) << q;
        }
    }
}

// Saved and loaded with the rows in the file or given again, after adds, a coded graph under ip
// or cosine answers as the one saved; removed rows stay out, and after the compaction the codes
// follow their points (under cosine, the codes of the unit-length rows).
TEST(CodedGraphMetricFile, AddsFilesAndCompactionKeepTheCodes) {
    registerIndexes();
    Real& d = sift();
    const std::vector<float>& all = testing::siftValues();
    const struct {
        const char* metric;
        const char* quantizer;
    } cases[] = {{"cosine", "sq8"}, {"ip", "sq4"}, {"cosine", "sq4"}, {"ip", "sq8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.metric) + " " + c.quantizer);
        Dataset<uint8_t> first = testing::siftDataset<uint8_t>(0, 3000);
        auto index = built(first, metricCodeParams(c.quantizer, c.metric, 16, 32));
        index->addPoints(all.data() + size_t(3000) * testing::kSiftCols, 500);
        EXPECT_EQ(index->parameters().at("metric").get<std::string>(), c.metric);
        for (bool withData : {false, true}) {
            std::stringstream file;
            saveIndex(*index, file, withData);
            LoadedIndex<uint8_t> loaded = loadIndex<uint8_t>(file, withData ? nullptr : &first);
            EXPECT_EQ(loaded.index->parameters().toString(), index->parameters().toString());
            EXPECT_EQ(loaded.index->usedMemory(), index->usedMemory());
            for (size_t i = 0; i < 30; ++i)
                for (int budget : {10, 40, -1})
                    ASSERT_EQ(search(*loaded.index, d.queries.rows[i], kK, budget),
                              search(*index, d.queries.rows[i], kK, budget))
                        << "query " << i << " budget " << budget;
        }

        Dataset<uint8_t> rows = testing::siftDataset<uint8_t>(0, 3500);
        std::vector<int> gone;
        for (int r = 0; r < 3500; r += 3) gone.push_back(r);
        index->removeRows(gone);
        for (size_t i = 0; i < 30; ++i)
            for (int r : search(*index, d.queries.rows[i], kK, 40).rows)
                ASSERT_NE(r % 3, 0) << "removed row " << r << " returned";
        const std::vector<int> renumbered = index->compact();
        Dataset<uint8_t> kept(index->size(), testing::kSiftCols);
        for (int r = 0; r < 3500; ++r)
            if (renumbered[r] >= 0)
                std::copy(rows.vecs[r].begin(), rows.vecs[r].end(),
                          kept.vecs[renumbered[r]].begin());
        const Queries truth = metricQueriesFor(kept, testing::siftDataset<float>(8000, 50), c.metric);
        EXPECT_GE(recall(*index, truth, 40), 0.92);
        for (size_t i = 0; i < truth.rows.size(); ++i)
            EXPECT_EQ(search(*index, truth.rows[i], kK, -1), truth.truth[i]) << "query " << i;
    }
}

// The estimate of each machine level against the decoded row, in double: the squared distance
// under l2, 1 - <q, x> under ip, 1 - <q/|q|, x> under cosine, x decoded from its code (so the
// unit-length row under cosine), for lengths that leave padding in the last block.
TEST(CodedGraphKernels, EstimatesMatchTheDecodedRowsAtEveryLevel) {
    std::mt19937 gen(9);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    const SimdLevel detected = detectedSimdLevel();
    for (SimdLevel level : runnableSimdLevels()) {
        setSimdLevel(level);
        for (Metric m : {Metric::L2, Metric::InnerProduct, Metric::Cosine})
            for (graph::Quantizer kind : {graph::Quantizer::sq8, graph::Quantizer::sq4})
                for (int dim : {1, 5, 16, 17, 33, 64, 100}) {
                    std::vector<std::vector<float>> rows(50, std::vector<float>(size_t(dim)));
                    for (auto& r : rows)
                        for (auto& v : r) v = normal(gen);
                    graph::ScalarCodes codes(kind, dim, m);
                    codes.train<float>(rows.size(), [&](size_t i) { return rows[i].data(); });
                    std::vector<float> q(static_cast<size_t>(dim));
                    for (auto& v : q) v = normal(gen);
                    std::vector<float> prepared(codes.preparedSize());
                    codes.prepare(q.data(), prepared.data());
                    double qn = 0;
                    for (float v : q) qn += double(v) * v;
                    const double qs = m == Metric::Cosine ? 1 / std::sqrt(qn) : 1;
                    std::vector<uint8_t> code(codes.codeBytes());
                    for (const auto& r : rows) {
                        codes.encode(r.data(), code.data());
                        double want = 0, dot = 0;
                        for (size_t j = 0; j < size_t(dim); ++j) {
                            const unsigned c = kind == graph::Quantizer::sq4
                                                   ? (code[j / 2] >> ((j & 1) * 4)) & 0x0F
                                                   : code[j];
                            const double x = codes.low()[j] + double(codes.steps()[j]) * c;
                            want += (x - q[j]) * (x - q[j]);
                            dot += x * q[j] * qs;
                        }
                        if (m != Metric::L2) want = 1 - dot;
                        EXPECT_NEAR(codes.estimate(prepared.data(), code.data()), want,
                                    1e-4 * (1 + std::fabs(want)))
                            << simdLevelName(level) << " " << metricName(m) << " "
                            << graph::quantizerName(kind) << " dim " << dim;
                    }
                }
    }
    setSimdLevel(detected);
}

}  // namespace vorin
