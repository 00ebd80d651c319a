// The metrics ip and cosine on every kind: their kernels against a long-double reference, exact
// searches against brute force under the metric, unit vectors, zero vectors, the trees' inner
// product reduction and the refusal of unknown metrics.
#include "vorin/algo/Metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index_test_helpers.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/RowFilter.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/util/Random.h"
#include "vorin/util/SimdLevel.h"

namespace vorin {
namespace {

using test_support::Neighbors;

constexpr const char* KINDS[] = {"linear", "graph", "kmeans", "kdtree", "composite"};

// Budgets that make a kind exact: -1 for every kind, and for all but the kd-forests one so
// large that the search visits every leaf through the transformed copy (an exact search under
// ip or cosine scans the rows instead). A kd-forest's branch queue holds at most a branch per
// row and drops the rest, so however large its budget, a forest of random trees may leave a
// leaf unvisited: only -1 is exact there.
std::vector<int> exactBudgets(const std::string& kind) {
    if (kind == "kdtree" || kind == "composite") return {-1};
    return {-1, 1 << 20};
}

// The metric's distance in long double, straight from its definition.
template <class T>
long double referenceDistance(Metric m, const std::vector<float>& q, const T* row) {
    long double dot = 0, qq = 0, rr = 0, l2 = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        const long double a = q[i], b = row[i];
        dot += a * b;
        qq += a * a;
        rr += b * b;
        l2 += (a - b) * (a - b);
    }
    if (m == Metric::L2) return l2;
    if (m == Metric::InnerProduct) return 1 - dot;
    if (qq == 0 || rr == 0) return 1;
    return 1 - dot / std::sqrt(qq * rr);
}

template <class T>
Neighbors bruteForce(Metric m, const Dataset<T>& data, const std::vector<float>& q, int k,
                     const std::function<bool(int)>& keep = nullptr) {
    std::vector<long double> d(size_t(data.rows()));
    for (int i = 0; i < data.rows(); ++i)
        d[size_t(i)] = referenceDistance(m, q, data.vecs[i].data());
    std::vector<int> order;
    for (int i = 0; i < data.rows(); ++i)
        if (!keep || keep(i)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
    order.resize(std::min(order.size(), size_t(k)));
    Neighbors n;
    n.rows = order;
    for (int r : order) n.dists.push_back(static_cast<float>(d[size_t(r)]));
    return n;
}

// Whether the k + 1 nearest distances are apart by more than rounding, so that any exact search
// must agree on the rows and their order.
template <class T>
bool wellSeparated(Metric m, const Dataset<T>& data, const std::vector<float>& q, int k) {
    const Neighbors n = bruteForce(m, data, q, k + 1);
    for (size_t i = 1; i < n.dists.size(); ++i)
        if (n.dists[i] - n.dists[i - 1] < 1e-5f * std::max(1.0f, std::fabs(n.dists[i])))
            return false;
    return true;
}

Params kindParams(const std::string& kind, const std::string& metric) {
    registerIndexes();  // the k-means kinds look their centre choice up by name
    Params p;
    p["algorithm"] = kind;
    p["trees"] = 4;
    p["branching"] = 8;
    p["max-iterations"] = 5;
    p["centers-init"] = std::string("random");
    p["graph-degree"] = 12;
    p["build-width"] = 40;
    if (!metric.empty()) p["metric"] = metric;
    return p;
}

template <class T>
std::unique_ptr<NNIndex> buildKind(Dataset<T>& data, const std::string& kind,
                                   const std::string& metric) {
    std::unique_ptr<NNIndex> index = findKind(kind)->factory<T>()(data, kindParams(kind, metric));
    index->buildIndex();
    return index;
}

// Normal values for floats (both signs, so that inner products differ in sign too), whole
// numbers 0..255 for bytes.
template <class T>
Dataset<T> mixedDataset(int rows, int cols, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    Dataset<T> data(rows, cols);
    for (auto row : data.vecs)
        for (auto& v : row) v = std::is_same_v<T, float> ? T(normal(gen)) : T(byte(gen));
    return data;
}

template <class T>
std::vector<float> mixedQuery(int cols, std::mt19937& gen) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<float> q(static_cast<size_t>(cols));
    for (auto& v : q) v = std::is_same_v<T, float> ? normal(gen) : float(byte(gen));
    return q;
}

void expectNear(const Neighbors& got, const Neighbors& want, const std::string& what) {
    ASSERT_EQ(got.rows, want.rows) << what;
    for (size_t i = 0; i < want.dists.size(); ++i)
        EXPECT_NEAR(got.dists[i], want.dists[i], 2e-6 * std::max(1.0f, std::fabs(want.dists[i])))
            << what << " rank " << i;
}

TEST(MetricKernels, InnerProductsMatchTheReferenceAtEveryLevel) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    const SimdLevel detected = detectedSimdLevel();
    for (SimdLevel level : runnableSimdLevels()) {
        setSimdLevel(level);
        for (size_t n : {0, 1, 3, 4, 15, 16, 17, 33, 64, 129, 40000}) {
            std::vector<float> a(n), b(n);
            std::vector<uint8_t> x(n), y(n);
            for (size_t i = 0; i < n; ++i) {
                a[i] = uniform(gen);
                b[i] = uniform(gen);
                x[i] = uint8_t(byte(gen));
                y[i] = uint8_t(byte(gen));
            }
            long double ab = 0, ax = 0;
            uint64_t xy = 0;
            for (size_t i = 0; i < n; ++i) {
                ab += (long double)a[i] * b[i];
                ax += (long double)a[i] * x[i];
                xy += uint64_t(x[i]) * y[i];
            }
            const std::string at = std::string(simdLevelName(level)) + " n=" + std::to_string(n);
            EXPECT_NEAR(innerProduct(a.data(), b.data(), n), double(ab), 1e-9 * (1.0 + n)) << at;
            EXPECT_NEAR(innerProduct(a.data(), x.data(), n), double(ax), 1e-7 * (1.0 + n)) << at;
            EXPECT_EQ(innerProduct(x.data(), y.data(), n), double(xy)) << at;
        }
    }
    setSimdLevel(detected);
    for (const RankKernels* k : runnableRankKernels()) {
        for (size_t n : {0, 1, 7, 16, 31, 32, 65, 128, 40000}) {
            std::vector<float> a(n);
            std::vector<uint8_t> x(n), y(n);
            uint64_t xy = 0;
            long double aa = 0, ax = 0;
            for (size_t i = 0; i < n; ++i) {
                a[i] = uniform(gen);
                x[i] = uint8_t(byte(gen));
                y[i] = uint8_t(byte(gen));
                xy += uint64_t(x[i]) * y[i];
                aa += (long double)a[i] * a[i];
                ax += (long double)a[i] * x[i];
            }
            const std::string at = std::string(k->name) + " n=" + std::to_string(n);
            EXPECT_EQ(k->bytesDot(x.data(), y.data(), n), xy) << at;
            EXPECT_NEAR(k->floatsDot(a.data(), a.data(), n), double(aa), 1e-4 * (1.0 + aa)) << at;
            EXPECT_NEAR(k->floatBytesDot(a.data(), x.data(), n), double(ax),
                        1e-4 * (1.0 + std::fabs(double(ax))) + 1e-3 * n)
                << at;
        }
    }
}

