// The index kinds by name, one table per element type, filled once at library set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

// Constructs an index of one kind over a dataset; the caller builds and owns it.
template <class T>
using IndexFactory = std::function<std::unique_ptr<NNIndex>(Dataset<T>&, const Params&)>;

// The table of one element type. Defined in the library, once per copy of it: a table defined
// here would be one object for the whole process, shared by every copy of the library loaded.
template <class T>
std::map<std::string, IndexFactory<T>>& indexRegistry();
template <>
VORIN_EXPORT std::map<std::string, IndexFactory<float>>& indexRegistry<float>();
template <>
VORIN_EXPORT std::map<std::string, IndexFactory<uint8_t>>& indexRegistry<uint8_t>();

// The factory registered under name, or nullptr when no index kind has that name.
template <class T>
const IndexFactory<T>* findIndexFactory(const std::string& name) {
    auto& registry = indexRegistry<T>();
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : &it->second;
}

// Registers Index (a class template instance over T) under Index::NAME.
template <class Index, class T>
struct AlgorithmRegistry {
    static void registerIndex() {
        indexRegistry<T>()[Index::NAME] = [](Dataset<T>& data, const Params& params) {
            return std::unique_ptr<NNIndex>(new Index(data, params));
        };
    }
};

// Registers every kind of the kinds table (KindTable.h) for float and unsigned 8-bit data, and
// what they look up by name (the k-means centre choosers).
VORIN_EXPORT void registerIndexes();

}  // namespace vorin
