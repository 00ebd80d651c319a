// Squared Euclidean distances and inner products for ranking points against each other, where only
// the order matters:
// float32 sums for float data (AVX-512 or AVX2/FMA when the processor has them) and exact integer
// sums for bytes (AVX-512 VNNI, AVX-512BW or AVX2), by the machine level (vorin/util/SimdLevel.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorin {

struct RankKernels {
    // Sum of (a[i] - b[i])^2 in float32; the order of the additions depends on the kernel.
    float (*floats)(const float* a, const float* b, size_t n);
    // A float query against byte data, in float32.
    float (*floatBytes)(const float* a, const uint8_t* b, size_t n);
    // The exact sum for bytes, whatever n.
    uint64_t (*bytes)(const uint8_t* a, const uint8_t* b, size_t n);
    // "avx512-vnni", "avx512", "avx2" or "portable".
    const char* name;
    // Inner products for the metrics that rank by them (vorin/algo/Metric.h): float32 sums, and
    // the exact sum for bytes.
    float (*floatsDot)(const float* a, const float* b, size_t n);
    float (*floatBytesDot)(const float* a, const uint8_t* b, size_t n);
    uint64_t (*bytesDot)(const uint8_t* a, const uint8_t* b, size_t n);
};

// The kernels of the machine level in use: the fastest this processor runs unless a test lowered
// it. An index that ranks with them keeps the set it started with.
const RankKernels& rankKernels();

// The portable kernels, the reference the others are tested against.
const RankKernels& portableRankKernels();

// Every set of kernels this processor can run, fastest first, so that tests cover them all.
std::vector<const RankKernels*> runnableRankKernels();

}  // namespace vorin
