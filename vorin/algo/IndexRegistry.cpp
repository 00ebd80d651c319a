#include "vorin/algo/IndexRegistry.h"

#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"

namespace vorin {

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
}

}  // namespace vorin
