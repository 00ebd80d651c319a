// A tree kind (k-means, kd-forest, composite) under ip or cosine. The trees split space by squared
// Euclidean distance, so the tree is built over a transformed copy of the rows on which squared
// Euclidean distance orders rows exactly as the metric does; the rows it finds are then given the
// metric's own distances, computed from the caller's rows.
//
//   cosine  every row scaled to unit length, the query too: |x/|x| - q/|q||^2 = 2 - 2 cos. When a
//           row is zero, one coordinate is added, 0 for unit rows and 1 for zero rows, which puts
//           a zero row at squared distance 2 from every unit query: cosine 0, as the metric has it.
//   ip      one coordinate added, sqrt(M^2 - |x|^2) with M the largest norm of a row, and 0 for
//           the query: the squared distance is then M^2 + |q|^2 - 2 <x, q>, which grows as the
//           inner product falls.
//
// The copy is the index's own; a file keeps the caller's rows and the tree's sections, and a load
// makes the copy again before reading them.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin/util/ScratchPool.h"
#include "vorin/util/defines.h"

namespace vorin {

template <class T>
class MetricTree : public NNIndex {
  public:
    using TreeFactory = std::unique_ptr<NNIndex> (*)(Dataset<float>&, const Params&);

    // metric is ip or cosine; makeTree constructs the tree kind over the transformed rows.
    MetricTree(Dataset<T>& data, const Params& params, Metric metric, TreeFactory makeTree)
        : dataset(data), metric(metric), cols(size_t(data.cols())) {
        if (data.rows() < 1 || data.cols() < 1)
            throw VORINException("A tree index under the metric " +
                                 std::string(metricName(metric)) +
                                 " needs a dataset with at least one row and column");
        transformRows();
        // The tree reads its own settings and not the metric: over the copy it is a plain tree.
        tree = makeTree(transformed, params);
    }

    void buildIndex() override { tree->buildIndex(); }

    // The tree searches with the transformed query; the rows it keeps are offered to result with
    // the metric's distances, so result orders them by the metric. The tree's set carries
    // result's filter and removed rows, and in radius mode the radius as the copy measures it
    // (a little wider: result itself then decides by the exact distance).
    //
    // An exact search scans the rows under the metric instead, as the graph's does: the copy's
    // values are rounded to float, and its added coordinate, squared, is off by up to 2^-23 M^2,
    // which can swap rows whose inner products differ by less. So does a radius search from a
    // zero query under cosine, where every row is at distance 1.
    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override {
        const ExcludeRemoved exclude(*this, result);
        const MetricQuery<T> exact(metric, vec, cols);
        auto offer = [&](int id) {
            const float d = exact.distance(dataset.vecs[size_t(id)].data());
            if (!result.refuses(d)) result.addDistance(d, id);
        };
        const double queryNorm2 = squaredDist(vec, cols);
        if (maxChecks == -1 ||
            (result.radiusMode() && metric == Metric::Cosine && queryNorm2 == 0.0)) {
            if (result.restricted())
                result.forEachAllowed(dataset.rows(), offer);
            else
                for (int i = 0; i < dataset.rows(); ++i) offer(i);
            return;
        }
        auto s = scratch.acquire([this] { return std::make_unique<Scratch>(tcols); });
        transformQuery(vec, queryNorm2, s->query.data());
        std::unique_ptr<ResultSet> radiusSet;
        ResultSet* found;
        if (result.radiusMode()) {
            // cosine: |x' - q'|^2 = 2 d; ip: |x' - q'|^2 = M^2 + |q|^2 - 2 + 2 d.
            const double shift = metric == Metric::Cosine ? 0.0 : largestNorm2 + queryNorm2 - 2.0;
            const double twice = 2.0 * double(result.radius());
            const double wide =
                shift + twice + 1e-5 * (std::fabs(shift) + std::fabs(twice) + 1.0);
            if (wide < 0.0) return;  // no row is that near
            radiusSet = std::make_unique<ResultSet>(
                ResultSet::withinRadius(static_cast<float>(wide), result.capacity()));
            found = radiusSet.get();
        } else {
            if (!s->found || s->found->capacity() != result.capacity())
                s->found = std::make_unique<ResultSet>(result.capacity());
            found = s->found.get();
        }
        found->init(std::span<const float>(s->query));
        found->setFilter(result.rowFilter());
        found->setRemovedRows(result.removedRows());
        tree->findNeighbors(*found, s->query.data(), maxChecks);
        found->setFilter(nullptr);
        found->setRemovedRows(nullptr);
        for (int i = 0; i < found->count; ++i) offer(found->neighborIndices[size_t(i)]);
    }

