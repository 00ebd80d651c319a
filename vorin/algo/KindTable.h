// The index kinds and the settings they read, in one table: the C settings text, the registry,
// the automatic choice, the Python package, the vorin command and the benchmarks all take their
// names, C numbers, kinds of value, defaults, help and tuning grids from KindTable.cpp.
// A new setting is one SettingRecord there; a new kind is one KindRecord (plus its name in the
// `kinds` of each existing setting it reads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/lib/variant.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

// A name a setting may take and the number the C record uses for it (CENTERS_GONZALES).
struct NamedChoice {
    std::string_view name;
    int number;
};

// A setting's default: a number for Int, UInt and Float settings, a name for Text ones.
struct SettingDefault {
    bool given = false;
    double number = 0;
    std::string_view name;
};
constexpr SettingDefault defaultsTo(double number) {
    return {true, number, {}};
}
constexpr SettingDefault defaultsTo(std::string_view name) {
    return {true, 0, name};
}

// One key the library reads.
struct SettingRecord {
    std::string_view key;   // the library's key, "max-iterations"
    std::string_view name;  // the Python keyword and, with hyphens, the command's flag
    Variant::Kind type;     // what a text value is read as: Int, UInt, Float or Text
    // The kinds whose construction reads it; empty for keys read elsewhere (the kind itself, the
    // search budget, the automatic choice's request and answer).
    std::span<const std::string_view> kinds;
    // What the Python package and the command use when it is not given.
    SettingDefault fallback;
    // A C++ build of its kinds fails without it: the default above is then the Python
    // package's and the command's only.
    bool required;
    // The C settings text may give it.
    bool setting;
    // The names a Text setting takes; the "algorithm" record takes the kinds' names instead.
    std::span<const NamedChoice> choices;
    std::string_view noun;  // what a name of it names, in messages: "centre choice"
    std::string_view help;  // one line, for the command's flags and the Python package
    // Every value gives the same answers (it changes only where rows are read from): a label of
    // an index leaves it out.
    bool sameAnswers = false;
};

template <class T>
using KindFactory = std::unique_ptr<NNIndex> (*)(Dataset<T>&, const Params&);
// An index of no rows yet, of rows of `dimension` values, to be filled by adds: constructed, not
// built.
using EmptyKindFactory = std::unique_ptr<NNIndex> (*)(int dimension, const Params&);

// Which automatic choice measures a kind by its TuningGrid: the one the C interface makes (among
// the trees). The wider choice reads the ChoiceGrid below instead.
enum class TunedIn { CInterface };

// One setting the tuner varies and the values it tries, in this order.
struct TuningAxis {
    std::string_view key;
    std::span<const int> values;
};

// A fixed setting of every candidate, as the text a parameter file would hold.
struct FixedSetting {
    std::string_view key;
    std::string_view value;
};

// The candidates the automatic choice builds for a kind: every combination of the axes, the
// first axis outermost, each with the fixed settings. The texts name the candidate in the log,
// "{key}" standing for the candidate's value of that key.
struct TuningGrid {
    TunedIn tunedIn;
    std::span<const TuningAxis> axes;
    std::span<const FixedSetting> fixed;
    std::string_view indexName;  // "KMeansTree", opening its build and search times
    std::string_view settings;   // "max_iterations={max-iterations}, branching={branching}"
    std::string_view label;      // "KMeans, branching={branching}, iterations={max-iterations}"
};

// The candidates of the wider automatic choice (recall at k on held-out queries) for a kind: every
// combination of the axes, the first axis outermost, each with the fixed settings; values are
// written as a parameter file would hold them, so any setting (a text one too) can be an axis.
struct ChoiceAxis {
    std::string_view key;
    std::span<const std::string_view> values;
};
struct ChoiceGrid {
    std::span<const ChoiceAxis> axes;
    std::span<const FixedSetting> fixed;
    // Its index over the larger sample is that over the smaller one with the other rows added:
    // for a kind whose adds do the build's own work (the graph inserts its rows one by one
    // either way), the smaller sample's build is not done twice.
    bool growsByAdds = false;
};

struct KindRecord {
    std::string_view name;  // the value of "algorithm", the Python and command name
    int number;             // its IndexParameters.algorithm constant (LINEAR, KDTREE, ...)
    std::string_view help;  // one line
    bool exact;             // it answers exactly whatever the search budget
    KindFactory<float> makeFloat;
    KindFactory<uint8_t> makeBytes;
    const TuningGrid* grid;  // null: the C interface's automatic choice never builds it
    const ChoiceGrid* choice = nullptr;  // null: the wider choice never builds it
    // Null for a kind that cannot start empty: one whose structure is made from the rows at
    // build and takes no added points.
    EmptyKindFactory makeEmptyFloat = nullptr;
    EmptyKindFactory makeEmptyBytes = nullptr;

    template <class T>
    KindFactory<T> factory() const {
        if constexpr (std::is_same_v<T, float>)
            return makeFloat;
        else
            return makeBytes;
    }
    template <class T>
    EmptyKindFactory emptyFactory() const {
        if constexpr (std::is_same_v<T, float>)
            return makeEmptyFloat;
        else
            return makeEmptyBytes;
    }
};

// Every kind, in the order the command lists them and the tuner measures them.
VORIN_EXPORT std::span<const KindRecord> indexKinds();
// Every key the library reads, the build settings first, in the order the settings text lists
// them.
VORIN_EXPORT std::span<const SettingRecord> settingRecords();

VORIN_EXPORT const KindRecord* findKind(std::string_view name);

// An index of the kind params["algorithm"] names, over rows of T, with no rows yet: built (it
// holds nothing) and ready for adds, with the settings of params as a build reads them. A kind
// that cannot start empty is refused naming it ("A kmeans index cannot start empty: it takes no
// added points; only a graph index does"), and so are an unknown kind and a dimension below 1.
template <class T>
VORIN_EXPORT std::unique_ptr<NNIndex> createEmptyIndex(int dimension, const Params& params);
// The kind whose C number is number, or null.
VORIN_EXPORT const KindRecord* kindByNumber(int number);
VORIN_EXPORT const SettingRecord* findSetting(std::string_view key);
// The kinds' names in the order of their C numbers (what the C record's algorithm indexes).
VORIN_EXPORT std::vector<std::string_view> kindNamesByNumber();
// The names a Text setting may take: its choices, or for "algorithm" kindNamesByNumber().
VORIN_EXPORT std::vector<std::string_view> choiceNames(const SettingRecord& setting);
// Names as a message lists them, joined by ", ": "l2, ip, cosine".
VORIN_EXPORT std::string joinedNames(const std::vector<std::string_view>& names);
// What a build or an empty index says of a kind no record names: "Unknown index algorithm: octree
// (known: linear, kdtree, kmeans, composite, graph)", the kinds in the order of their C numbers.
VORIN_EXPORT std::string unknownKindMessage(std::string_view name);
// Whether the kind's construction reads the setting.
VORIN_EXPORT bool readsSetting(const KindRecord& kind, const SettingRecord& setting);
// The default as a value of the setting's type; empty when it has none.
VORIN_EXPORT std::optional<Variant> defaultValue(const SettingRecord& setting);

// "max-iterations" for the Python name "iterations"; other names with their underscores as
// hyphens. The reverse for pythonName.
VORIN_EXPORT std::string libraryKey(std::string_view pythonName);
VORIN_EXPORT std::string pythonName(std::string_view key);

// The kind the library reads the key as (see settingRecords()); nothing for a key it does not
// read.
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