// Every kind, under both metrics, for float and byte rows: the exact search is brute force under
// the metric.
template <class T>
void exactSearchEqualsBruteForce() {
    Dataset<T> data = mixedDataset<T>(400, 12, 11);
    for (const char* metricName : {"ip", "cosine"}) {
        const Metric m = *metricByName(metricName);
        for (const char* kind : KINDS) {
            auto index = buildKind(data, kind, metricName);
            std::mt19937 gen(3);
            int compared = 0;
            for (int i = 0; i < 40; ++i) {
                const std::vector<float> q = mixedQuery<T>(data.cols(), gen);
                if (!wellSeparated(m, data, q, 10)) continue;
                ++compared;
                for (int checks : exactBudgets(kind))
                    expectNear(test_support::search(*index, q, 10, checks),
                               bruteForce(m, data, q, 10),
                               std::string(kind) + " " + metricName + " query " +
                                   std::to_string(i) + " checks " + std::to_string(checks));
            }
            EXPECT_GE(compared, 20) << kind << " " << metricName;
        }
    }
}

TEST(MetricSearch, ExactSearchEqualsBruteForceFloat) {
    exactSearchEqualsBruteForce<float>();
}

TEST(MetricSearch, ExactSearchEqualsBruteForceBytes) {
    exactSearchEqualsBruteForce<uint8_t>();
}

