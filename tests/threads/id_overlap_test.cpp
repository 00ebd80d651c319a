// Searches, adds, removals and saves of one index by ids, all at once from several threads. A
// search that starts after a removal returned never answers a removed id; every id answered is one
// the index was given, at the true distance of its vector; a save taken meanwhile loads into an
// index whose ids and answers are whole. Run under the thread sanitizer by CI's thread build.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vorin/algo/IdIndex.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

// kBatch divides both kBuilt / 2 = 300 and kAdded = 400, giving 15 whole removal batches and 20
// whole add batches; a size leaving a remainder would break the counts expected at the end.
constexpr int kCols = 8, kBuilt = 600, kAdded = 400, kBatch = 20, kNN = 5;

std::vector<float> values(int rows, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(size_t(rows) * kCols);
    for (float& x : v) x = std::uniform_real_distribution<float>(0, 1)(gen);
    return v;
}

// Ids lie beyond 32 bits, so one cut to an int would not match. They step by 7 from a base that is
// 1 more than a multiple of 7, so id / 7 is 142857142857 + point and its parity alternates from
// point to point.
int64_t idOf(int point) { return 1'000'000'000'000 + int64_t(point) * 7; }

// Builds one index, then lets three searchers and a saver loop while one thread removes and
// another adds. Threads only count faults; the totals are checked after every join, when nothing
// else touches the index.
void overlap(const char* kind, Params params) {
    registerIndexes();
    seed_random(3);
    const std::vector<float> built = values(kBuilt, 1), added = values(kAdded, 2);
    const std::vector<float> queries = values(40, 3);
    Dataset<float> data(const_cast<float*>(built.data()), kBuilt, kCols);
    std::unique_ptr<NNIndex> index = (*findIndexFactory<float>(kind))(data, params);
    index->buildIndex();
    std::vector<int64_t> ids(kBuilt);
    for (int i = 0; i < kBuilt; ++i) ids[size_t(i)] = idOf(i);
    setIds(*index, ids);
    // The vector of every id the index will ever hold.
    std::unordered_map<int64_t, const float*> vectorOf;
    // Filled before the threads start and only read afterwards, so lookups need no lock.
    for (int i = 0; i < kBuilt; ++i) vectorOf[idOf(i)] = built.data() + size_t(i) * kCols;
    for (int i = 0; i < kAdded; ++i) vectorOf[idOf(kBuilt + i)] = added.data() + size_t(i) * kCols;
    const bool grows = std::string(kind) == "graph";

    // Removals take the even built points in batches; removedBatches counts those done.
    std::atomic<int> removedBatches{0};
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    const int batches = kBuilt / 2 / kBatch;
    auto removedId = [&](int n) { return idOf(2 * n); };

    auto searcher = [&](int seed) {
        std::mt19937 gen{uint32_t(seed)};
        std::vector<int64_t> found(size_t(40) * kNN);
        std::vector<float> dists(found.size());
        IdFilter odd;
        // The quotient for point 0 is odd, so this lets through the even points, which among the
        // built ones are exactly those being removed.
        odd.allowsId = [](int64_t id) { return (id / 7) % 2 == 1; };
        while (!stop.load()) {
            // Read before the search: a batch that finishes during it may still be answered, so
            // only batches counted by now must be absent.
            const int doneBefore = removedBatches.load();
            const bool filtered = gen() % 2;
            searchIds(*index, queries.data(), 40, kNN, gen() % 2 ? -1 : 16, found.data(),
                      dists.data(), 1, filtered ? &odd : nullptr);
            std::set<int64_t> gone;
            // With 3 batches done, n runs over 0..59, the points 0, 2, .. 118.
            for (int n = 0; n < doneBefore * kBatch; ++n) gone.insert(removedId(n));
            for (size_t i = 0; i < found.size(); ++i) {
                const int64_t id = found[i];
                // Every id given is positive, so a negative entry names no point.
                if (id < 0) continue;
                const auto v = vectorOf.find(id);
                // The end() test must come first, as v->second is read last. Cell i belongs to
                // query i / kNN: cell 13 is checked against query 2. Distances are squared and
                // must match exactly.
                const bool bad = v == vectorOf.end() || gone.count(id) ||
                                 (filtered && (id / 7) % 2 == 0) ||
                                 float(squaredDist(queries.data() + (i / kNN) * kCols, v->second,
                                                   kCols)) != dists[i];
                if (bad) ++faults;
            }
        }
    };
    auto remover = [&] {
        for (int b = 0; b < batches; ++b) {
            std::vector<int64_t> batch;
            for (int n = b * kBatch; n < (b + 1) * kBatch; ++n) batch.push_back(removedId(n));
            removeIds(*index, batch);
            // Published only once removeIds has returned, which is what lets a searcher demand the
            // batch's absence.
            removedBatches.store(b + 1);
        }
    };
    auto adder = [&] {
        for (int b = 0; grows && b < kAdded / kBatch; ++b) {
            std::vector<int64_t> batch;
            // Batch 1 carries the ids of points 620..639 with rows 20..39 of added, the same
            // pairing as in vectorOf.
            for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) batch.push_back(idOf(kBuilt + i));
            addPoints(*index, added.data() + size_t(b) * kBatch * kCols, kBatch, batch);
        }
    };
    auto saver = [&] {
        while (!stop.load()) {
            std::stringstream s;
            saveIndex(*index, s, true);
            LoadedIndex<float> copy = loadIndex<float>(s, nullptr);
            const std::vector<int64_t> table = idsOfRows(*copy.index);
            for (size_t r = 0; r < table.size(); ++r)
                if (table[r] >= 0 && !vectorOf.count(table[r])) ++faults;
        }
    };

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) readers.emplace_back(searcher, t);
    readers.emplace_back(saver);
    std::thread removing(remover), adding(adder);
    // Both writers are joined before stop is set, so the readers keep running across all the
    // changes; without stop their loops would never end.
    removing.join();
    adding.join();
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    // 600 - 300 + 400 = 700 for the graph, 300 for the tree.
    EXPECT_EQ(index->liveCount(), kBuilt - batches * kBatch + (grows ? kAdded : 0));
    if (grows) {
        compactIds(*index);
        EXPECT_EQ(index->size(), kBuilt / 2 + kAdded);
        // The last point added, 999, must be in the last row, 699, once the removed rows are gone.
        EXPECT_EQ(rowOfId(*index, idOf(kBuilt + kAdded - 1)), index->size() - 1);
    }
}

TEST(IdOverlap, SearchesAddsRemovalsAndSavesOfOneGraphOverlap) {
    Params p;
    p["graph-degree"] = 8;
    p["build-width"] = 16;
    p["build-threads"] = 1;
    overlap("graph", p);
}

TEST(IdOverlap, SearchesRemovalsAndSavesOfOneTreeOverlap) {
    Params p;
    p["trees"] = 2;
    overlap("kdtree", p);
}

}  // namespace
}  // namespace vorin
