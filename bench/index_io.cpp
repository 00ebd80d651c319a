// Index files at scale: builds a k-means tree and a kd-forest over the SIFT base set, then times
// saving and loading them (with and without the rows), checks that the loaded indexes answer as
// the built ones, and prints the throughput of file size per second and the build / load ratio.
//
//   vorin_index_io [sift200k folder] [folder for the files]
//
// Defaults: ../shared/data/sift200k beside the source tree, and $TMPDIR (or /tmp). Each time is
// the best of several runs; the files stay in the page cache between them, so loads measure the
// library rather than the disk. Saves include flushing the file to disk (fsync), as every save
// does. Pin it to one core (taskset -c N) on a shared machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <functional>
#include <memory>
#include <stdexcept>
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

double now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Best wall time of runs calls of fn, in seconds.
double best(int runs, const std::function<void()>& fn) {
    double b = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now();
        fn();
        b = std::min(b, now() - t0);
    }
    return b;
}

std::vector<uint8_t> readBytes(const std::string& path, size_t expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> bytes(expected);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(expected));
    if (static_cast<size_t>(in.gcount()) != expected)
        throw std::runtime_error(path + " is shorter than " + std::to_string(expected) + " bytes");
    return bytes;
}

uint64_t fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<uint64_t>(st.st_size);
}

// Every row and distance bit of the answers to the queries at a budget.
std::vector<uint32_t> answers(const NNIndex& index, const std::vector<float>& queries, int count,
                              int cols, int checks) {
    std::vector<uint32_t> out;
    ResultSet result(10);
    for (int q = 0; q < count; ++q) {
        const float* v = queries.data() + static_cast<size_t>(q) * cols;
        result.init(std::span<const float>(v, static_cast<size_t>(cols)));
        index.findNeighbors(result, v, checks);
        for (int i = 0; i < result.count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &result.neighborDists[i], 4);
            out.push_back(static_cast<uint32_t>(result.neighborIndices[i]));
            out.push_back(bits);
        }
    }
    return out;
}

// Counts what it is given and keeps nothing: saving into it measures the encoding alone.
class Discard : public std::streambuf {
  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return c; }
};

struct Kind {
    const char* label;
    const char* name;
    Params params;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string dataDir =
        argc > 1 ? argv[1] : std::string(VORIN_SOURCE_DIR) + "/../shared/data/sift200k";
    const char* tmp = std::getenv("TMPDIR");
    const std::string outDir = argc > 2 ? argv[2] : (tmp != nullptr && *tmp ? tmp : "/tmp");
    constexpr int ROWS = 200000, COLS = 128, QUERIES = 2000;

    registerIndexes();
    registerCenterChoosers();
    std::vector<uint8_t> base = readBytes(dataDir + "/base.u8", size_t(ROWS) * COLS);
    const std::vector<uint8_t> queryBytes = readBytes(dataDir + "/query.u8", size_t(QUERIES) * COLS);
    const std::vector<float> queries(queryBytes.begin(), queryBytes.end());
    Dataset<uint8_t> data(base.data(), ROWS, COLS);

    Params kmeans;
    kmeans["branching"] = 32;
    kmeans["max-iterations"] = 5;
    kmeans["centers-init"] = "random";
    Params kdtree;
    kdtree["trees"] = 4;
    const Kind kinds[] = {{"k-means tree (b32, i5)", "kmeans", kmeans},
                          {"kd-forest (4 trees)", "kdtree", kdtree}};

    const double fingerprint = best(5, [&] { (void)datasetFingerprint(data); });
    std::printf("sift200k: %d x %d uint8 (%.1f MB); fingerprint of the rows: %.2f ms (%.2f GB/s)\n",
                ROWS, COLS, ROWS * COLS / 1e6, fingerprint * 1e3, ROWS * COLS / fingerprint / 1e9);

    int status = 0;
    for (const Kind& k : kinds) {
        seed_random(1);
        std::unique_ptr<NNIndex> index = (*findIndexFactory<uint8_t>(k.name))(data, k.params);
        const double build = best(1, [&] { index->buildIndex(); });
        const std::string bare = outDir + "/vorin_index_io." + k.name;
        const std::string whole = bare + "-with-rows";

        const double save = best(3, [&] { saveIndex(*index, bare, false); });
        const double saveWhole = best(3, [&] { saveIndex(*index, whole, true); });
        Discard discard;
        std::ostream nowhere(&discard);
        const double encode = best(3, [&] { saveIndex(*index, nowhere, false); });
        const uint64_t bareBytes = fileSize(bare), wholeBytes = fileSize(whole);

        std::unique_ptr<NNIndex> loaded, mapped, read;
        const double load = best(5, [&] { loaded = loadIndex<uint8_t>(bare, &data).index; });
        const double loadMapped = best(5, [&] {
            mapped = loadIndex<uint8_t>(whole, nullptr, DataLoading::Map).index;
        });
        const double loadRead = best(5, [&] {
            read = loadIndex<uint8_t>(whole, nullptr, DataLoading::Read).index;
        });

        const auto expected = answers(*index, queries, QUERIES, COLS, 128);
        const auto exact = answers(*index, queries, 20, COLS, -1);
        bool same = true;
        for (const NNIndex* other : {loaded.get(), mapped.get(), read.get()}) {
            same = same && answers(*other, queries, QUERIES, COLS, 128) == expected &&
                   answers(*other, queries, 20, COLS, -1) == exact &&
                   other->usedMemory() == index->usedMemory();
        }
        if (!same) status = 1;

        std::printf("\n%s: build %.3f s, usedMemory %d bytes\n", k.label, build,
                    index->usedMemory());
        std::printf("  file without rows: %.1f MB; save %.2f ms (%.2f GB/s); load %.2f ms "
                    "(%.2f GB/s, fingerprint check included); build / load = %.0f\n",
                    bareBytes / 1e6, save * 1e3, bareBytes / save / 1e9, load * 1e3,
                    bareBytes / load / 1e9, build / load);
        std::printf("  encoding alone (saved to a stream that discards): %.2f ms (%.2f GB/s)\n",
                    encode * 1e3, bareBytes / encode / 1e9);
        std::printf("  load without the fingerprint check: %.2f ms (%.2f GB/s)\n",
                    (load - fingerprint) * 1e3, bareBytes / (load - fingerprint) / 1e9);
        std::printf("  file with rows: %.1f MB; save %.2f ms (%.2f GB/s); load mapped %.2f ms, "
                    "of which %.2f ms beyond the index sections; load read %.2f ms (%.2f GB/s)\n",
                    wholeBytes / 1e6, saveWhole * 1e3, wholeBytes / saveWhole / 1e9,
                    loadMapped * 1e3, (loadMapped - (load - fingerprint)) * 1e3, loadRead * 1e3,
                    wholeBytes / loadRead / 1e9);
        std::printf("  loaded indexes answer as built (2000 queries at 128 checks, 20 exact), "
                    "same usedMemory: %s\n",
                    same ? "yes" : "NO");
        std::remove(bare.c_str());
        std::remove(whole.c_str());
    }
    return status;
}
