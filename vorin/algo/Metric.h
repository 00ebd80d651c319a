// The measures of nearness an index can be built with, and their exact distances. Every metric
// answers with a distance where smaller is nearer, so result sets, merges and sorts keep one
// order whatever the metric:
//   l2      squared Euclidean distance, |x - q|^2 (the default);
//   ip      1 - <x, q>;
//   cosine  1 - <x, q> / (|x| |q|), taking the similarity of a zero vector with anything as 0,
//           so that its distance is 1.
// The exact distances are computed in double precision and rounded to float, like squaredDist;
// between byte vectors the inner products are exact integer sums.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorin/algo/dist.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

enum class Metric : uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// "l2", "ip" or "cosine".
VORIN_EXPORT const char* metricName(Metric metric);
VORIN_EXPORT std::optional<Metric> metricByName(std::string_view name);

// The "metric" setting of an index of the named kind: l2 when absent. Any other name is refused
// with a message naming the kind and the value.
VORIN_EXPORT Metric metricSetting(const Params& params, std::string_view kind);

// Sum over i < n of a[i] * b[i] in double precision (AVX2/FMA at the machine level that has
// it, beside the squared distances in dist.cpp); exact between bytes.
VORIN_EXPORT double innerProduct(const float* a, const float* b, size_t n);
VORIN_EXPORT double innerProduct(const float* a, const uint8_t* b, size_t n);
VORIN_EXPORT double innerProduct(const uint8_t* a, const uint8_t* b, size_t n);

// The distance under an inner-product metric from the inner product and the two squared norms
// (the norms are read only by cosine).
inline float metricDistance(Metric metric, double dot, double queryNorm2, double rowNorm2) {
    if (metric == Metric::InnerProduct) return static_cast<float>(1.0 - dot);
    if (queryNorm2 == 0.0 || rowNorm2 == 0.0) return 1.0f;
    return static_cast<float>(1.0 - dot / std::sqrt(queryNorm2 * rowNorm2));
}

// One query, ready for the exact distances to rows of T under a metric. Every kind hands its
// results their distances through this, so that the distances of the same row to the same
// query are the same bits whichever kind found it.
template <class T>
class MetricQuery {
  public:
    MetricQuery(Metric metric, const float* query, size_t n)
        : metric_(metric),
          query_(query),
          n_(n),
          norm2_(metric == Metric::Cosine ? squaredDist(query, n) : 0.0) {}

    Metric metric() const { return metric_; }

    // The distance to row; rowNorm2 is its squared norm, which only cosine reads.
    float distance(const T* row, double rowNorm2) const {
        if (metric_ == Metric::L2) return static_cast<float>(squaredDist(query_, row, n_));
        return metricDistance(metric_, innerProduct(query_, row, n_), norm2_, rowNorm2);
    }

    // The same for a row whose norm is not kept.
    float distance(const T* row) const {
        return distance(row, metric_ == Metric::Cosine ? squaredDist(row, n_) : 0.0);
    }

  private:
    Metric metric_;
    const float* query_;
    size_t n_;
    double norm2_;
};

}  // namespace vorin