    int size() const override { return dataset.rows(); }
    int veclen() const override { return int(cols); }
    Metric distanceMetric() const override { return metric; }
    int numTrees() const override { return tree->numTrees(); }
    int usedMemory() const override {
        const size_t bytes =
            size_t(tree->usedMemory()) + size_t(transformed.rows()) * tcols * sizeof(float);
        return static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
    }

    std::vector<float*> getClusterCenters(int /*numClusters*/) override {
        throw VORINException(std::string("A ") + tree->kind() + " index under the metric " +
                             metricName(metric) +
                             " clusters transformed rows: its centres are not points of the "
                             "rows' space");
    }

    // Saved as the tree kind with its metric; the sections are the tree's.
    const char* kind() const override { return tree->kind(); }
    Params parameters() const override {
        Params params = tree->parameters();
        params["metric"] = std::string(metricName(metric));
        return params;
    }
    IndexedData indexedData() const override { return &dataset; }
    void saveSections(SectionWriter& out) const override { tree->saveSections(out); }
    void loadSections(SectionReader& in) override { tree->loadSections(in); }

  private:
    struct Scratch {
        explicit Scratch(size_t n) : query(n, 0.0f) {}
        std::vector<float> query;
        std::unique_ptr<ResultSet> found;
    };

    void transformRows() {
        const size_t rows = size_t(dataset.rows());
        std::vector<double> norms(rows);
        double largest = 0;
        bool zeroRow = false;
        for (size_t i = 0; i < rows; ++i) {
            if (dataset.vecs[i].size() != cols)
                throw VORINException("A tree index needs rows of equal length; row " +
                                     std::to_string(i) + " has " +
                                     std::to_string(dataset.vecs[i].size()) + " values, not " +
                                     std::to_string(cols));
            norms[i] = squaredDist(dataset.vecs[i].data(), cols);
            largest = std::max(largest, norms[i]);
            zeroRow |= norms[i] == 0.0;
        }
        largestNorm2 = largest;
        extra = metric == Metric::InnerProduct || zeroRow;
        tcols = cols + (extra ? 1 : 0);
        transformed = Dataset<float>(static_cast<int>(rows), static_cast<int>(tcols));
        for (size_t i = 0; i < rows; ++i) {
            const T* x = dataset.vecs[i].data();
            float* out = transformed.vecs[i].data();
            if (metric == Metric::Cosine) {
                const double scale = norms[i] == 0.0 ? 0.0 : 1.0 / std::sqrt(norms[i]);
                for (size_t j = 0; j < cols; ++j) out[j] = static_cast<float>(double(x[j]) * scale);
                if (extra) out[cols] = norms[i] == 0.0 ? 1.0f : 0.0f;
            } else {
                for (size_t j = 0; j < cols; ++j) out[j] = static_cast<float>(x[j]);
                out[cols] = static_cast<float>(std::sqrt(std::max(0.0, largest - norms[i])));
            }
        }
    }

    void transformQuery(const float* q, double n2, float* out) const {
        if (metric == Metric::Cosine) {
            const double scale = n2 == 0.0 ? 0.0 : 1.0 / std::sqrt(n2);
            for (size_t j = 0; j < cols; ++j) out[j] = static_cast<float>(double(q[j]) * scale);
        } else {
            for (size_t j = 0; j < cols; ++j) out[j] = q[j];
        }
        if (extra) out[cols] = 0.0f;
    }

    Dataset<T>& dataset;
    Metric metric;
    size_t cols;
    bool extra = false;       // the copy has one coordinate more than the rows
    double largestNorm2 = 0;  // M^2, the largest squared norm of a row
    size_t tcols = 0;
    Dataset<float> transformed;
    std::unique_ptr<NNIndex> tree;
    mutable ScratchPool<Scratch> scratch;
};

}  // namespace vorin
