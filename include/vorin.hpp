// The C++ entry to the library for a program that works with its classes directly (the Python
// module is one): the one-time set-up the C interface does in vorin_init, and an index of a kind
// chosen by name. The classes themselves are in the installed vorin/<module>/ headers.
#pragma once

#include <cstdint>
#include <memory>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

// Registers the index kinds, centre choosers, file formats and report back ends and seeds the
// random generator from the clock, once per copy of the library however often it is called. It
// adds no log output: unlike vorin_init, nothing is written to standard error for it.
VORIN_EXPORT void ensureSetUp();

// The index kind named by params["algorithm"], constructed over data but not built. A name no
// kind is registered under is an error that says so. A k-means build (kmeans, composite) uses
// as many threads as the C interface's search-threads setting (vorin_set_search_threads, every
// core until set); the tree is the same for any number.
VORIN_EXPORT std::unique_ptr<NNIndex> createIndex(Dataset<float>& data, const Params& params);
VORIN_EXPORT std::unique_ptr<NNIndex> createIndex(Dataset<uint8_t>& data, const Params& params);

}  // namespace vorin
