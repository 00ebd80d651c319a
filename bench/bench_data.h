// Loading the benchmark datasets: the bundled SIFT sample and Debian's Fashion-MNIST images,
// plus exact ground truth and the process's memory figures.
#pragma once

#include <time.h>

#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Matrix {
    std::vector<float> data;
    int rows = 0;
    int cols = 0;
    const float* row(int i) const { return data.data() + static_cast<size_t>(i) * cols; }
};

// A raw file of bytes, `cols` per row (sift200k's base.u8 and query.u8); at most maxRows rows
// when maxRows is not negative.
inline Matrix readBytes(const std::string& path, int cols, int maxRows = -1) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Matrix m;
    m.cols = cols;
    m.rows = static_cast<int>(bytes.size() / static_cast<size_t>(cols));
    if (maxRows >= 0) m.rows = std::min(m.rows, maxRows);
    m.data.assign(bytes.begin(), bytes.begin() + static_cast<long>(m.rows) * cols);
    return m;
}

// Whitespace-separated numbers, `cols` per row.
inline Matrix readText(const std::string& path, int cols) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + path);
    Matrix m;
    m.cols = cols;
    float v;
    while (std::fscanf(f, "%g", &v) == 1) m.data.push_back(v);
    std::fclose(f);
    m.rows = static_cast<int>(m.data.size() / cols);
    m.data.resize(static_cast<size_t>(m.rows) * cols);
    return m;
}

// A gzip-compressed IDX image file (magic 0x803, counts big-endian, bytes row after row).
inline Matrix readIdxImages(const std::string& path, int maxRows = -1) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    unsigned char head[16];
    if (gzread(f, head, 16) != 16) throw std::runtime_error("short idx header in " + path);
    auto be = [&](int o) {
        return (uint32_t(head[o]) << 24) | (uint32_t(head[o + 1]) << 16) |
               (uint32_t(head[o + 2]) << 8) | uint32_t(head[o + 3]);
    };
    if (be(0) != 0x803) throw std::runtime_error("not an idx image file: " + path);
    int n = static_cast<int>(be(4));
    const int cols = static_cast<int>(be(8) * be(12));
    if (maxRows >= 0) n = std::min(n, maxRows);
    std::vector<unsigned char> bytes(static_cast<size_t>(n) * cols);
    if (gzread(f, bytes.data(), static_cast<unsigned>(bytes.size())) !=
        static_cast<int>(bytes.size()))
        throw std::runtime_error("short idx data in " + path);
    gzclose(f);
    Matrix m;
    m.rows = n;
    m.cols = cols;
    m.data.assign(bytes.begin(), bytes.end());
    return m;
}

inline Matrix slice(const Matrix& m, int first, int count) {
    Matrix s;
    s.rows = count;
    s.cols = m.cols;
    s.data.assign(m.row(first), m.row(first) + static_cast<size_t>(count) * m.cols);
    return s;
}

// Exact k nearest rows of every query (ties to the lower row), by a plain scan independent of the
// library. Whole-valued data (both benchmark sets) are summed exactly in 64-bit integers; anything
// else in double precision.
inline std::vector<std::vector<int>> exactNeighbours(const Matrix& base, const Matrix& queries,
                                                     int k) {
    auto whole = [](const Matrix& m) {
        return std::all_of(m.data.begin(), m.data.end(), [](float v) {
            return v == static_cast<float>(static_cast<int32_t>(v)) && std::abs(v) < 32768.f;
        });
    };
    const bool integral = whole(base) && whole(queries);
    std::vector<int32_t> bi, qi;
    if (integral) {
        bi.assign(base.data.begin(), base.data.end());
        qi.assign(queries.data.begin(), queries.data.end());
    }
    const size_t cols = static_cast<size_t>(base.cols);
    std::vector<std::vector<int>> gt(queries.rows);
    std::vector<std::pair<double, int>> d(base.rows);
    for (int q = 0; q < queries.rows; ++q) {
        for (int i = 0; i < base.rows; ++i) {
            if (integral) {
                const int32_t* x = qi.data() + q * cols;
                const int32_t* y = bi.data() + i * cols;
                int64_t s = 0;
                for (size_t j = 0; j < cols; ++j) {
                    const int64_t t = x[j] - y[j];
                    s += t * t;
                }
                d[i] = {double(s), i};
            } else {
                const float* x = queries.row(q);
                const float* y = base.row(i);
                double s = 0;
                for (size_t j = 0; j < cols; ++j) {
                    const double t = double(x[j]) - double(y[j]);
                    s += t * t;
                }
                d[i] = {s, i};
            }
        }
        std::partial_sort(d.begin(), d.begin() + k, d.end());
        for (int j = 0; j < k; ++j) gt[q].push_back(d[j].second);
    }
    return gt;
}

// Fraction of the true k nearest found among the k returned, over the first `count` queries.
inline double precision(const std::vector<std::vector<int>>& gt, const std::vector<int>& found,
                        int k, int count) {
    long hits = 0;
    for (int q = 0; q < count; ++q)
        for (int j = 0; j < k; ++j)
            if (std::find(gt[q].begin(), gt[q].end(), found[static_cast<size_t>(q) * k + j]) !=
                gt[q].end())
                ++hits;
    return double(hits) / (double(count) * k);
}

// Fraction of the queries whose first returned neighbour is the true nearest one: the measure the
// autotuner aims at (it tunes for one neighbour).
inline double precisionAt1(const std::vector<std::vector<int>>& gt, const std::vector<int>& found,
                           int k, int count) {
    long hits = 0;
    for (int q = 0; q < count; ++q)
        if (found[static_cast<size_t>(q) * k] == gt[q][0]) ++hits;
    return double(hits) / double(count);
}

inline double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of the calling thread: a search descheduled on the busy machine does not count. Every
// search is timed by it, so each must run on the calling thread alone (one library thread, one
// OpenMP thread: the adapters set both).
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Bytes handed out by the C heap and not yet freed, in MiB. Unlike the resident size it is not
// fooled by memory that an earlier, freed index left mapped, so the difference across a build is
// what the index holds.
inline double heapMiB() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1 << 20);
}

// Peak resident memory of the process, in MiB.
inline double peakRssMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// User and system time of the whole process so far.
inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline const char* fashionTrain() {
    return "/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz";
}
inline const char* fashionTest() {
    return "/usr/share/datasets/fashion-mnist/t10k-images-idx3-ubyte.gz";
}

}  // namespace bench