// The beam ranks by the metric's own ranking distances: a bug there would still pass the exact
// scan above. Byte graphs are searched both with whole-byte queries (integer kernels) and with
// fractional ones (float kernels).
template <class T>
void graphBeamFindsTheMetricsNeighbours(bool fractionalQueries) {
    Dataset<T> data = mixedDataset<T>(3000, 16, 21);
    for (const char* metricName : {"ip", "cosine"}) {
        const Metric m = *metricByName(metricName);
        auto index = buildKind(data, "graph", metricName);
        std::mt19937 gen(8);
        std::vector<Neighbors> found, truth;
        for (int i = 0; i < 60; ++i) {
            std::vector<float> q = mixedQuery<T>(data.cols(), gen);
            if (fractionalQueries)
                for (auto& v : q) v += 0.25f;
            found.push_back(test_support::search(*index, q, 10, 80));
            truth.push_back(bruteForce(m, data, q, 10));
            for (size_t j = 0; j < found.back().rows.size(); ++j)
                EXPECT_FLOAT_EQ(
                    found.back().dists[j],
                    float(referenceDistance(m, q, data.vecs[found.back().rows[j]].data())));
        }
        EXPECT_GE(test_support::precision(found, truth), 0.95) << metricName;
    }
}

TEST(MetricSearch, GraphBeamFindsTheMetricsNeighbours) {
    graphBeamFindsTheMetricsNeighbours<float>(false);
    graphBeamFindsTheMetricsNeighbours<uint8_t>(false);
    graphBeamFindsTheMetricsNeighbours<uint8_t>(true);
}

// On unit vectors |x - q|^2 = 2 - 2 <x, q>: all three metrics give the same rows in the same
// order, with distances in that relation.
TEST(MetricSearch, UnitVectorsOrderAlikeUnderEveryMetric) {
    Dataset<float> data = mixedDataset<float>(300, 10, 4);
    for (auto row : data.vecs) {
        const double n = std::sqrt(squaredDist(row.data(), row.size()));
        for (auto& v : row) v = float(v / n);
    }
    std::mt19937 gen(6);
    for (const char* kind : KINDS) {
        auto l2 = buildKind(data, kind, "l2");
        auto ip = buildKind(data, kind, "ip");
        auto cosine = buildKind(data, kind, "cosine");
        for (int i = 0; i < 20; ++i) {
            const std::vector<int> budgets = exactBudgets(kind);
            const int checks = budgets[static_cast<size_t>(i) % budgets.size()];
            std::vector<float> q = mixedQuery<float>(data.cols(), gen);
            const double n = std::sqrt(squaredDist(q.data(), q.size()));
            for (auto& v : q) v = float(v / n);
            if (!wellSeparated(Metric::L2, data, q, 10)) continue;
            const Neighbors a = test_support::search(*l2, q, 10, checks);
            const Neighbors b = test_support::search(*ip, q, 10, checks);
            const Neighbors c = test_support::search(*cosine, q, 10, checks);
            EXPECT_EQ(a.rows, b.rows) << kind;
            EXPECT_EQ(a.rows, c.rows) << kind;
            for (size_t j = 0; j < a.rows.size(); ++j) {
                EXPECT_NEAR(a.dists[j], 2 * b.dists[j], 1e-5) << kind;
                EXPECT_NEAR(b.dists[j], c.dists[j], 1e-5) << kind;
            }
        }
    }
}

