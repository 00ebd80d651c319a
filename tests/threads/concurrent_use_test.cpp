// Many threads using the library at once: searches of one index of every kind, builds and frees
// of different indexes, settings changed on the way. Every answer must equal the one a single
// thread gets. Built as an executable of its own so that the thread-sanitizer run of CI can
// build and run just these.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sift.h"
#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using testing::kSiftCols;
using testing::siftValues;

constexpr int kRows = 2000;
constexpr int kQueries = 200;
constexpr int kNN = 10;

// The first kRows SIFT rows are indexed; the next kQueries rows are the queries.
const float* base() {
    return siftValues().data();
}
const float* queries() {
    return siftValues().data() + static_cast<size_t>(kRows) * kSiftCols;
}

IndexParameters paramsFor(int algorithm) {
    IndexParameters p{};
    p.algorithm = algorithm;
    p.checks = 64;
    p.trees = 4;
    p.branching = 16;
    p.iterations = 5;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1;
    return p;
}

VORINParameters quiet(long seed = 7) {
    return VORINParameters{LOG_WARN, nullptr, seed};
}

std::vector<int> searchC(int id, int checks, int count = kQueries) {
    std::vector<int> out(static_cast<size_t>(count) * kNN, -7);
    VORINParameters vp = quiet();
    EXPECT_EQ(vorin_find_nearest_neighbors_index(id, const_cast<float*>(queries()), count,
                                                 out.data(), kNN, checks, &vp),
              0);
    return out;
}

// An index of the named kind built through the C++ interface from seed.
std::unique_ptr<NNIndex> builtIndex(Dataset<float>& data, const char* kind, int trees,
                                    int branching, const char* centers, uint32_t seed) {
    Params params;
    params["algorithm"] = kind;
    params["trees"] = trees;
    params["branching"] = branching;
    params["max-iterations"] = 5;
    params["centers-init"] = centers;
    seed_random(seed);
    auto index = (*findIndexFactory<float>(kind))(data, params);
    index->buildIndex();
    return index;
}

// Runs body(t) on `threads` threads at once, started together.
template <class Body>
void onThreads(int threads, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            body(t);
        });
    }
    for (auto& th : pool) th.join();
}

class ConcurrentUse : public ::testing::Test {
  protected:
    void SetUp() override {
        vorin_init();
        ASSERT_EQ(vorin_set_num_threads(1), 0);
    }
    void TearDown() override { vorin_set_num_threads(0); }

    static int build(int algorithm, long seed = 7) {
        IndexParameters p = paramsFor(algorithm);
        VORINParameters vp = quiet(seed);
        return vorin_build_index(const_cast<float*>(base()), kRows, kSiftCols, nullptr, &p, &vp);
    }
};

struct KindCase {
    const char* name;
    int algorithm;
};
const KindCase kKinds[] = {{"linear", LINEAR},
                           {"kdtree", KDTREE},
                           {"kmeans", KMEANS},
                           {"composite", COMPOSITE},
                           {"graph", GRAPH}};

// Eight threads searching one kd-forest crashed (the visit stamps were the index's), and on a
// k-means tree or a composite they returned wrong rows (a shared branch heap and child buffers).
TEST_F(ConcurrentUse, EightThreadsOnOneIndexGetTheSingleThreadAnswers) {
    for (const KindCase& kind : kKinds) {
        const int id = build(kind.algorithm);
        ASSERT_GE(id, 0) << kind.name;
        for (int checks : {0, 32, 256, -1}) {
            const std::vector<int> expected = searchC(id, checks);
            std::vector<std::vector<int>> got(8);
            onThreads(8, [&](int t) {
                // Each thread takes the queries from its own starting point, so that different
                // queries run side by side.
                std::vector<int> mine(expected.size(), -7);
                VORINParameters vp = quiet();
                for (int step = 0; step < 2; ++step) {
                    const int first = (t * 37 + step * 71) % (kQueries - 50);
                    ASSERT_EQ(vorin_find_nearest_neighbors_index(
                                  id, const_cast<float*>(queries()) + first * kSiftCols, 50,
                                  mine.data() + first * kNN, kNN, checks, &vp),
                              0);
                    EXPECT_TRUE(std::equal(mine.begin() + first * kNN,
                                           mine.begin() + (first + 50) * kNN,
                                           expected.begin() + first * kNN))
                        << kind.name << " checks " << checks << " thread " << t;
                }
            });
        }
        vorin_free_index(id, nullptr);
    }
}

