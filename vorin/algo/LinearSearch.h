// Brute force: offers every dataset row to the result set. Exact whatever the budget, and the
// reference the other index kinds are measured against.
#pragma once

#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"

namespace vorin {

template <class T>
class LinearSearch : public NNIndex {
  public:
    static constexpr const char* NAME = "linear";

    LinearSearch(Dataset<T>& inputData, const Params& /*params*/) : dataset(inputData) {}

    void buildIndex() override {}

    // Rows go in increasing order, so among equal distances the lower row comes first.
    void findNeighbors(ResultSet& result, const float* /*vec*/, int /*maxChecks*/) const override {
        const int n = size();
        for (int i = 0; i < n; ++i) result.addPoint(dataset.vecs[i].data(), i);
    }

    int size() const override { return dataset.rows(); }
    int veclen() const override { return dataset.cols(); }
    int numTrees() const override { return 0; }
    int usedMemory() const override { return 0; }

    // The scan has nothing of its own to save: its file holds no sections.
    const char* kind() const override { return NAME; }
    IndexedData indexedData() const override { return &dataset; }
    void saveSections(SectionWriter& /*out*/) const override {}
    void loadSections(SectionReader& /*in*/) override {}

  private:
    Dataset<T>& dataset;
};

}  // namespace vorin
