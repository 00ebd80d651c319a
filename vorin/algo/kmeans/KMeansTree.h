// A hierarchical k-means tree: each inner node splits its points into `branching` clusters by
// k-means. It answers nearest-neighbour queries and yields cluster centres of the dataset.
//
// The tree's files, one subject each: KMeansTree.cpp (the index, its build and its named
// operations), KMeansCenters (the initial centres), Lloyd (a node's refinement), Assignment (rows
// to their nearest centres) with BoundKernels, Search.cpp, Sections.cpp (the file sections).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/RowCopy.h"
#include "vorin/algo/kmeans/KMeansCenters.h"
#include "vorin/algo/kmeans/Lloyd.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Heap.h"
#include "vorin/util/Params.h"
#include "vorin/util/Progress.h"
#include "vorin/util/ScratchPool.h"

namespace vorin {

// One node of the tree. Nodes live in the tree's pool. A centre is an allocation of its own while
// the tree is built or loaded; the finished tree moves them all into one block (see SearchNode).
struct KMeansNodeSt {
    float* center;
    float radius;  // squared distance; NaN when the parent ran no refinement iteration
    float variance;
    int size;                           // rows in the subtree
    std::span<KMeansNodeSt*> children;  // empty for a leaf
    std::span<int> indices;             // a leaf's rows, ascending; a slice of pointIndices
};

template <class T>
class KMeansTree : public NNIndex {
  public:
    static constexpr const char* NAME = "kmeans";

    // Reads "branching", "max-iterations" and "centers-init", and when present "build-threads"
    // (threads sharing the build's assignments of rows to centres: 1 by default, 0 every core;
    // any number builds the same tree) and "copy-rows" (1 by default: the tree keeps its own copy
    // of the rows in leaf order, as bytes when every value is a whole number 0..255, and searches
    // that; 0: it searches the caller's rows alone; the answers are the same). The dataset must
    // outlive the tree.
    KMeansTree(Dataset<T>& data, const Params& params);
    ~KMeansTree() override;
    KMeansTree(const KMeansTree&) = delete;
    KMeansTree& operator=(const KMeansTree&) = delete;

    void buildIndex() override;
    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override;
    int size() const override { return dataset.rows(); }
    int veclen() const override { return dataset.cols(); }
    int numTrees() const override { return 1; }
    int usedMemory() const override;
    std::vector<float*> getClusterCenters(int numClusters) override;

    const char* kind() const override { return NAME; }
    Params parameters() const override;
    IndexedData indexedData() const override { return &dataset; }
    // One section, "KMEANS": the nodes in depth-first order, children in order, then the rows of
    // the leaves.
    void saveSections(SectionWriter& out) const override;
    void loadSections(SectionReader& in) override;

    // Trees deeper than this are neither saved nor loaded: searches descend recursively, and a
    // file must not be able to make them exhaust the stack.
    static constexpr int MAX_SAVED_DEPTH = 1000;

    static std::span<const std::span<T>> chooseCentersRandom(int k,
                                                             std::span<const std::span<T>> rows,
                                                             std::span<const int> indices);
    static std::span<const std::span<T>> chooseCentersGonzales(int k,
                                                               std::span<const std::span<T>> rows,
                                                               std::span<const int> indices);
    static std::span<const std::span<T>> chooseCentersKMeanspp(int k,
                                                               std::span<const std::span<T>> rows,
                                                               std::span<const int> indices);

    const KMeansNodeSt* rootNode() const { return root; }
    // The tree's copy of the rows, leaf after leaf (none with "copy-rows" 0, or before the tree
    // is built or loaded). Read-only: other indexes over the same rows may search it too.
    std::shared_ptr<const RowCopy<T>> rowCopy() const { return searchRows; }
    // Bytes of what the finished tree lays out for its searches: the row copy and the node table.
    long long searchBytes() const;

  private:
    // The tree as searches walk it, one entry per node, made once the tree is built or loaded:
    // a node's children are consecutive entries and their centres consecutive rows of one block,
    // so that the distances to all of them are one pass over one run of memory.
    struct SearchNode {
        float radius;
        uint32_t children;  // 0 for a leaf
        uint32_t first;     // the first child's entry; for a leaf its first row in pointIndices
        uint32_t rows;      // a leaf's rows
    };

