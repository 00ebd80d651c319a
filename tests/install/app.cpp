// Uses an installed vorin from C++: a kd-forest created by name over a wrapped buffer.
#include <cstdio>
#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/ResultSet.h"
int main() {
    // No log level is set: the exact search's info line about its two trees must reach standard
    // error, as every message does until a caller chooses a level (the install check reads it).
    vorin_init();
    float data[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    vorin::Dataset<float> ds(data, 4, 2);
    vorin::Params p;
    p["trees"] = 2;
    auto index = (*vorin::findIndexFactory<float>("kdtree"))(ds, p);
    index->buildIndex();
    float q[2] = {0.9f, 0.9f};
    vorin::ResultSet rs(std::span<const float>(q, 2), 1);
    index->findNeighbors(rs, q, -1);
    // The batch search over two threads gives the same row.
    int batch = -1;
    vorin::searchBatch(*index, q, 1, 1, -1, &batch, nullptr, 2);
    std::printf("%d %d\n", rs.getNeighbors()[0], batch);
    return rs.getNeighbors()[0] != 1 || batch != 1;
}
