// The index files committed under tests/data/index_files, written by an earlier build of the
// library, keep loading and answering as they did when they were written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

std::string sampleDir() {
    return std::string(VORIN_SOURCE_DIR) + "/tests/data/index_files/";
}

struct Recorded {
    std::string file;
    int checks;
    std::vector<float> query;
    std::vector<int> rows;
};

// Each line reads as a file name, a checks value, a bar, the query, another bar and the expected
// rows, so "graph-uint8.vidx 32 | 1 2 3 4 5 | 7 0 9" gives a five-value query and rows 7, 0, 9. If
// answers.txt cannot be opened the result is empty, which only the count at the end of checkSample
// reports.
std::vector<Recorded> recordedAnswers() {
    std::ifstream in(sampleDir() + "answers.txt");
    std::vector<Recorded> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        Recorded r;
        std::string bar;
        s >> r.file >> r.checks >> bar;
        // The loop consumes the second bar as it stops, leaving the stream at the first row
        // number.
        std::string token;
        while (s >> token && token != "|") r.query.push_back(std::stof(token));
        int row;
        while (s >> row) r.rows.push_back(row);
        out.push_back(r);
    }
    return out;
}

template <class T>
void checkSample(const std::string& file, const std::vector<Recorded>& recorded) {
    const std::string path = sampleDir() + file;
    SCOPED_TRACE(path);
    const IndexFileInfo info = readIndexInfo(path);
    EXPECT_EQ(info.formatVersion, 1u);
    EXPECT_EQ(info.elementType, elementTypeOf<T>());
    // The kind is the file name up to its first hyphen: "kdtree-float32.vidx" must report
    // "kdtree".
    EXPECT_EQ(file.substr(0, file.find('-')), info.kind);
    EXPECT_TRUE(info.holdsData);
    EXPECT_EQ(info.rows, 60);
    EXPECT_EQ(info.cols, 5);

    // With no dataset passed, the rows come from the file itself and are reached through own.data.
    LoadedIndex<T> own = loadIndex<T>(path, nullptr);
    // The same rows from the caller, checked against the file's fingerprint.
    Dataset<T> copy;
    copy.init(*own.data);
    LoadedIndex<T> given = loadIndex<T>(path, &copy, DataLoading::Read);
    LinearSearch<T> scan(copy, Params());

    int compared = 0;
    for (const Recorded& r : recorded) {
        if (r.file != file) continue;
        ++compared;
        for (NNIndex* index : {own.index.get(), given.index.get()}) {
            const auto found = test_support::search(*index, r.query, 3, r.checks);
            EXPECT_EQ(found.rows, r.rows) << "checks " << r.checks;
        }
        // At checks -1 the recorded rows must also match a linear scan over the same data; other
        // values are held only to the recording.
        if (r.checks == -1) {
            EXPECT_EQ(test_support::search(scan, r.query, 3, -1).rows, r.rows);
        }
    }
    // Without this count, a file with no recorded lines would pass with nothing compared.
    EXPECT_EQ(compared, 24) << "answers.txt lacks the answers of " << file;
}

TEST(IndexFileSamples, EveryKindAndElementTypeLoadsAndAnswersAsRecorded) {
    const auto recorded = recordedAnswers();
    for (const char* kind : {"linear", "kdtree", "kmeans", "composite", "graph"}) {
        checkSample<float>(std::string(kind) + "-float32.vidx", recorded);
        checkSample<uint8_t>(std::string(kind) + "-uint8.vidx", recorded);
    }
}

}  // namespace
}  // namespace vorin
