// Compact codes of the graph's points, searched in place of the full vectors: a per-dimension
// affine grid of 8 or 4 bits trained on the rows at build. A search walks the graph on distance
// estimates from the codes (a quarter or an eighth of the bytes a float vector takes) and then
// re-ranks its beam on the full vectors, so what it returns is ranked and measured exactly.
//
// Under ip and cosine the estimate is of the metric's ranking distance, 1 - <q, x>, from the
// decoded row lo + step * c: <q, x> = <q, lo> + sum_j (q_j step_j) c_j, one multiply-add a
// dimension on weights made once per query. Under cosine the codes are of the unit-length rows
// and the query is scaled to unit length, so the same dot estimates the cosine (a zero row is
// coded as it is and is estimated from its code; its exact distance, 1, comes from the re-ranking).
//
// Every code row is padded to whole SIMD blocks; the padding dimensions have a zero step, a zero
// weight and a zero code, so they add nothing to an estimate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/util/CacheLine.h"

namespace vorin {
namespace graph {

enum class Quantizer : uint8_t { none = 0, sq8 = 1, sq4 = 2 };

// The setting's names: "none", "sq8", "sq4".
const char* quantizerName(Quantizer q);
std::optional<Quantizer> quantizerNamed(std::string_view name);
// "none, sq8, sq4", for messages.
const char* quantizerNames();

class ScalarCodes {
  public:
    ScalarCodes(Quantizer kind, int dim, Metric metric = Metric::L2);

    Quantizer kind() const { return kind_; }
    Metric metric() const { return metric_; }
    int dim() const { return dim_; }
    // Dimensions with their padding, and the bytes of one code row.
    size_t paddedDim() const { return padded; }
    size_t codeBytes() const { return rowBytes; }

    // Sets the grid from the rows (under cosine, the rows scaled to unit length): per dimension,
    // the range from the least to the greatest value. Byte rows with 8-bit codes keep a step of
    // 1 under l2 and ip, so their codes are the bytes less the least value, without loss.
    template <class T>
    void train(size_t rows, const std::function<const T*(size_t)>& rowAt);
    // A grid read back from a file: lo and step of dim() values each.
    void setGrid(std::vector<float> lo, std::vector<float> step);
    const std::vector<float>& low() const { return lo; }
    const std::vector<float>& steps() const { return step; }

    // Writes the code of row (under cosine, of the row scaled to unit length), codeBytes()
    // bytes; values outside the trained range take its nearest end.
    template <class T>
    void encode(const T* row, uint8_t* code) const;
    size_t gridBytes() const { return 2 * lo.size() * sizeof(float); }

    // The query in the grid's frame, preparedSize() floats: under l2, q - lo padded with zeros;
    // under ip and cosine, the weights q_j step_j (cosine: of the unit-length query) padded with
    // zeros, then 1 - <q, lo>.
    size_t preparedSize() const { return metric_ == Metric::L2 ? padded : padded + 1; }
    void prepare(const float* q, float* out) const;
    // The estimated ranking distance from a prepared query to a code: the squared distance
    // under l2, 1 - the inner product (cosine: of the unit-length vectors) under ip and cosine.
    float estimate(const float* prepared, const uint8_t* code) const {
        return estimator(prepared, paddedStep.data(), code, padded, 0.0f);
    }
    // The estimate where it is below bound; otherwise a value at or above bound, which may be
    // less than the estimate (under l2 the sum may stop once it reaches the bound; under ip and
    // cosine it is the estimate itself). A walk that keeps only points nearer than its farthest
    // walks the same on these as on estimate().
    float estimateBelow(const float* prepared, const uint8_t* code, float bound) const {
        return boundedEstimator(prepared, paddedStep.data(), code, padded, bound);
    }

