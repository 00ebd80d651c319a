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

namespace vorin {

// Constructs an index of one kind over a dataset; the caller builds and owns it.
template <class T>
using IndexFactory = std::function<std::unique_ptr<NNIndex>(Dataset<T>&, const Params&)>;

template <class T>
std::map<std::string, IndexFactory<T>>& indexRegistry() {
    static std::map<std::string, IndexFactory<T>> registry;
    return registry;
}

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

// Registers the five index kinds for float and unsigned 8-bit data.
void registerIndexes();

}  // namespace vorin
