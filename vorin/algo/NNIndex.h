// The contract every index kind implements, through which the library builds, searches and
// measures an index without knowing its kind.
#pragma once

#include <vector>

#include "vorin/util/defines.h"

namespace vorin {

class ResultSet;

class NNIndex {
public:
    virtual ~NNIndex() = default;

    // Called exactly once, after construction and before any search.
    virtual void buildIndex() = 0;

    // Searches the neighbours of vec (veclen() floats) into result, which the caller has sized
    // and init()-ed with vec. maxChecks is the kind's search budget; -1 asks for an exact search.
    virtual void findNeighbors(ResultSet& result, const float* vec, int maxChecks) = 0;

    virtual std::vector<std::vector<int>> findCheckForPrecision(
        const std::vector<const float*>& /*vecs*/, const std::vector<const int*>& /*matches*/,
        const float* /*precisions*/) {
        throw VORINException("Not implemented");
    }

    // Inserts rows more points of veclen() values each, numbered after the existing rows. Only a
    // kind that can grow after its build overrides this.
    virtual void addPoints(const float* /*points*/, int /*rows*/) {
        throw VORINException("This index kind cannot add points; only a graph index can");
    }

    virtual int size() const = 0;
    virtual int veclen() const = 0;
    virtual int numTrees() const = 0;
    virtual int usedMemory() const = 0;

    // Centres owned by the index; they live as long as it does.
    virtual std::vector<float*> getClusterCenters(int /*numClusters*/) {
        throw VORINException("Not implemented");
    }
};

}  // namespace vorin