// Points added to a graph while other threads search it: each search sees the graph before or
// after a batch, never half of one, and every added point is found afterwards.
TEST_F(ConcurrentUse, SearchesWhilePointsAreAddedSeeWholeBatches) {
    const int half = kRows / 2;
    IndexParameters p = paramsFor(GRAPH);
    VORINParameters vp = quiet(5);
    const int id = vorin_build_index(const_cast<float*>(base()), half, kSiftCols, nullptr, &p, &vp);
    ASSERT_GE(id, 0);
    std::atomic<bool> adding{true};
    onThreads(5, [&](int t) {
        VORINParameters mine = quiet();
        if (t == 0) {
            for (int first = half; first < kRows; first += 100) {
                const int rows = std::min(100, kRows - first);
                EXPECT_EQ(vorin_add_points(id, const_cast<float*>(base()) + first * kSiftCols, rows,
                                           &mine),
                          0);
            }
            adding = false;
            return;
        }
        std::vector<int> found(static_cast<size_t>(20) * kNN);
        while (adding) {
            ASSERT_EQ(vorin_find_nearest_neighbors_index(id, const_cast<float*>(queries()), 20,
                                                         found.data(), kNN, 32, &mine),
                      0);
            for (int r : found) EXPECT_TRUE(r >= 0 && r < kRows) << r;
        }
    });
    std::vector<int> self(kNN);
    for (int row = half; row < kRows; row += 97) {
        ASSERT_EQ(
            vorin_find_nearest_neighbors_index(id, const_cast<float*>(base()) + row * kSiftCols, 1,
                                               self.data(), kNN, 32, nullptr),
            0);
        // The row itself, or an earlier copy of it.
        ASSERT_TRUE(self[0] >= 0 && self[0] <= row) << self[0];
        EXPECT_EQ(std::memcmp(base() + self[0] * kSiftCols, base() + row * kSiftCols,
                              kSiftCols * sizeof(float)),
                  0)
            << row;
    }
    vorin_free_index(id, nullptr);
}

// The same through the C++ interface: threads sharing one built index, each with its own
// result set.
TEST_F(ConcurrentUse, ThreadsCallingFindNeighborsOnOneIndexAgree) {
    Dataset<float> data(const_cast<float*>(base()), kRows, kSiftCols);
    for (const KindCase& kind : kKinds) {
        const auto index = builtIndex(data, kind.name, 4, 16, "random", 3);
        auto searchRange = [&](int first, int count, int checks) {
            std::vector<int> rows;
            ResultSet result(kNN);
            for (int q = first; q < first + count; ++q) {
                const float* v = queries() + static_cast<size_t>(q) * kSiftCols;
                result.init(std::span<const float>(v, kSiftCols));
                index->findNeighbors(result, v, checks);
                rows.insert(rows.end(), result.neighborIndices.begin(),
                            result.neighborIndices.begin() + result.count);
            }
            return rows;
        };
        const std::vector<int> expected = searchRange(0, 100, 48);
        onThreads(6, [&](int t) {
            EXPECT_EQ(searchRange(0, 100, 48), expected) << kind.name << " thread " << t;
        });
    }
}

// A batch is split over threads in blocks; the rows and distances written must not depend on
// how many.
TEST_F(ConcurrentUse, BatchAnswersAreTheSameBytesForAnyNumberOfThreads) {
    Dataset<float> data(const_cast<float*>(base()), kRows, kSiftCols);
    for (const KindCase& kind : kKinds) {
        const auto index = builtIndex(data, kind.name, 3, 8, "kmeanspp", 11);
        for (int checks : {16, -1}) {
            for (int count : {1, 7, 120}) {
                const size_t cells = static_cast<size_t>(count) * kNN;
                std::vector<int> rows1(cells);
                std::vector<float> dists1(cells);
                searchBatch(*index, queries(), count, kNN, checks, rows1.data(), dists1.data(), 1);
                for (int threads : {2, 3, 8}) {
                    std::vector<int> rows(cells, -7);
                    std::vector<float> dists(cells, -7.0f);
                    searchBatch(*index, queries(), count, kNN, checks, rows.data(), dists.data(),
                                threads);
                    EXPECT_EQ(rows, rows1) << kind.name << " " << count << "/" << threads;
                    EXPECT_EQ(std::memcmp(dists.data(), dists1.data(), cells * sizeof(float)), 0)
                        << kind.name << " " << count << "/" << threads;
                }
            }
        }
    }
}

// A k-means tree built on several threads (a large node shares out its rows' assignments and the
// sums of the rows that moved) answers as the one-thread tree does, for every init. Here the
// thread sanitizer of CI sees those shared parts run; kmeans_tree_test compares the trees bit
// for bit.
TEST_F(ConcurrentUse, AKMeansTreeBuiltOnThreadsAnswersAsTheOneThreadTree) {
    Dataset<float> data(const_cast<float*>(base()), kRows, kSiftCols);
    for (const char* init : {"random", "kmeanspp"}) {
        std::vector<int> one;
        for (int threads : {1, 4}) {
            Params params;
            params["algorithm"] = "kmeans";
            params["branching"] = 16;
            params["max-iterations"] = 6;
            params["centers-init"] = init;
            params["build-threads"] = threads;
            seed_random(5);
            auto index = (*findIndexFactory<float>("kmeans"))(data, params);
            index->buildIndex();
            std::vector<int> rows(static_cast<size_t>(kQueries) * kNN, -7);
            searchBatch(*index, queries(), kQueries, kNN, 64, rows.data(), nullptr, 1);
            if (threads == 1)
                one = rows;
            else
                EXPECT_EQ(rows, one) << init;
        }
    }
}

