// Writes the small index files the tests keep: one file per index kind and element type under
// tests/data/index_files/ (each holding its rows), the answers they gave when written
// (answers.txt), and the same files as seeds of the index-file fuzz target. Run it only when a
// new kind or format version needs files of its own; the files already committed must keep
// loading and answering as recorded.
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

#include "vorin/algo/IndexRegistry.h"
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

template <class T>
void writeKind(const std::string& root, const std::string& kind, std::mt19937& gen,
               std::ostream& answers) {
    Dataset<T> data = rows<T>(gen);
    seed_random(5);
    std::unique_ptr<NNIndex> index = (*findIndexFactory<T>(kind))(data, settingsOf(kind));
    index->buildIndex();
    const std::string name = kind + "-" + elementTypeName(elementTypeOf<T>()) + ".vidx";
    std::ostringstream file;
    saveIndex(*index, file, true);
    writeBytes(root + "/tests/data/index_files/" + name, file.str());
    // Seeds: as a file mapped, with checksums repaired, from a stream, with rows read.
    const char typeBit = std::is_same_v<T, uint8_t> ? 1 : 0;
    for (char mode : {0, 2, 6, 10}) {
        char prefix = static_cast<char>(mode | typeBit);
        writeBytes(root + "/tests/fuzz/corpus/fuzz_index/" + kind + "-" +
                       elementTypeName(elementTypeOf<T>()) + "-mode" + std::to_string(mode),
                   std::string(1, prefix) + file.str());
    }

    // Queries near rows of the data, so that the tree searches have to choose.
    for (int q = 0; q < 6; ++q) {
        std::vector<float> query(data.vecs[q * 9].begin(), data.vecs[q * 9].end());
        for (auto& v : query) v += static_cast<float>(gen() % 7) - 3.0f;
        for (int checks : CHECKS) {
            ResultSet result(3);
            result.init(query);
            index->findNeighbors(result, query.data(), checks);
            char value[32];
            answers << name << ' ' << checks << " |";
            for (float v : query) {
                std::snprintf(value, sizeof value, " %.9g", v);
                answers << value;
            }
            answers << " |";
            for (int i = 0; i < result.count; ++i) answers << ' ' << result.neighborIndices[i];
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
    std::mt19937 gen(20261221);
    std::ofstream answers(root + "/tests/data/index_files/answers.txt", std::ios::trunc);
    answers << "# file, checks | query | the rows found, nearest first (3 asked for)\n";
    for (const char* kind : {"linear", "kdtree", "kmeans", "composite", "graph"}) {
        writeKind<float>(root, kind, gen, answers);
        writeKind<uint8_t>(root, kind, gen, answers);
    }
    return answers ? 0 : 1;
}