    // Whether the codes are the rows' bytes less the grid's low end, without loss: 8 bits under
    // l2, every step 0 or 1 and every low end a whole byte (byte rows train so). Against a query
    // of whole bytes an estimate is then a sum of squared integers, which a 16-bit kernel sums
    // 32 values an instruction (the float kernel takes 16).
    bool wholeCodes() const { return whole; }
    // The query less the low ends as 16-bit integers, paddedDim() of them (zeros in the padding),
    // when the codes are whole and every value of q is a whole byte 0..255; false otherwise.
    bool prepareWhole(const float* q, int16_t* out) const;
    // The estimate of a query prepared both ways, the very float32 value estimate() gives: the
    // float kernel sums whole numbers exactly below 2^24, and any sum at or above that is left to
    // it, so a walk on these estimates is the walk on estimate()'s.
    float estimateWhole(const int16_t* whole, const float* prepared, const uint8_t* code) const {
        const uint32_t s = wholeEstimator(whole, code, padded, 0);
        return s < EXACT_FLOATS ? float(s) : estimate(prepared, code);
    }
    // As estimateBelow: a sum stopped at a whole bound at or above the float one is at or above
    // it too; a bound of 2^24 or more stops nothing.
    float estimateWholeBelow(const int16_t* whole, const float* prepared, const uint8_t* code,
                             float bound) const {
        const uint32_t limit = bound < float(EXACT_FLOATS)
                                   ? static_cast<uint32_t>(std::ceil(std::max(bound, 0.0f)))
                                   : UINT32_MAX;
        const uint32_t s = boundedWholeEstimator(whole, code, padded, limit);
        return s < EXACT_FLOATS ? float(s) : estimate(prepared, code);
    }

  private:
    using Estimator = float (*)(const float* q, const float* step, const uint8_t* code, size_t n,
                                float bound);
    using WholeEstimator = uint32_t (*)(const int16_t* q, const uint8_t* code, size_t n,
                                        uint32_t bound);
    static Estimator estimatorFor(Quantizer kind, Metric metric, bool bounded);
    static constexpr uint32_t EXACT_FLOATS = 1u << 24;  // float32 holds every whole number below
    // 1 / |row| under cosine (0 for a zero row), else 1.
    template <class T>
    float rowScale(const T* row) const;

    Quantizer kind_;
    Metric metric_;
    int dim_;
    size_t padded;
    size_t rowBytes;
    int levels;  // the greatest code, 255 or 15
    std::vector<float> lo, step;
    std::vector<float> paddedStep;
    Estimator estimator, boundedEstimator;
    WholeEstimator wholeEstimator, boundedWholeEstimator;
    bool whole = false;
};

// Estimates from the codes for the graph's walk; its prefetch fetches the code a later estimate
// reads instead of the vector.
struct CodeDistance {
    const ScalarCodes& codes;
    const float* query;   // prepared
    const char* records;  // the first bottom-layer record, which starts with its code
    size_t stride;
    size_t linksFrom;  // where the links of a record start, and their bytes
    size_t linkBytes;

    const uint8_t* code(uint32_t i) const {
        return reinterpret_cast<const uint8_t*>(records + size_t(i) * stride);
    }
    float operator()(uint32_t i) const { return codes.estimate(query, code(i)); }
    float below(uint32_t i, float bound) const {
        return codes.estimateBelow(query, code(i), bound);
    }
    void prefetch(uint32_t i) const { vorin::prefetch(code(i), codes.codeBytes()); }
    // Every line the links touch, from the one they start in (a code of 784 bytes ends
    // mid-line).
    void prefetchLinks(uint32_t i) const {
        const size_t from = size_t(i) * stride + linksFrom;
        const size_t line = from & ~(kCacheLine - 1);
        vorin::prefetch(records + line, from - line + linkBytes);
    }
};

// The same estimates from whole codes and a query of whole bytes, by the integer kernel.
struct WholeCodeDistance : CodeDistance {
    const int16_t* wholeQuery;  // prepared by prepareWhole

    float operator()(uint32_t i) const { return codes.estimateWhole(wholeQuery, query, code(i)); }
    float below(uint32_t i, float bound) const {
        return codes.estimateWholeBelow(wholeQuery, query, code(i), bound);
    }
};

}  // namespace graph
}  // namespace vorin
