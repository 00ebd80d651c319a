/*
 * Holds the constant tables behind each index kind and setting, and the lookups that read them. A
 * kind's record ties its name and number to factory functions and tuning grids, while a setting's
 * record ties its key and Python name to a type, a default and the kinds that read it. The two
 * tables are joined by text: a setting lists kind names, and these must match the names in the
 * kind records exactly. The lookups are linear scans that hand out pointers or views into the
 * tables. Typing and loading of parameters run through the same setting records, so a key without
 * a record passes through untyped.
 */
#include "vorin/algo/KindTable.h"

#include <algorithm>
#include <utility>

#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/Metric.h"
#include "vorin/algo/MetricTree.h"
#include "vorin/util/TypedParams.h"
// Last: its kind numbers are macros.
#include "vorin.h"

namespace vorin {

namespace {

// The address of an instance of this template serves as a KindFactory. KINDS stores it directly
// for the kinds that need no metric wrapper, and makeTree passes the float instance on to
// MetricTree.
template <template <class> class Index, class T>
std::unique_ptr<NNIndex> make(Dataset<T>& data, const Params& params) {
    return std::make_unique<Index<T>>(data, params);
}

// Needs an Index with a constructor taking a dimension and parameters. It is instantiated only for
// the kinds whose record names it, so the other index types can do without such a constructor.
template <template <class> class Index, class T>
std::unique_ptr<NNIndex> makeEmpty(int dimension, const Params& params) {
    return std::make_unique<Index<T>>(dimension, params);
}

// The trees order by squared Euclidean distance only: under another metric they are built over a
// copy of the rows transformed so that it orders as the metric does (MetricTree.h).
template <template <class> class Tree, class T>
std::unique_ptr<NNIndex> makeTree(Dataset<T>& data, const Params& params) {
    // The metric is read before anything is built, because it decides which type is constructed.
    const Metric metric = metricSetting(params, Tree<T>::NAME);
    // Squared Euclidean needs no transformed copy, so the tree is built straight over the caller's
    // rows in their own type.
    if (metric == Metric::L2) return std::make_unique<Tree<T>>(data, params);
    // The inner factory is the float one even when T is uint8_t, so a byte dataset under another
    // metric is still searched through a float tree.
    return std::make_unique<MetricTree<T>>(data, params, metric, &make<Tree, float>);
}

// ---- the kinds' tuning grids ----------------------------------------------------------------

constexpr int KMEANS_ITERATIONS[] = {1, 5, 10, 15};
constexpr int KMEANS_BRANCHING[] = {16, 32, 64, 128, 256};
// The first axis is the outermost, so the 4 iteration counts and 5 branching factors give 20
// candidates, beginning 1/16, 1/32, 1/64.
constexpr TuningAxis KMEANS_AXES[] = {{"max-iterations", KMEANS_ITERATIONS},
                                      {"branching", KMEANS_BRANCHING}};
constexpr FixedSetting KMEANS_FIXED[] = {{"trees", "1"}, {"centers-init", "random"}};
// The names in braces must be axis keys: the candidate with 5 iterations and branching 32 is
// logged as "max_iterations=5, branching=32".
constexpr TuningGrid KMEANS_GRID{TunedIn::CInterface,
                                 KMEANS_AXES,
                                 KMEANS_FIXED,
                                 "KMeansTree",
                                 "max_iterations={max-iterations}, branching={branching}",
                                 "KMeans, branching={branching}, iterations={max-iterations}"};

constexpr int KDTREE_TREES[] = {1, 4, 8, 16, 32};
constexpr TuningAxis KDTREE_AXES[] = {{"trees", KDTREE_TREES}};
// One axis and no fixed settings: five candidates, which differ only in the number of trees.
constexpr TuningGrid KDTREE_GRID{
    TunedIn::CInterface, KDTREE_AXES, {}, "KDTree", "trees={trees}", "kd-tree, trees={trees}"};

// The wider choice's grids: the settings that change the cost of a recall most, each kind's
// default first (so the first round of candidates is the kinds' defaults). Iterations and the
// graph's build width buy little at a large build cost (docs/choosing_settings.md), so they stay
// fixed.
constexpr std::string_view CHOICE_BRANCHING[] = {"32", "16", "64", "128"};
// Four candidates, with branching 32 first. The values are text here, unlike the integers of a
// TuningAxis, because a ChoiceAxis may also vary a text setting.
constexpr ChoiceAxis KMEANS_CHOICE_AXES[] = {{"branching", CHOICE_BRANCHING}};
constexpr FixedSetting KMEANS_CHOICE_FIXED[] = {
    {"max-iterations", "5"}, {"centers-init", "random"}};
constexpr ChoiceGrid KMEANS_CHOICE{KMEANS_CHOICE_AXES, KMEANS_CHOICE_FIXED};

constexpr std::string_view CHOICE_TREES[] = {"4", "1", "8", "16"};
constexpr ChoiceAxis KDTREE_CHOICE_AXES[] = {{"trees", CHOICE_TREES}};
constexpr ChoiceGrid KDTREE_CHOICE{KDTREE_CHOICE_AXES, {}};

constexpr FixedSetting COMPOSITE_CHOICE_FIXED[] = {
    {"trees", "4"}, {"branching", "32"}, {"max-iterations", "5"}, {"centers-init", "random"}};
// With no axes there is a single combination, the empty one, so the kind enters the choice as one
// candidate made of the fixed settings alone.
constexpr ChoiceGrid COMPOSITE_CHOICE{{}, COMPOSITE_CHOICE_FIXED};

// Empty but not null: a null grid would keep the kind out of the wider choice, while this one
// enters it as a single candidate without settings.
constexpr ChoiceGrid LINEAR_CHOICE{{}, {}};

constexpr std::string_view CHOICE_DEGREES[] = {"32", "16", "48"};
// The codes the search walks on (sq8: a byte a value, re-ranked exactly) trade a little recall
// at a budget for speed; the choice weighs them like any setting.
constexpr std::string_view CHOICE_QUANTIZERS[] = {"none", "sq8"};
// Three degrees by two quantizers give six candidates, the degree outermost: 32/none, 32/sq8,
// 16/none and so on.
constexpr ChoiceAxis GRAPH_CHOICE_AXES[] = {{"graph-degree", CHOICE_DEGREES},
                                            {"quantizer", CHOICE_QUANTIZERS}};
// One build thread: the same graph for the same seed, so the same choice and budget.
constexpr FixedSetting GRAPH_CHOICE_FIXED[] = {{"build-width", "100"}, {"build-threads", "1"}};
// The last argument is growsByAdds. It fits here because the graph takes added points, which the
// tree kinds do not.
constexpr ChoiceGrid GRAPH_CHOICE{GRAPH_CHOICE_AXES, GRAPH_CHOICE_FIXED, true};

// ---- the kinds --------------------------------------------------------------------------------

// The command's order, which is also the order the tuner measures them in: the first kind wins a
// tie of costs.
constexpr KindRecord KINDS[] = {
    {"kmeans", KMEANS, "hierarchical k-means tree", false, makeTree<KMeansTree, float>,
     makeTree<KMeansTree, uint8_t>, &KMEANS_GRID, &KMEANS_CHOICE},
    {"kdtree", KDTREE, "forest of randomized kd-trees", false, makeTree<KDTree, float>,
     makeTree<KDTree, uint8_t>, &KDTREE_GRID, &KDTREE_CHOICE},
    {"composite", COMPOSITE, "k-means tree and kd-forest searched together", false,
     makeTree<CompositeTree, float>, makeTree<CompositeTree, uint8_t>, nullptr, &COMPOSITE_CHOICE},
    {"linear", LINEAR, "exact scan of every row", true, make<LinearSearch, float>,
     make<LinearSearch, uint8_t>, nullptr, &LINEAR_CHOICE},
    {"graph", GRAPH, "navigable small-world graph; takes added points", false,
     make<GraphIndex, float>, make<GraphIndex, uint8_t>, nullptr, &GRAPH_CHOICE,
     makeEmpty<GraphIndex, float>, makeEmpty<GraphIndex, uint8_t>},
};

// ---- the settings -----------------------------------------------------------------------------

constexpr std::string_view KMEANS_KINDS[] = {"kmeans", "composite"};
constexpr std::string_view KDTREE_KINDS[] = {"kdtree", "composite"};
constexpr std::string_view TREE_KINDS[] = {"kmeans", "kdtree", "composite"};
constexpr std::string_view GRAPH_KINDS[] = {"graph"};
// Written out by hand rather than derived from KINDS, so a new kind that takes a metric has to be
// added here as well.
constexpr std::string_view ALL_KINDS[] = {"kmeans", "kdtree", "composite", "linear", "graph"};

constexpr NamedChoice CENTERS[] = {
    {"random", CENTERS_RANDOM}, {"gonzales", CENTERS_GONZALES}, {"kmeanspp", CENTERS_KMEANSPP}};
// The C record has no field for it: the numbers only order the names.
constexpr NamedChoice QUANTIZERS[] = {{"none", 0}, {"sq8", 1}, {"sq4", 2}};

constexpr NamedChoice METRICS[] = {{"l2", 0}, {"ip", 1}, {"cosine", 2}};

using K = Variant::Kind;

// The build settings first, in the order the C settings text lists them; then the automatic
// choice's request and answer, which a parameter file may hold but settings text may not give.
constexpr SettingRecord SETTINGS[] = {
    {"algorithm", "algorithm", K::Text, {}, defaultsTo("kmeans"), true, true, {}, "index kind",
     "index kind"},
    {"checks", "checks", K::Int, {}, defaultsTo(32), false, true, {}, {},
     "search budget: branches (the graph: its beam) a search may take; -1: exact"},
    {"trees", "trees", K::UInt, KDTREE_KINDS, defaultsTo(4), true, true, {}, {},
     "number of kd-trees"},
    {"branching", "branching", K::UInt, KMEANS_KINDS, defaultsTo(32), true, true, {}, {},
     "k-means branching factor"},
    {"max-iterations", "iterations", K::Int, KMEANS_KINDS, defaultsTo(7), true, true, {}, {},
     "k-means iterations per node (-1: converge)"},
    {"centers-init", "centers_init", K::Text, KMEANS_KINDS, defaultsTo("random"), true, true,
     CENTERS, "centre choice", "k-means seeding"},
    {"graph-degree", "graph_degree", K::Int, GRAPH_KINDS,
     defaultsTo(GraphIndex<float>::DEFAULT_DEGREE), false, true, {}, {},
     "links per point on the graph's bottom layer, at least 2 (the upper layers keep half)"},
    {"build-width", "build_width", K::Int, GRAPH_KINDS,
     defaultsTo(GraphIndex<float>::DEFAULT_BUILD_WIDTH), false, true, {}, {},
     "candidates kept while a point is inserted into the graph, at least the degree"},
    {"build-threads", "build_threads", K::Int, GRAPH_KINDS,
     defaultsTo(GraphIndex<float>::DEFAULT_BUILD_THREADS), false, true, {}, {},
     "threads of the graph's build (0: every core; 1: the same graph for the same seed)"},
    {"copy-rows", "copy_rows", K::Int, TREE_KINDS, defaultsTo(1), false, true, {}, {},
     "1: a tree searches its own copy of the rows, in leaf order; 0: the rows given", true},
    {"prune-slack", "prune_slack", K::Float, GRAPH_KINDS,
     defaultsTo(GraphIndex<float>::DEFAULT_PRUNE_SLACK), false, true, {}, {},
     "slack of the graph's neighbour selection, at least 1; more keeps longer links"},
    {"quantizer", "quantizer", K::Text, GRAPH_KINDS,
     defaultsTo(GraphIndex<float>::DEFAULT_QUANTIZER), false, true, QUANTIZERS, "quantizer",
     "codes the graph's search walks on before an exact re-ranking: none, sq8 or sq4"},
    {"metric", "metric", K::Text, ALL_KINDS, defaultsTo("l2"), false, true, METRICS, "metric",
     "distance, smaller nearer: l2 (squared Euclidean), ip (1 - inner product), cosine "
     "(1 - cosine similarity)"},
    {"target-precision", "target_precision", K::Float, {}, defaultsTo(0.9), false, false, {}, {},
     "precision the automatic choice aims at"},
    {"speedup", "speedup", K::Float, {}, {}, false, false, {}, {},
     "speed-up over a linear scan the automatic choice measured"},
};

}  // namespace

// KINDS is a constant with static storage, so the span and the record pointers taken from it stay
// valid for the whole run and need no freeing.
std::span<const KindRecord> indexKinds() {
    return KINDS;
}

std::span<const SettingRecord> settingRecords() {
    return SETTINGS;
}

// The match is exact and case-sensitive. The result points into KINDS, or is null for an unknown
// name, which the caller must test for.
const KindRecord* findKind(std::string_view name) {
    for (const KindRecord& k : KINDS)
        if (k.name == name) return &k;
    return nullptr;
}

// The checks run from the kind to the dimension, so a "kmeans" request with dimension 0 is refused
// for its kind. Nothing is constructed until all of them have passed.
template <class T>
std::unique_ptr<NNIndex> createEmptyIndex(int dimension, const Params& params) {
    if (!params.contains("algorithm"))
        throw VORINException("An empty index needs a kind (the setting \"algorithm\")");
    const std::string name = params.at("algorithm").get<std::string>();
    const KindRecord* kind = findKind(name);
    if (kind == nullptr) throw VORINException(unknownKindMessage(name));
    // The pointer hides the make template above for the rest of this function.
    const EmptyKindFactory make = kind->emptyFactory<T>();
    if (make == nullptr)
        throw VORINException("A " + name +
                             " index cannot start empty: it takes no added points; only a graph "
                             "index does");
    if (dimension < 1)
        throw VORINException("An empty index needs a dimension of at least 1, not " +
                             std::to_string(dimension));
    std::unique_ptr<NNIndex> index = make(dimension, params);
    // The factory only constructs. Building here, with no rows, is what makes the returned index
    // ready for adds.
    index->buildIndex();
    return index;
}

// The template's body is visible only here, so callers link against these two instances. Another
// row type would need more than a third line: emptyFactory returns the byte factory for every T
// that is not float.
template std::unique_ptr<NNIndex> createEmptyIndex<float>(int, const Params&);
template std::unique_ptr<NNIndex> createEmptyIndex<uint8_t>(int, const Params&);

const KindRecord* kindByNumber(int number) {
    for (const KindRecord& k : KINDS)
        if (k.number == number) return &k;
    return nullptr;
}

// Looks up the library's key, not the Python name: "max-iterations" is found and "iterations" is
// not. Pass a Python name through libraryKey first.
const SettingRecord* findSetting(std::string_view key) {
    for (const SettingRecord& s : SETTINGS)
        if (s.key == key) return &s;
    return nullptr;
}

// Sorts pointers because KINDS itself is constant and keeps the command's order. A name's position
// equals its kind's number only while the numbers run from 0 without gaps, so a new kind should
// take the next free one.
std::vector<std::string_view> kindNamesByNumber() {
    std::vector<const KindRecord*> byNumber;
    for (const KindRecord& k : KINDS) byNumber.push_back(&k);
    std::sort(byNumber.begin(), byNumber.end(),
              [](const KindRecord* a, const KindRecord* b) { return a->number < b->number; });
    std::vector<std::string_view> names;
    for (const KindRecord* k : byNumber) names.push_back(k->name);
    return names;
}

std::vector<std::string_view> choiceNames(const SettingRecord& setting) {
    // The record for "algorithm" has no choices of its own, so its names come from KINDS and
    // cannot drift from it. Settings that are not text have no choices either and give an empty
    // list.
    if (setting.key == "algorithm") return kindNamesByNumber();
    std::vector<std::string_view> names;
    for (const NamedChoice& c : setting.choices) names.push_back(c.name);
    return names;
}

std::string joinedNames(const std::vector<std::string_view>& names) {
    std::string list;
    for (const std::string_view name : names)
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

std::string unknownKindMessage(std::string_view name) {
    return "Unknown index algorithm: " + std::string(name) +
           " (known: " + joinedNames(kindNamesByNumber()) + ")";
}

// False for a setting with an empty kinds list, such as "checks", which is a search budget and not
// part of construction.
bool readsSetting(const KindRecord& kind, const SettingRecord& setting) {
    return std::find(setting.kinds.begin(), setting.kinds.end(), kind.name) != setting.kinds.end();
}

std::optional<Variant> defaultValue(const SettingRecord& setting) {
    // The flag separates having no default, as with "speedup", from a default of 0.
    if (!setting.fallback.given) return std::nullopt;
    switch (setting.type) {
        case Variant::Kind::Int:
            return Variant(static_cast<int>(setting.fallback.number));
        case Variant::Kind::UInt:
            return Variant(static_cast<unsigned>(setting.fallback.number));
        case Variant::Kind::Float:
            // The table holds doubles, so 0.9 is rounded to the nearest float here. Compare the
            // result with 0.9f, not with 0.9.
            return Variant(static_cast<float>(setting.fallback.number));
        case Variant::Kind::Text:
            return Variant(std::string(setting.fallback.name));
        // No record in SETTINGS has this type; it ends in the same empty result as a missing
        // default.
        case Variant::Kind::Void:
            break;
    }
    return std::nullopt;
}

// The table comes first because replacing characters cannot turn "iterations" into
// "max-iterations". A name without a record only has its underscores replaced, so "my_key" becomes
// "my-key", and a library key passed by mistake comes back unchanged.
std::string libraryKey(std::string_view name) {
    for (const SettingRecord& s : SETTINGS)
        if (s.name == name) return std::string(s.key);
    std::string key(name);
    std::replace(key.begin(), key.end(), '_', '-');
    return key;
}

// For a key without a record the round trip can lose the spelling: "my_key" stays as it is here,
// but libraryKey then returns "my-key".
std::string pythonName(std::string_view key) {
    if (const SettingRecord* s = findSetting(key)) return std::string(s->name);
    std::string name(key);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::optional<Variant::Kind> parameterKind(std::string_view key) {
    if (const SettingRecord* s = findSetting(key)) return s->type;
    return std::nullopt;
}

Variant typedParameter(const std::string& key, const Variant& value) {
    const std::optional<Variant::Kind> kind = parameterKind(key);
    // Keys without a record keep their value as given, so a caller's own entries survive typing.
    if (!kind) return value;
    return typedValue(key, *kind, value);
}

// Works in two passes. The first converts every entry into a separate list and may throw while
// params is still untouched; the second writes the results back. Converting and writing in one
// loop would leave params half typed after a bad value, and would modify it while its items are
// being walked.
void typeParams(Params& params) {
    std::vector<std::pair<std::string, Variant>> typed;
    for (const auto& [key, value] : params.items())
        typed.emplace_back(key, typedParameter(key, value));
    for (auto& [key, value] : typed) params.set(key, std::move(value));
}

// Loading and typing work on a local set, so an unreadable file or a bad value throws before
// params is touched. In the merge the file's entries win over those with the same key, and the
// other entries of params stay.
void loadTypedParams(Params& params, const std::string& file) {
    Params read;
    read.load(file);
    typeParams(read);
    for (const auto& [key, value] : read.items()) params.set(key, value);
}

}  // namespace vorin
