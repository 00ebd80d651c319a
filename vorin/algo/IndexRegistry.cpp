#include "vorin/algo/IndexRegistry.h"

#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansCenters.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"

namespace vorin {

template <>
std::map<std::string, IndexFactory<float>>& indexRegistry<float>() {
    static std::map<std::string, IndexFactory<float>> registry;
    return registry;
}

template <>
std::map<std::string, IndexFactory<uint8_t>>& indexRegistry<uint8_t>() {
    static std::map<std::string, IndexFactory<uint8_t>> registry;
    return registry;
}

namespace {
template <class T>
void registerFor() {
    AlgorithmRegistry<KMeansTree<T>, T>::registerIndex();
    AlgorithmRegistry<KDTree<T>, T>::registerIndex();
    AlgorithmRegistry<CompositeTree<T>, T>::registerIndex();
    AlgorithmRegistry<LinearSearch<T>, T>::registerIndex();
    AlgorithmRegistry<GraphIndex<T>, T>::registerIndex();
}
}  // namespace

void registerIndexes() {
    registerFor<float>();
    registerFor<uint8_t>();
    // What the k-means kinds look up by name as they are made.
    registerCenterChoosers();
}

}  // namespace vorin
