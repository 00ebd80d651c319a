/*
 * Keeps one name-to-factory table per element type and fills both from the same list of index
 * kinds.
 */
#include "vorin/algo/IndexRegistry.h"

#include "vorin/algo/KMeansCenters.h"
#include "vorin/algo/KindTable.h"

namespace vorin {

template <>
std::map<std::string, IndexFactory<float>>& indexRegistry<float>() {
    // Built on the first call, so it exists whenever it is asked for.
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
    // Assigning by name replaces an earlier entry, so registering again adds no duplicates.
    for (const KindRecord& kind : indexKinds()) indexRegistry<T>()[std::string(kind.name)] = kind.factory<T>();
}
}  // namespace

void registerIndexes() {
    registerFor<float>();
    registerFor<uint8_t>();
    // What the k-means kinds look up by name as they are made.
    registerCenterChoosers();
}

}  // namespace vorin
