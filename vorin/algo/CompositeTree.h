// A hierarchical k-means tree and a randomized kd-tree forest over the same dataset; a query
// searches both, each with the full budget, into one result set. Both read the k-means tree's
// copy of the rows (unless "copy-rows" is 0), which is counted once.
#pragma once

#include <memory>
#include <span>

#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"

namespace vorin {

template <class T>
class CompositeTree : public NNIndex {
  public:
    static constexpr const char* NAME = "composite";

    CompositeTree(Dataset<T>& inputData, const Params& params)
        : vecs(inputData.vecs),
          columnCount(inputData.cols()),
          treeCount(params.at("trees").get<int>()) {
        kdtreeIndex = std::make_unique<KDTree<T>>(inputData, params);
        kmeansIndex = std::make_unique<KMeansTree<T>>(inputData, params);
    }

    ~CompositeTree() override {
        kdtreeIndex.reset();
        kmeansIndex.reset();
    }

    void buildIndex() override {
        logger().info("Building kmeans tree...");
        kmeansIndex->buildIndex();
        logger().info("Building kdtree tree...");
        kdtreeIndex->shareRows(kmeansIndex->rowCopy());
        kdtreeIndex->buildIndex();
    }

    // The kd-forest starts from what the k-means tree found; a row both reach is kept once.
    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override {
        const ExcludeRemoved exclude(*this, result);
        kmeansIndex->findNeighbors(result, vec, maxChecks);
        kdtreeIndex->findNeighbors(result, vec, maxChecks);
    }

    int size() const override { return static_cast<int>(vecs.size()); }
    int veclen() const override { return columnCount; }
    int numTrees() const override { return treeCount; }
    int usedMemory() const override {
        return kmeansIndex->usedMemory() + kdtreeIndex->usedMemory();
    }

    const char* kind() const override { return NAME; }
    Params parameters() const override {
        Params params = kmeansIndex->parameters();
        params["trees"] = treeCount;
        return params;
    }
    IndexedData indexedData() const override { return kmeansIndex->indexedData(); }
    // The k-means tree's sections, then the kd-forest's.
    void saveSections(SectionWriter& out) const override {
        kmeansIndex->saveSections(out);
        kdtreeIndex->saveSections(out);
    }
    void loadSections(SectionReader& in) override {
        kmeansIndex->loadSections(in);
        kdtreeIndex->shareRows(kmeansIndex->rowCopy());
        kdtreeIndex->loadSections(in);
    }

  private:
    std::unique_ptr<KMeansTree<T>> kmeansIndex;
    std::unique_ptr<KDTree<T>> kdtreeIndex;
    std::span<std::span<T>> vecs;
    int columnCount;
    int treeCount;
};

}  // namespace vorin
