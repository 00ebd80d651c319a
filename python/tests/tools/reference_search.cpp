// The C++ library's own answers, for the Python tests to compare the package with: builds an
// index through the library's factories exactly as its C interface does, then searches (one
// thread) or
// computes cluster centres, and writes the results as raw little-endian arrays.
//
//   reference_search search DTYPE ROWS COLS DATA QUERIES NQ K CHECKS SEED OUT [KEY=VALUE...]
//       writes NQ x K int32 row numbers (-1 past the neighbours found) to OUT
//   reference_search centres DTYPE ROWS COLS DATA N SEED OUT [KEY=VALUE...]
//       writes the centres (float32, COLS each) to OUT
//
// DATA holds ROWS x COLS elements of DTYPE (float32 or uint8), QUERIES NQ x COLS float32.
// Settings that parse as integers are passed as integers, others as text.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/bindings/IndexBuild.h"
#include "vorin/util/Random.h"

using namespace vorin;

namespace {

template <class T>
std::vector<T> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(T),
              reinterpret_cast<char*>(values.data()));
    return values;
}

template <class T>
void writeAll(const std::string& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(T)));
}

Params settings(int argc, char** argv, int first) {
    Params params;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq), text = arg.substr(eq + 1);
        int value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size())
            params[key] = value;
        else
            params[key] = text;
    }
    return params;
}

template <class T>
int run(const std::string& mode, int rows, int cols, char** argv, int argc) {
    std::vector<T> values = readAll<T>(argv[5]);
    Dataset<T> data(values.data(), rows, cols);
    if (mode == "search") {
        std::vector<float> queries = readAll<float>(argv[6]);
        const int nq = std::stoi(argv[7]), k = std::stoi(argv[8]), checks = std::stoi(argv[9]);
        seed_random(static_cast<uint32_t>(std::stoul(argv[10])));
        std::unique_ptr<NNIndex> index = createIndex(data, settings(argc, argv, 12));
        index->buildIndex();
        std::vector<int> ids(static_cast<size_t>(nq) * k);
        searchBatch(*index, queries.data(), nq, k, checks, ids.data(), nullptr, 1);
        writeAll(argv[11], ids);
    } else {
        const int n = std::stoi(argv[6]);
        seed_random(static_cast<uint32_t>(std::stoul(argv[7])));
        Params params = settings(argc, argv, 9);
        params["algorithm"] = "kmeans";
        std::unique_ptr<NNIndex> index = createIndex(data, params);
        index->buildIndex();
        std::vector<float> centres;
        for (float* c : index->getClusterCenters(n)) centres.insert(centres.end(), c, c + cols);
        writeAll(argv[8], centres);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "usage: see the opening comment of reference_search.cpp\n";
        return 2;
    }
    try {
        vorin_init();
        vorin_log_verbosity(LOG_WARN);
        const std::string mode = argv[1], dtype = argv[2];
        const int rows = std::stoi(argv[3]), cols = std::stoi(argv[4]);
        return dtype == "uint8" ? run<uint8_t>(mode, rows, cols, argv, argc)
                                : run<float>(mode, rows, cols, argv, argc);
    } catch (const std::exception& e) {
        std::cerr << "reference_search: " << e.what() << "\n";
        return 1;
    }
}
