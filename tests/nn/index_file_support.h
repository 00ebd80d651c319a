// Helpers of the index-file tests: building each kind, the answers an index gives to a fixed set
// of searches, and taking a file apart into its sections and putting it back together (the
// layout of docs/formats.md, written out independently of the library's writer).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/Params.h"
#include "vorin/util/Random.h"

namespace vorin::index_file_test {

template <class T>
std::unique_ptr<NNIndex> buildIndex(const std::string& kind, const Params& params, Dataset<T>& data,
                                    uint32_t seed = 7) {
    registerIndexes();
    registerCenterChoosers();
    seed_random(seed);
    auto index = (*findIndexFactory<T>(kind))(data, params);
    index->buildIndex();
    return index;
}

inline Params settings(int branching, int iterations, const char* init, int trees) {
    Params p;
    p["branching"] = branching;
    p["max-iterations"] = iterations;
    p["centers-init"] = init;
    p["trees"] = trees;
    return p;
}

// Queries: random points, and rows of the dataset itself (exact hits and their ties).
template <class T>
std::vector<std::vector<float>> queriesFor(const Dataset<T>& data, int random, uint32_t seed,
                                           float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(0.0f, scale);
    std::vector<std::vector<float>> queries;
    for (int q = 0; q < random; ++q) {
        std::vector<float> v(static_cast<size_t>(data.cols()));
        for (auto& x : v) x = uniform(gen);
        queries.push_back(v);
    }
    for (int i = 0; i < data.rows(); i += std::max(1, data.rows() / 10))
        queries.emplace_back(data.vecs[i].begin(), data.vecs[i].end());
    return queries;
}

// Every row number and the bits of every distance that the searches leave, over several budgets
// (exact included) and result sizes: two indexes answer identically when these are equal.
inline std::vector<uint32_t> answers(NNIndex& index,
                                     const std::vector<std::vector<float>>& queries) {
    std::vector<uint32_t> out;
    for (int k : {1, 10}) {
        ResultSet result(k);
        for (int checks : {-1, 0, 1, 8, 64, 1000000}) {
            for (const auto& q : queries) {
                result.init(q);
                index.findNeighbors(result, q.data(), checks);
                out.push_back(static_cast<uint32_t>(result.count));
                for (int i = 0; i < result.count; ++i) {
                    uint32_t bits;
                    std::memcpy(&bits, &result.neighborDists[i], 4);
                    out.push_back(static_cast<uint32_t>(result.neighborIndices[i]));
                    out.push_back(bits);
                }
            }
        }
    }
    return out;
}

inline std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void putFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Section {
    std::string name;
    std::string payload;
};

struct Layout {
    uint32_t version = 1;
    std::vector<Section> sections;
};

template <class V>
V readLE(const std::string& s, size_t at) {
    V v;
    std::memcpy(&v, s.data() + at, sizeof(V));  // the test machines are little-endian
    return v;
}

inline uint64_t padding(uint64_t at) {
    return (64 - at % 64) % 64;
}

// Splits a well-formed file into its sections.
inline Layout split(const std::string& file) {
    Layout l;
    l.version = readLE<uint32_t>(file, 8);
    const uint32_t count = readLE<uint32_t>(file, 12);
    size_t at = 16;
    for (uint32_t i = 0; i < count; ++i) {
        Section s;
        s.name = std::string(file.data() + at, 8);
        s.name.resize(std::strlen(s.name.c_str()));
        const uint64_t length = readLE<uint64_t>(file, at + 8);
        at += 24;
        at += padding(at);
        s.payload = file.substr(at, length);
        at += length;
        l.sections.push_back(s);
    }
    return l;
}

// Puts a file together with correct lengths and checksums; count overrides the section count.
inline std::string assemble(const Layout& l, int count = -1) {
    std::string out("VORINIDX", 8);
    auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(l.version);
    put(static_cast<uint32_t>(count < 0 ? l.sections.size() : count));
    for (const Section& s : l.sections) {
        std::string name = s.name;
        name.resize(8, '\0');
        out += name;
        put(static_cast<uint64_t>(s.payload.size()));
        put(checksum64(s.payload.data(), s.payload.size()));
        out.append(padding(out.size()), '\0');
        out += s.payload;
    }
    return out;
}

inline std::string bytesOf(const ByteWriter& w) {
    return std::string(reinterpret_cast<const char*>(w.bytes().data()), w.size());
}

inline Section* find(Layout& l, const std::string& name) {
    for (auto& s : l.sections)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace vorin::index_file_test
