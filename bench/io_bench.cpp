// Reading and writing a 60000 x 784 matrix (the shape of Fashion-MNIST, pixel values 0..255) in
// the text and binary formats, beside a plain fread of the binary data file's bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorin/dataset/BinaryFormatHandler.h"
#include "vorin/dataset/DatFormatHandler.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/Logger.h"

namespace {

constexpr int kRows = 60000;
constexpr int kCols = 784;

// The generated matrix and the folder its files go to, removed at exit.
struct Fixture {
    std::string folder;
    std::vector<float> values;
    // Views into values, one per row. Anything that reallocates values would leave them dangling.
    std::vector<std::span<float>> rows;

    Fixture() {
        // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a
        // writable string; afterwards it holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "vorin-io-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        // The fixed seed gives the same pixels on every run, which keeps file sizes and timings
        // comparable.
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> pixel(0, 255);
        values.resize(static_cast<size_t>(kRows) * kCols);
        for (float& v : values) v = static_cast<float>(pixel(rng));
        // Row i begins i * 784 floats into the buffer, so row 2 starts at 1568. The buffer already
        // has its final size here.
        for (int i = 0; i < kRows; ++i) rows.emplace_back(values.data() + size_t(i) * kCols, kCols);
        vorin::logger().setLevel(vorin::LogLevel::None);
    }
    ~Fixture() {
        // Passing an error code selects the overload that reports failures without throwing a
        // filesystem error, which must not escape a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    vorin::Matrix<float> matrix() { return {rows.data(), rows.size()}; }
    std::string file(const char* name) const { return folder + "/" + name; }
};

// Built on first use and destroyed at normal program exit, which is when the folder is removed.
// All benchmarks share this one matrix and folder.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Returns 0 when the file cannot be examined, so the benchmark then reports no throughput.
int64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The static's initialiser runs once, so the file is written on the first call and later calls
// just return its path.
const std::string& textFile() {
    static const std::string path = [] {
        std::string p = fixture().file("m.dat");
        vorin::DatFormatHandler<float>().writeValues(p, fixture().matrix());
        return p;
    }();
    return path;
}

// The path returned is the header's; the values lie beside it under the same name with ".bin"
// appended, which is the file the throughput figures measure.
const std::string& binaryHeader() {
    static const std::string path = [] {
        std::string p = fixture().file("m.hdr");
        vorin::BinaryFormatHandler<float>().writeValues(p, fixture().matrix());
        return p;
    }();
    return path;
}

void BM_TextWrite(benchmark::State& state) {
    const std::string path = fixture().file("w.dat");
    vorin::DatFormatHandler<float> text;
    for (auto _ : state) text.writeValues(path, fixture().matrix());
    // The size is taken after the loop because the file does not exist before the first write. It
    // counts bytes of text, so this rate is not directly comparable with the binary one; the times
    // are.
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void BM_TextRead(benchmark::State& state) {
    vorin::DatFormatHandler<float> text;
    textFile();  // made before the timing starts
    for (auto _ : state) {
        auto m = text.readValues(textFile());
        if (!m || m->size() != size_t(kRows)) state.SkipWithError("wrong shape");
        // The caller owns the matrix it gets back. Releasing it in each pass keeps memory from
        // piling up, and the time this takes is part of the measurement.
        vorin::freeArray(*m);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(textFile()));
}

void BM_BinaryWrite(benchmark::State& state) {
    const std::string path = fixture().file("w.hdr");
    vorin::BinaryFormatHandler<float> binary;
    for (auto _ : state) binary.writeValues(path, fixture().matrix());
    state.SetBytesProcessed(state.iterations() * fileSize(path + ".bin"));
}

// T is the element type asked of the reader, while the file is always the one written from floats.
// With uint8_t the time therefore includes the conversion; the values are whole numbers from 0 to
// 255, so they fit.
template <class T>
void BM_BinaryRead(benchmark::State& state) {
    vorin::BinaryFormatHandler<T> binary;
    binaryHeader();
    for (auto _ : state) {
        auto m = binary.readValues(binaryHeader());
        if (!m || m->size() != size_t(kRows)) state.SkipWithError("wrong shape");
        vorin::freeArray(*m);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(binaryHeader() + ".bin"));
}

// The yardstick: the data file's bytes read with one fread into a fresh buffer.
void BM_PlainFread(benchmark::State& state) {
    const std::string data = binaryHeader() + ".bin";  // made before the timing starts
    const size_t bytes = static_cast<size_t>(fileSize(data));
    for (auto _ : state) {
        std::FILE* f = std::fopen(data.c_str(), "rb");
        // Allocating anew in each pass makes the yardstick pay for fresh memory too, rather than
        // reusing a buffer whose pages are already in place.
        char* buffer = static_cast<char*>(std::malloc(bytes));
        const size_t got = std::fread(buffer, 1, bytes, f);
        std::fclose(f);
        // Makes the buffer count as used, so the compiler cannot discard work whose result is
        // never read.
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
        if (got != bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

}  // namespace

// Real time is used throughout these registrations because time spent waiting on files does not
// show up as CPU time.
BENCHMARK(BM_TextWrite)->Name("io/text/write/float")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextRead)->Name("io/text/read/float")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryWrite)
    ->Name("io/binary/write/float")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BinaryRead<float>)
    ->Name("io/binary/read/float")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BinaryRead<uint8_t>)
    ->Name("io/binary/read/float-to-ubyte")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainFread)->Name("io/plain_fread")->Unit(benchmark::kMillisecond)->UseRealTime();