// A zero vector is at cosine distance 1 from everything, rows and queries alike; never NaN.
TEST(MetricSearch, ZeroVectorsAreAtCosineDistanceOne) {
    for (const char* kind : KINDS) {
        Dataset<float> data = test_support::makeDataset<float>(
            {{1, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {1, 1, 0}, {0.5f, -1, 0}});
        auto index = buildKind(data, kind, "cosine");
        for (int checks : exactBudgets(kind)) {
            SCOPED_TRACE(checks);
            // Query along the first axis: row 0 (distance 0), row 5 (1 - 1/sqrt 2), row 6
            // (1 - 1/sqrt 5), then the row at a right angle and the zero rows, all at 1, and row 2.
            const Neighbors n = test_support::search(*index, {2, 0, 0}, 7, checks);
            ASSERT_EQ(n.rows.size(), 7u) << kind;
            EXPECT_EQ(n.rows[0], 0) << kind;
            EXPECT_EQ(n.rows[1], 5) << kind;
            EXPECT_EQ(n.rows[2], 6) << kind;
            EXPECT_FLOAT_EQ(n.dists[1], float(1 - 1 / std::sqrt(2.0L))) << kind;
            EXPECT_FLOAT_EQ(n.dists[2], float(1 - 1 / std::sqrt(5.0L))) << kind;
            // Rows 1, 3 and 4 at exactly 1, whichever order the kind offers them in.
            std::vector<int> atOne(n.rows.begin() + 3, n.rows.begin() + 6);
            std::sort(atOne.begin(), atOne.end());
            EXPECT_EQ(atOne, (std::vector<int>{1, 3, 4})) << kind;
            for (int j = 3; j < 6; ++j) EXPECT_EQ(n.dists[size_t(j)], 1.0f) << kind;
            EXPECT_EQ(n.rows[6], 2) << kind;
            EXPECT_FLOAT_EQ(n.dists[6], 2.0f) << kind;

            const Neighbors zero = test_support::search(*index, {0, 0, 0}, 7, checks);
            ASSERT_EQ(zero.rows.size(), 7u) << kind;
            for (float d : zero.dists) EXPECT_EQ(d, 1.0f) << kind;
        }
    }
}

// The nearest row by distance and the row of largest inner product differ here: a tree must
// find the latter under ip, through its added coordinate.
TEST(MetricSearch, TreesServeInnerProductThroughTheAddedCoordinate) {
    for (const char* kind : KINDS) {
        Dataset<float> data = test_support::makeDataset<float>(
            {{1, 0}, {0.5f, 0.5f}, {10, 10}, {-3, 0}, {4, -1}, {0, 0}});
        auto index = buildKind(data, kind, "ip");
        for (int checks : exactBudgets(kind)) {
            // Three of six, so that the tree must choose them, not only their order.
            const Neighbors n = test_support::search(*index, {1, 0}, 3, checks);
            EXPECT_EQ(n.rows, (std::vector<int>{2, 4, 0})) << kind << " " << checks;
            EXPECT_EQ(n.dists, (std::vector<float>{-9, -3, 0})) << kind;
        }
    }
}

TEST(MetricSearch, UnknownMetricIsRefusedNamingTheKind) {
    Dataset<float> data = mixedDataset<float>(50, 4, 1);
    Dataset<uint8_t> bytes = mixedDataset<uint8_t>(50, 4, 1);
    for (const char* kind : KINDS) {
        for (const Variant& bad : {Variant(std::string("manhattan")), Variant(std::string("L2")),
                                   Variant(std::string("")), Variant(2)}) {
            Params p = kindParams(kind, "");
            p["metric"] = bad;
            const std::string expected =
                bad.kind() == Variant::Kind::Text
                    ? "A " + std::string(kind) + " index has no metric '" + bad.get<std::string>() +
                          "' (known: l2, ip, cosine)"
                    : "A " + std::string(kind) +
                          " index takes its metric by name: l2, ip or cosine";
            try {
                findKind(kind)->makeFloat(data, p);
                ADD_FAILURE() << kind << " took a bad metric";
            } catch (const VORINException& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
            EXPECT_THROW(findKind(kind)->makeBytes(bytes, p), VORINException) << kind;
        }
    }
}

// Filters, removed rows and radius searches under the metrics: every kind returns the metric's
// brute-force answer over the rows it may return, and in radius mode exactly the rows within the
// radius in the metric's distance.
TEST(MetricSearch, FiltersRemovalsAndRadiusFollowTheMetric) {
    Dataset<float> data = mixedDataset<float>(400, 10, 17);
    const RowBitset filter = [] {
        std::vector<int> rows;
        for (int i = 0; i < 400; i += 3) rows.push_back(i);
        return RowBitset::fromRows(400, rows);
    }();
    const std::vector<int> removed = {0, 3, 30, 33, 60, 99, 120, 201, 300, 399};
    auto kept = [&](int i) {
        return i % 3 == 0 && std::find(removed.begin(), removed.end(), i) == removed.end();
    };
    for (const char* metricName : {"ip", "cosine"}) {
        const Metric m = *metricByName(metricName);
        for (const char* kind : KINDS) {
            auto index = buildKind(data, kind, metricName);
            index->removeRows(removed);
            std::mt19937 gen(23);
            int compared = 0;
            for (int i = 0; i < 30; ++i) {
                // Every other query under ip is short, which keeps its distances 1 - <x, q>
                // above 0, where a radius set takes them.
                std::vector<float> q = mixedQuery<float>(data.cols(), gen);
                if (m == Metric::InnerProduct && i % 2 == 0)
                    for (float& v : q) v *= 0.1f;
                const Neighbors want = bruteForce(m, data, q, 9, kept);
                // Rows apart by more than the rounding of the trees' copy, which must agree.
                bool apart = true;
                for (size_t j = 1; j < want.dists.size(); ++j)
                    apart &= want.dists[j] - want.dists[j - 1] >
                             1e-4f * std::max(1.0f, std::fabs(want.dists[j]));
                // The radius halfway between the 6th and 7th allowed distance: six rows within.
                const float radius = 0.5f * (want.dists[5] + want.dists[6]);
                if (!apart) continue;
                ++compared;
                for (int checks : exactBudgets(kind)) {
                    const std::string at = std::string(kind) + " " + metricName + " query " +
                                           std::to_string(i) + " checks " + std::to_string(checks);
                    ResultSet k8(8);
                    k8.setFilter(&filter);
                    k8.init(q);
                    index->findNeighbors(k8, q.data(), checks);
                    EXPECT_EQ(std::vector<int>(k8.neighborIndices.begin(),
                                               k8.neighborIndices.begin() + k8.count),
                              std::vector<int>(want.rows.begin(), want.rows.begin() + 8))
                        << at;
                    // Under ip the radius falls below 0 for the longer queries: a set under ip
                    // takes it.
                    ResultSet within = ResultSet::withinRadius(radius, 50, m);
                    within.setFilter(&filter);
                    within.init(q);
                    index->findNeighbors(within, q.data(), checks);
                    EXPECT_EQ(std::vector<int>(within.neighborIndices.begin(),
                                               within.neighborIndices.begin() + within.count),
                              std::vector<int>(want.rows.begin(), want.rows.begin() + 6))
                        << at;
                }
            }
            EXPECT_GE(compared, 5) << kind << " " << metricName;
        }
    }
}

// The ground truth the automatic choice and the precision tests measure against is the metric's.
TEST(MetricSearch, GroundTruthIsTheMetricsExactAnswer) {
    Dataset<float> data = mixedDataset<float>(300, 8, 13);
    Dataset<float> queries = mixedDataset<float>(20, 8, 14);
    for (const char* metricName : {"l2", "ip", "cosine"}) {
        const Metric m = *metricByName(metricName);
        auto table = computeGroundTruth(data, queries, 5, 0, m);
        for (int i = 0; i < queries.rows(); ++i) {
            const std::vector<float> q(queries.vecs[i].begin(), queries.vecs[i].end());
            EXPECT_EQ(std::vector<int>(table[i].begin(), table[i].end()),
                      bruteForce(m, data, q, 5).rows)
                << metricName << " query " << i;
        }
        freeArray(table);
    }
}

// A tree under a metric keeps a transformed copy of the rows; its memory counts.
// Its memory is the tree's over the copy (an l2 tree built over the same transformed rows with
// the same seed) and the copy itself.
TEST(MetricSearch, TransformedCopyCountsInUsedMemory) {
    const int rows = 500, cols = 16;
    Dataset<float> data = mixedDataset<float>(rows, cols, 2);
    Dataset<float> unit(rows, cols), lifted(rows, cols + 1);
    double largest = 0;
    for (int i = 0; i < rows; ++i)
        largest = std::max(largest, squaredDist(data.vecs[i].data(), cols));
    for (int i = 0; i < rows; ++i) {
        const double n2 = squaredDist(data.vecs[i].data(), cols);
        for (int j = 0; j < cols; ++j) {
            unit.vecs[i][j] = float(double(data.vecs[i][j]) * (1.0 / std::sqrt(n2)));
            lifted.vecs[i][j] = data.vecs[i][j];
        }
        lifted.vecs[i][cols] = float(std::sqrt(std::max(0.0, largest - n2)));
    }
    for (const char* kind : {"kmeans", "kdtree", "composite"}) {
        seed_random(5);
        const int overUnit = buildKind(unit, kind, "l2")->usedMemory();
        seed_random(5);
        EXPECT_EQ(buildKind(data, kind, "cosine")->usedMemory(), overUnit + rows * cols * 4)
            << kind;
        seed_random(5);
        const int overLifted = buildKind(lifted, kind, "l2")->usedMemory();
        seed_random(5);
        EXPECT_EQ(buildKind(data, kind, "ip")->usedMemory(), overLifted + rows * (cols + 1) * 4)
            << kind;
    }
    // The scan keeps the rows' squared norms, for its error bounds and cosine.
    EXPECT_EQ(buildKind(data, "linear", "l2")->usedMemory(), 0);
    EXPECT_EQ(buildKind(data, "linear", "ip")->usedMemory(), rows * 8);
    EXPECT_EQ(buildKind(data, "linear", "cosine")->usedMemory(), rows * 8);
}

}  // namespace
}  // namespace vorin
