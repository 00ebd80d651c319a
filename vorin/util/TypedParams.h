// The kinds of the library's own parameter keys, and parameter files read into them.
// Params::load keeps every value as text and a text is never read as a number, so the settings
// of a saved file pass through here before they can build an index again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorin/lib/variant.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

// A key the library reads, the kind it reads it as, and whether it is a build setting (one that
// settings text may give); "target-precision" and "speedup" are the automatic choice's request
// and answer.
struct ParameterKey {
    std::string_view name;
    Variant::Kind kind;
    bool setting;
};

// Every key the library reads, the build settings first.
VORIN_EXPORT std::span<const ParameterKey> parameterKeys();

// The kind the library reads the key as: Text for "algorithm" and "centers-init"; Int for
// "checks", "max-iterations", "graph-degree", "build-width", "build-threads" and "copy-rows"; UInt
// for "branching" and "trees"; Float for "target-precision", "speedup" and "prune-slack"; nothing
// for a key the library does not read.
VORIN_EXPORT std::optional<Variant::Kind> parameterKind(std::string_view key);

// A text value given the kind of its key, read in full ("32" for "branching" becomes the uint
// 32; floats also take "nan" and "inf"). Values that are not text, and values of keys the library
// does not read, come back unchanged. A text that is not a value of the key's kind throws
// VORINException: Parameter "<key>" has the value "<text>", which is not <an integer | an
// unsigned integer | a floating-point number>.
VORIN_EXPORT Variant typedParameter(const std::string& key, const Variant& value);

// Every entry of params given the kind of its key, all or nothing: on error params is unchanged.
VORIN_EXPORT void typeParams(Params& params);

// Params::load of the file followed by typeParams of what it read, merged into params all or
// nothing: save, loadTypedParams and a build give the index the saved settings gave.
VORIN_EXPORT void loadTypedParams(Params& params, const std::string& file);

}  // namespace vorin