// Through C: the number of threads set for search calls changes nothing in the answers, and a
// negative number is refused.
TEST_F(ConcurrentUse, SetNumThreadsKeepsAnswersAndRefusesNegatives) {
    const int id = build(KMEANS);
    ASSERT_GE(id, 0);
    const std::vector<int> one = searchC(id, 128);
    for (int threads : {2, 5, 0}) {
        ASSERT_EQ(vorin_set_num_threads(threads), 0);
        EXPECT_EQ(searchC(id, 128), one) << threads;
    }
    EXPECT_EQ(vorin_set_num_threads(-1), -1);
    EXPECT_EQ(searchC(id, 128), one);
    vorin_free_index(id, nullptr);
}

// Builds on several threads at once, each passed its own seed, build what a build alone with that
// seed builds (the generator was one shared, unguarded state), and the index table hands every
// build a distinct id (it was an unguarded vector).
TEST_F(ConcurrentUse, ConcurrentBuildsWithTheirOwnSeedsBuildWhatTheyBuildAlone) {
    const int kinds[] = {KDTREE, KMEANS, COMPOSITE};
    std::vector<std::vector<int>> alone;
    for (int t = 0; t < 6; ++t) {
        const int id = build(kinds[t % 3], 100 + t);
        ASSERT_GE(id, 0);
        alone.push_back(searchC(id, 32, 60));
        vorin_free_index(id, nullptr);
    }
    std::vector<int> ids(6, -1);
    onThreads(6, [&](int t) {
        for (int round = 0; round < 2; ++round) {
            const int id = build(kinds[t % 3], 100 + t);
            ids[t] = id;
            ASSERT_GE(id, 0);
            EXPECT_EQ(searchC(id, 32, 60), alone[t]) << "thread " << t << " round " << round;
            VORINParameters vp = quiet();
            vorin_free_index(id, &vp);
        }
    });
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// An index freed while other threads search it stays valid for the searches already running;
// the searches that start after the free fail cleanly with "Invalid index ID".
TEST_F(ConcurrentUse, FreeingAnIndexWhileItIsSearchedLetsRunningSearchesFinish) {
    VORINParameters silent{LOG_NONE, nullptr, 7};
    for (int kind : {KDTREE, KMEANS}) {
        const int id = build(kind);
        ASSERT_GE(id, 0);
        const std::vector<int> expected = searchC(id, 64, 40);
        std::atomic<bool> freed{false};
        onThreads(4, [&](int t) {
            if (t == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                vorin_free_index(id, &silent);
                freed = true;
                return;
            }
            for (int i = 0; i < 200; ++i) {
                std::vector<int> out(40 * kNN, -7);
                const bool after = freed.load();
                const int rc = vorin_find_nearest_neighbors_index(id, const_cast<float*>(queries()),
                                                                  40, out.data(), kNN, 64, &silent);
                if (rc == 0) {
                    EXPECT_FALSE(after) << "searched a freed index";
                    EXPECT_EQ(out, expected);
                } else {
                    EXPECT_EQ(rc, -1);
                }
            }
        });
    }
}

// Calls passing different settings race on nothing: each applies its record whole, and lines of
// several threads come out whole.
TEST_F(ConcurrentUse, SettingsAndLogLinesFromManyThreadsStayWhole) {
    struct Lines : LogOutput {
        std::mutex mutex;
        std::vector<std::string> lines;
        void write(const std::string& line) override {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
    };
    const int id = build(KMEANS);
    ASSERT_GE(id, 0);
    const std::vector<int> expected = searchC(id, 16, 20);
    onThreads(6, [&](int t) {
        for (int i = 0; i < 30; ++i) {
            VORINParameters vp{t % 2 ? LOG_NONE : LOG_WARN, nullptr, t};
            std::vector<int> out(20 * kNN);
            ASSERT_EQ(vorin_find_nearest_neighbors_index(id, const_cast<float*>(queries()), 20,
                                                         out.data(), kNN, 16, &vp),
                      0);
            EXPECT_EQ(out, expected);
        }
    });
    auto* lines = new Lines;
    logger().replaceOutputs(std::unique_ptr<LogOutput>(lines));
    logger().setLevel(LogLevel::Info);
    const std::string text(200, 'x');
    onThreads(8, [&](int t) {
        for (int i = 0; i < 100; ++i) logger().info("{} {} {}", t, i, text);
    });
    ASSERT_EQ(lines->lines.size(), 800u);
    for (const std::string& line : lines->lines) {
        EXPECT_EQ(line.rfind("Info  log - ", 0), 0u) << line;
        EXPECT_EQ(line.size() - line.find(text), text.size() + 1) << line;
    }
    logger().replaceOutputs(std::make_unique<StderrOutput>());
    logger().setLevel(LogLevel::Warn);
    vorin_free_index(id, nullptr);
}

}  // namespace
}  // namespace vorin
