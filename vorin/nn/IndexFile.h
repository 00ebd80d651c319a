// Index files: saving a built index and loading it back instead of building it again. The file
// records the kind, its settings, the dataset's shape and fingerprint, and the sections each kind
// writes; optionally the rows themselves. The format is described in docs/formats.md.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

// The version written. Files of every version from 1 to the newest are read. Version 2 added
// the ids; version 3 the indexes over no rows (a graph started empty, or compacted past every row
// of its dataset), whose files alone are written in it: a file takes the oldest version that holds
// it, and a version-3 file of an index over rows is refused, so that the version tells the two
// apart.
inline constexpr uint32_t INDEX_FORMAT_VERSION = 2;
inline constexpr uint32_t NO_ROWS_INDEX_FORMAT_VERSION = 3;
inline constexpr uint32_t NEWEST_INDEX_FORMAT_VERSION = 3;
inline constexpr uint32_t OLDEST_INDEX_FORMAT_VERSION = 1;

enum class ElementType : uint32_t { Float32 = 0, UInt8 = 1 };

template <class T>
constexpr ElementType elementTypeOf();
template <>
constexpr ElementType elementTypeOf<float>() {
    return ElementType::Float32;
}
template <>
constexpr ElementType elementTypeOf<uint8_t>() {
    return ElementType::UInt8;
}

// "float32" or "uint8".
VORIN_EXPORT const char* elementTypeName(ElementType type);

// What an index file says about itself, read without loading the index.
struct IndexFileInfo {
    uint32_t formatVersion = 0;
    ElementType elementType = ElementType::Float32;
    std::string kind;  // the registered name: "linear", "kdtree", "kmeans", "composite", ...
    Params params;     // the settings the index was constructed with
    int rows = 0;
    int cols = 0;
    uint64_t fingerprint = 0;  // of the rows, see datasetFingerprint
    bool holdsData = false;    // the rows are stored in the file
    bool holdsIds = false;     // the rows' own ids (and removal marks) are stored in the file
};

// The 64-bit XXH3 hash of the rows' elements, row after row, each little-endian. Every row must
// have cols() elements.
template <class T>
VORIN_EXPORT uint64_t datasetFingerprint(const Dataset<T>& data);

// Saves a built index. With withData the file holds the rows too and can be loaded without
// them. The file appears under path only once it is complete: it is written beside it under a
// temporary name, flushed to disk and renamed. Any failure is an error naming the path, and
// leaves whatever path held before untouched.
VORIN_EXPORT void saveIndex(const NNIndex& index, const std::string& path, bool withData = false);
// The same bytes into a stream, from its current position.
VORIN_EXPORT void saveIndex(const NNIndex& index, std::ostream& out, bool withData = false);

// How a file's stored rows are brought into memory when the caller gives none.
enum class DataLoading {
    // Read into memory the index owns: the index answers as loaded whatever becomes of the file.
    Read,
    // Mapped from the file (copy-on-write), so that loading reads only what searches touch and
    // processes loading one file share its pages. Batch searches (searchBatch) and saves check
    // the file first: one shortened, grown or rewritten in place since the load is an error
    // naming it ("... load it again"); a new modification time alone re-checks the rows'
    // checksum. What a check cannot prevent: a file shortened while a search or save is under way
    // ends the process with SIGBUS; a change that keeps the size and the modification time goes
    // unseen; a caller of findNeighbors itself calls checkStorage first. A file renamed over the
    // path is no change: the mapped one lives on.
    Map
};

template <class T>
struct LoadedIndex {
    std::unique_ptr<NNIndex> index;
    // The rows the index searches: the caller's dataset, or the file's rows, which the index
    // owns (they live as long as the index does); null for an index over no rows (its points
    // are its own) loaded without a dataset.
    Dataset<T>* data = nullptr;
};

// Loads an index saved over rows of element type T. With data, the index searches it, and it
// must be the dataset the index was built on: same shape and fingerprint, otherwise "The dataset
// does not match the one the index was built on (...)". Without data the file must hold the rows.
// A file that is truncated, corrupt, of another format or version, or inconsistent is an error
// naming the path and what is wrong; nothing is allocated beyond what the file's size justifies.
template <class T>
VORIN_EXPORT LoadedIndex<T> loadIndex(const std::string& path, Dataset<T>* data = nullptr,
                                      DataLoading loading = DataLoading::Read);
// From a stream, from its current position; name stands for it in messages. Stored rows are
// read. Reading stops after the index: the stream may hold more behind it.
template <class T>
VORIN_EXPORT LoadedIndex<T> loadIndex(std::istream& in, Dataset<T>* data = nullptr,
                                      const std::string& name = "<stream>");

// Reads the file's description (its first section) only.
VORIN_EXPORT IndexFileInfo readIndexInfo(const std::string& path);
VORIN_EXPORT IndexFileInfo readIndexInfo(std::istream& in, const std::string& name = "<stream>");

}  // namespace vorin