    // A subtree waiting in the branch heap, keyed by its centre's distance.
    struct Branch {
        float key = 0.0f;
        uint32_t entry = 0;
    };

    // What one search works in; each search in flight has its own. Sized from the built tree:
    // child distances for the descent, a leaf's distances, one ordering per inner level for the
    // exact traversal, and the query prepared for the row copy.
    struct Search {
        explicit Search(const KMeansTree& tree);

        Heap<Branch> branchHeap;
        std::vector<double> childDists;
        std::vector<float> leafDists;
        std::vector<int> order;
        std::vector<float> orderDists;
        RowQuery rowQuery;
    };

    // Nodes and their centres, made as the build or a load needs them.
    KMeansNodeSt* newNode();
    float* newCenter();
    struct FreeCenter {
        void operator()(float* p) const noexcept;
    };
    using CenterPtr = std::unique_ptr<float, FreeCenter>;

    std::span<const std::span<T>> rows() const {
        return std::span<const std::span<T>>(dataset.vecs.data(), dataset.vecs.size());
    }

    // The build (KMeansTree.cpp): a node's statistics, its refinement (Lloyd.h) and its split.
    void computeNodeStatistics(KMeansNodeSt* node, std::span<int> range);
    void computeClustering(KMeansNodeSt* node, std::span<int> range, int depth);
    void makeChildren(KMeansNodeSt* node, std::span<int> range, kmeans::Partition& split,
                      std::vector<CenterPtr>& centers, int depth);
    void makeLeaf(KMeansNodeSt* node, std::span<int> range);
    std::vector<KMeansNodeSt*> getMinVarianceClusters(int numClusters, float& meanVariance) const;
    void freeCenters(KMeansNodeSt* node);
    // The search (Search.cpp). Lays the finished tree, built or loaded, out for searches (node
    // table, centre block, row copy) and sizes their scratch.
    void prepareSearch();

    const float* centersOf(const SearchNode& node) const {
        return centerBlock.get() + static_cast<size_t>(node.first) * static_cast<size_t>(veclen());
    }
    void prefetchEntry(uint32_t entry) const;
    bool skippable(float radius, float dist, ResultSet& result) const;
    void offerLeaf(Search& s, const SearchNode& node, ResultSet& result) const;
    void findNN(Search& s, uint32_t entry, float dist, ResultSet& result, const float* vec) const;
    void findExactNN(Search& s, uint32_t entry, float dist, ResultSet& result, const float* vec,
                     int depth) const;
    void getCenterOrdering(Search& s, const SearchNode& node, const float* vec,
                           std::span<int> order, std::span<float> dists) const;

    uint32_t branching;
    int maxIterations;
    int maxIterationsSetting;  // as given: negative for no limit
    std::string centersInit;
    int buildThreads = 1;    // threads assigning rows to centres; 0: every core
    bool wholeRows = false;  // every value a whole number 0..255, noted by the build
    bool copyRows = true;    // searches read the tree's own copy of the rows
    Dataset<T>& dataset;
    std::vector<int> pointIndices;
    KMeansNodeSt* root = nullptr;
    PooledAllocator nodePool;
    long long centerMemory = 0;  // bytes of centre vectors
    CenterChooser<T> chooseCenters;
    ProgressStage* buildProgress = nullptr;  // set while buildIndex runs

    // Levels with inner nodes, the most children of a node and the most rows of a leaf: the sizes
    // of a search's scratch.
    int innerDepth = 0;
    size_t width = 0;
    size_t widestLeaf = 0;
    std::vector<SearchNode> searchNodes;
    AlignedBuffer<float> centerBlock;  // every centre, by search entry
    std::shared_ptr<const RowCopy<T>> searchRows;
    mutable ScratchPool<Search> searches;
};

extern template class KMeansTree<float>;
extern template class KMeansTree<uint8_t>;

}  // namespace vorin
