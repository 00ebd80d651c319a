// An index over rows of its file, after the file changed under it: rows read at load keep
// answering as loaded; rows mapped make the next search or save an error naming the file, never a
// death and never other answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index_file_support.h"
#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

using index_file_test::buildIndex;
using index_file_test::settings;
using testing::readFile;
using testing::TempFolder;

struct KindCase {
    const char* label;
    const char* kind;
    Params params;
};

Params withRowsInPlace(Params p) {
    p["copy-rows"] = 0;
    return p;
}

Params graphSettings() {
    Params p;
    p["graph-degree"] = 8;
    p["build-width"] = 16;
    p["build-threads"] = 1;
    return p;
}

const KindCase KINDS[] = {
    {"linear", "linear", Params()},
    {"linear_rows_in_place", "linear", withRowsInPlace(Params())},
    {"kdtree", "kdtree", settings(2, 1, "random", 3)},
    {"kdtree_rows_in_place", "kdtree", withRowsInPlace(settings(2, 1, "random", 3))},
    {"kmeans", "kmeans", settings(4, 3, "random", 1)},
    {"kmeans_rows_in_place", "kmeans", withRowsInPlace(settings(4, 3, "random", 1))},
    {"composite", "composite", settings(4, 3, "random", 2)},
    {"graph", "graph", graphSettings()},
};

constexpr int ROWS = 600, COLS = 8, K = 5;

template <class T>
Dataset<T> rowsOf(uint32_t seed) {
    Dataset<T> d(ROWS, COLS);
    uint32_t x = seed;
    for (auto row : d.vecs)
        for (T& v : row) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<T>((x >> 24) % 200);
        }
    return d;
}

// Exact neighbours of the first rows, as searchBatch gives them.
std::vector<int> answers(const NNIndex& index, const Dataset<float>& queries) {
    std::vector<int> ids(static_cast<size_t>(queries.rows()) * K);
    searchBatch(index, queries.vecs[0].data(), queries.rows(), K, -1, ids.data(), nullptr, 1);
    return ids;
}

// Replaces the file's bytes in place, keeping its inode, as `cp other file` does.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Modification times are whole ticks of the file system's clock: a change made at once after
// another might carry the same time, so every change here is stamped a second later.
void stampLater(const std::string& path, int seconds) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const utimbuf t{st.st_atime, st.st_mtime + seconds};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

class MappedLoad : public ::testing::TestWithParam<KindCase> {
  protected:
    void SetUp() override {
        data = rowsOf<float>(1);
        other = rowsOf<float>(2);
        queries = Dataset<float>(20, COLS);
        for (int i = 0; i < 20; ++i)
            std::copy(data.vecs[i * 7].begin(), data.vecs[i * 7].end(), queries.vecs[i].begin());
        path = dir.file("live.vorin");
        const std::string otherPath = dir.file("other.vorin");
        auto index = buildIndex<float>(GetParam().kind, GetParam().params, data);
        saveIndex(*index, path, true);
        expected = answers(*index, queries);
        auto second = buildIndex<float>(GetParam().kind, GetParam().params, other);
        saveIndex(*second, otherPath, true);
        otherBytes = readFile(otherPath);
    }

    TempFolder dir;
    Dataset<float> data, other, queries;
    std::string path, otherBytes;
    std::vector<int> expected;
};

TEST_P(MappedLoad, RowsReadByDefaultKeepAnsweringWhateverBecomesOfTheFile) {
    LoadedIndex<float> loaded = loadIndex<float>(path, nullptr);
    ASSERT_EQ(answers(*loaded.index, queries), expected);
    const std::string bytes = readFile(path);
    if (otherBytes.size() == bytes.size()) {
        rewriteInPlace(path, otherBytes);
        EXPECT_EQ(answers(*loaded.index, queries), expected);
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    EXPECT_EQ(answers(*loaded.index, queries), expected);
    const std::string saved = dir.file("again.vorin");
    saveIndex(*loaded.index, saved, true);
    EXPECT_EQ(readFile(saved), bytes) << "the rows saved are the ones loaded";
}

TEST_P(MappedLoad, MappedRowsMakeAChangedFileAnErrorNotADeath) {
    LoadedIndex<float> loaded = loadIndex<float>(path, nullptr, DataLoading::Map);
    ASSERT_EQ(answers(*loaded.index, queries), expected);
    const std::string bytes = readFile(path);

    // Touched only: the rows are checked again and found the same.
    stampLater(path, 1);
    EXPECT_EQ(answers(*loaded.index, queries), expected);

    // The same size, other rows: the rows of another index, or these with one value changed.
    std::string changed = otherBytes;
    if (changed.size() != bytes.size()) {
        changed = bytes;
        const size_t at = bytes.find(std::string(
            reinterpret_cast<const char*>(data.vecs[3].data()), COLS * sizeof(float)));
        ASSERT_NE(at, std::string::npos);
        changed[at + 1] ^= 1;
    }
    rewriteInPlace(path, changed);
    stampLater(path, 2);
    const std::string rewritten = path +
                                  " :: the file was rewritten after its rows were mapped: they are "
                                  "no longer the rows loaded; load it again";
    EXPECT_EQ(VORIN_ERROR_TEXT(answers(*loaded.index, queries)), rewritten);
    EXPECT_EQ(VORIN_ERROR_TEXT(saveIndex(*loaded.index, dir.file("copy.vorin"), true)),
              "Cannot save the index to " + dir.file("copy.vorin") + ": " + rewritten);

    // Shortened: an error before any row is touched.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    const std::string shortened = path +
                                  " :: the file changed after its rows were mapped: it holds " +
                                  std::to_string(bytes.size() / 2) + " bytes, not " +
                                  std::to_string(bytes.size()) + "; load it again";
    EXPECT_EQ(VORIN_ERROR_TEXT(answers(*loaded.index, queries)), shortened);
    EXPECT_EQ(VORIN_ERROR_TEXT(saveIndex(*loaded.index, dir.file("copy.vorin"), true)),
              "Cannot save the index to " + dir.file("copy.vorin") + ": " + shortened);
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy.vorin")));
}

// A new file renamed over the path leaves the mapped one whole: no change at all.
TEST_P(MappedLoad, AFileRenamedOverThePathIsNoChange) {
    LoadedIndex<float> loaded = loadIndex<float>(path, nullptr, DataLoading::Map);
    std::filesystem::rename(dir.file("other.vorin"), path);
    EXPECT_EQ(answers(*loaded.index, queries), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedLoad, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorin
