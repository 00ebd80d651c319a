// Writes the small index files the tests keep, one per index kind and element type, each holding
// its rows, the answers they gave when written, and the same files as seeds of the index-file
// fuzz target. Files of every format version stay committed and must keep loading and answering
// as recorded, so the tool writes only the newest version's generation, beside the older ones:
//   tests/data/index_files/      version 1 (written by an earlier build of this tool): row numbers
//   tests/data/index_files/v2/   version 2 (written by an earlier build of this tool): rows with
//                                ids of their own, the graph with added points and ids, answers
//                                as ids
//   tests/data/index_files/v3/   version 3: graphs over no rows — started empty and filled by
//                                adds with and without ids, one point removed; and one of no
//                                points — answers as ids
// Run it only when a new kind or format version needs files of its own.
//
//   vorin_index_samples <source tree>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorin/algo/IdIndex.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Params.h"
#include "vorin/util/Random.h"

using namespace vorin;

namespace {

constexpr int ROWS = 60, COLS = 5;
constexpr int CHECKS[] = {-1, 1, 4, 32};

template <class T>
Dataset<T> rows(std::mt19937& gen) {
    Dataset<T> data(ROWS, COLS);
    for (auto row : data.vecs)
        for (auto& v : row) {
            if constexpr (std::is_same_v<T, uint8_t>)
                v = static_cast<uint8_t>(gen() % 256);
            else
                v = static_cast<float>(gen() % 20000) / 1000.0f;
        }
    return data;
}

Params settingsOf(const std::string& kind) {
    Params p;
    if (kind == "graph") {
        p["graph-degree"] = 6;
        p["build-width"] = 12;
        p["build-threads"] = 1;
    }
    if (kind == "kdtree" || kind == "composite") p["trees"] = kind == "kdtree" ? 3 : 2;
    if (kind == "kmeans" || kind == "composite") {
        p["branching"] = kind == "kmeans" ? 4 : 3;
        p["max-iterations"] = kind == "kmeans" ? 3 : 2;
        p["centers-init"] = "random";
    }
    return p;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Ids far from the row numbers, descending, so that a row number passed off as an id shows.
int64_t idOf(int row) { return 4'000'000'000'000 + int64_t(ROWS + 10 - row) * 7919; }

void writeSeeds(const std::string& root, const std::string& name, bool bytes,
                const std::string& file) {
    // Seeds: as a file mapped, with checksums repaired, from a stream, with rows read.
    const char typeBit = bytes ? 1 : 0;
    for (char mode : {0, 2, 6, 10}) {
        char prefix = static_cast<char>(mode | typeBit);
        writeBytes(root + "/tests/fuzz/corpus/fuzz_index/v3-" + name + "-mode" +
                       std::to_string(mode),
                   std::string(1, prefix) + file);
    }
}

// A graph started empty: "grown" filled by adds (some points with ids, some with the defaults)
// and one point removed, "none" never given a point.
template <class T>
void writeEmptyStarted(const std::string& root, const std::string& stage, std::mt19937& gen,
                       std::ostream& answers) {
    Params p = settingsOf("graph");
    p["algorithm"] = std::string("graph");
    seed_random(5);
    std::unique_ptr<NNIndex> index = createEmptyIndex<T>(COLS, p);
    Dataset<T> points = rows<T>(gen);
    if (stage == "grown") {
        std::vector<float> values;
        for (const auto row : points.vecs) values.insert(values.end(), row.begin(), row.end());
        std::vector<int64_t> ids(40);
        for (int i = 0; i < 40; ++i) ids[size_t(i)] = idOf(i);
        addPoints(*index, values.data(), 40, ids);
        addPoints(*index, values.data() + 40 * COLS, ROWS - 40);
        removeIds(*index, std::vector<int64_t>{idOf(7)});
    }
    const std::string type = elementTypeName(elementTypeOf<T>());
    const std::string name = "graph-" + stage + "-" + type + ".vidx";
    std::ostringstream file;
    saveIndex(*index, file, true);
    writeBytes(root + "/tests/data/index_files/v3/" + name, file.str());
    writeSeeds(root, "graph-" + stage + "-" + type, std::is_same_v<T, uint8_t>, file.str());

    // Queries near the points, so that the walk has to choose.
    for (int q = 0; q < 6; ++q) {
        std::vector<float> query(points.vecs[q * 9].begin(), points.vecs[q * 9].end());
        for (auto& v : query) v += static_cast<float>(gen() % 7) - 3.0f;
        for (int checks : CHECKS) {
            int64_t found[3];
            float dists[3];
            searchIds(*index, query.data(), 1, 3, checks, found, dists, 1);
            char value[32];
            answers << name << ' ' << checks << " |";
            for (float v : query) {
                std::snprintf(value, sizeof value, " %.9g", v);
                answers << value;
            }
            answers << " |";
            for (int i = 0; i < 3 && found[i] >= 0; ++i) answers << ' ' << found[i];
            answers << '\n';
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorin_index_samples <source tree>\n");
        return 2;
    }
    const std::string root = argv[1];
    registerIndexes();
    registerCenterChoosers();
    std::mt19937 gen(20261222);
    std::ofstream answers(root + "/tests/data/index_files/v3/answers.txt", std::ios::trunc);
    answers << "# file, checks | query | the ids found, nearest first (3 asked for)\n";
    for (const char* stage : {"grown", "none"}) {
        writeEmptyStarted<float>(root, stage, gen, answers);
        writeEmptyStarted<uint8_t>(root, stage, gen, answers);
    }
    return answers ? 0 : 1;
}
