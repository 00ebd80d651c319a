// The committed index files of every format version keep loading and answering as recorded
// through the id searches: version-3 files (tests/data/index_files/v3/) of graphs over no rows,
// version-2 files (tests/data/index_files/v2/) with the ids they hold, version-1 files
// (tests/data/index_files/) with their row numbers as ids.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorin/algo/IdIndex.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

std::string samples(const std::string& generation) {
    return std::string(VORIN_SOURCE_DIR) + "/tests/data/index_files/" + generation;
}

struct Recorded {
    std::string file;
    int checks;
    std::vector<float> query;
    std::vector<int64_t> ids;
};

std::vector<Recorded> recorded(const std::string& folder) {
    std::ifstream in(folder + "answers.txt");
    EXPECT_TRUE(in) << folder << "answers.txt";
    std::vector<Recorded> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        Recorded r;
        std::string bar, token;
        s >> r.file >> r.checks >> bar;
        while (s >> token && token != "|") r.query.push_back(std::stof(token));
        int64_t id;
        while (s >> id) r.ids.push_back(id);
        out.push_back(r);
    }
    return out;
}

template <class T>
void checkGeneration(const std::string& folder, const std::string& file, uint32_t version,
                     const std::vector<Recorded>& answers) {
    const std::string path = folder + file;
    SCOPED_TRACE(path);
    const IndexFileInfo info = readIndexInfo(path);
    EXPECT_EQ(info.formatVersion, version);
    EXPECT_EQ(info.holdsIds, version >= 2);
    LoadedIndex<T> own = loadIndex<T>(path, nullptr);
    Dataset<T> copy;
    copy.init(*own.data);
    LoadedIndex<T> given = loadIndex<T>(path, &copy);
    int compared = 0;
    for (const Recorded& r : answers) {
        if (r.file != file) continue;
        ++compared;
        for (const NNIndex* index : {own.index.get(), given.index.get()}) {
            std::vector<int64_t> found(3);
            std::vector<float> dists(3);
            searchIds(*index, r.query.data(), 1, 3, r.checks, found.data(), dists.data(), 1);
            found.resize(r.ids.size());
            EXPECT_EQ(found, r.ids) << "checks " << r.checks;
        }
    }
    EXPECT_EQ(compared, 24) << "answers.txt lacks the answers of " << file;
}

TEST(IndexFileSamples, EveryGenerationAnswersItsRecordedIds) {
    for (const auto& [generation, version] :
         {std::pair<std::string, uint32_t>{"", 1}, std::pair<std::string, uint32_t>{"v2/", 2}}) {
        const std::string folder = samples(generation);
        const auto answers = recorded(folder);
        for (const char* kind : {"linear", "kdtree", "kmeans", "composite", "graph"}) {
            checkGeneration<float>(folder, std::string(kind) + "-float32.vidx", version, answers);
            checkGeneration<uint8_t>(folder, std::string(kind) + "-uint8.vidx", version, answers);
        }
    }
}

// The graph's added points keep their ids, given ones and the defaults after the largest id held.
TEST(IndexFileSamples, AVersionTwoGraphKeepsTheIdsOfItsAddedPoints) {
    LoadedIndex<float> g = loadIndex<float>(samples("v2/") + "graph-float32.vidx", nullptr);
    const std::vector<int64_t> ids = idsOfRows(*g.index);
    ASSERT_EQ(ids.size(), 66u);
    EXPECT_EQ(ids[0], 4'000'000'000'000 + 70 * 7919);
    EXPECT_EQ(std::vector<int64_t>(ids.begin() + 60, ids.end()),
              (std::vector<int64_t>{3, 1, 4, 1'000'000'007, ids[0] + 1, ids[0] + 2}));
}

// Version-3 files (tests/data/index_files/v3/): graphs over no rows, loaded without a dataset
// (there is none), answer as recorded — one started empty and grown by adds with and without ids,
// with a point removed, and one of no points, which answers nothing.
template <class T>
void checkOverNoRows(const std::string& stage, const std::vector<Recorded>& answers) {
    const std::string file = "graph-" + stage + "-" + elementTypeName(elementTypeOf<T>()) + ".vidx";
    const std::string path = samples("v3/") + file;
    SCOPED_TRACE(path);
    const IndexFileInfo info = readIndexInfo(path);
    EXPECT_EQ(info.formatVersion, 3u);
    EXPECT_EQ(info.rows, 0);
    EXPECT_EQ(info.cols, 5);
    EXPECT_FALSE(info.holdsData);
    EXPECT_EQ(info.holdsIds, stage == "grown");
    for (const DataLoading loading : {DataLoading::Read, DataLoading::Map}) {
        LoadedIndex<T> loaded = loadIndex<T>(path, nullptr, loading);
        EXPECT_EQ(loaded.data, nullptr);
        EXPECT_EQ(loaded.index->size(), stage == "grown" ? 60 : 0);
        EXPECT_EQ(loaded.index->liveCount(), stage == "grown" ? 59 : 0);
        int compared = 0;
        for (const Recorded& r : answers) {
            if (r.file != file) continue;
            ++compared;
            std::vector<int64_t> found(3);
            std::vector<float> dists(3);
            searchIds(*loaded.index, r.query.data(), 1, 3, r.checks, found.data(), dists.data(), 1);
            std::vector<int64_t> want = r.ids;
            want.resize(3, -1);
            EXPECT_EQ(found, want) << "checks " << r.checks;
        }
        EXPECT_EQ(compared, 24) << "answers.txt lacks the answers of " << file;
    }
}

TEST(IndexFileSamples, VersionThreeGraphsOverNoRowsAnswerTheirRecordedIds) {
    const auto answers = recorded(samples("v3/"));
    for (const char* stage : {"grown", "none"}) {
        checkOverNoRows<float>(stage, answers);
        checkOverNoRows<uint8_t>(stage, answers);
    }
}

}  // namespace
}  // namespace vorin
