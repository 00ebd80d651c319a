/*
 * Carries the Python index object's calls to the library and its answers back. An index comes from
 * a build, an empty start, autotuning or a file, and each way leaves the index, its algorithm name
 * and its settings in the core for the later calls. The rows searched are the caller's numpy
 * array, which the core keeps alive, or rows that came with the file, or none of either for an
 * index started empty. The usual call checks its arguments and touches Python objects under the
 * GIL, releases it for the library's work, and holds it again before making the result arrays.
 * Which errors become ValueError depends on which calls are wrapped in asArgumentError or
 * idsAsArguments.
 */
#include "IndexCore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "Errors.h"
#include "vorin.hpp"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/algo/KindTable.h"
#include "vorin/nn/Autotune.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/ArgumentChecks.h"
#include "vorin/util/Random.h"

namespace vorin::python {

namespace pyb = pybind11;

namespace {

// Builds on different threads may run at once: each draws from its own copy of the generator,
// seeded when a seed is given (truncated to 32 bits as the C interface does with its long seed),
// so it builds what it would build alone.
std::optional<uint32_t> scopeSeed(std::optional<long long> seed) {
    // The cast keeps the low 32 bits: a seed of -1 becomes 4294967295, and 4294967301 seeds the
    // same as 5.
    if (!seed) return std::nullopt;
    return static_cast<uint32_t>(*seed);
}

// The auto& parameter lets overload resolution pick the float or the byte createIndex from the
// dataset's own type.
std::unique_ptr<NNIndex> createChecked(auto& data, const Params& params) {
    // Constructing an index only reads its settings: anything it refuses is the caller's.
    return asArgumentError([&] { return createIndex(data, params); });
}

// A 1-d int64 array of ids as the library reads them, of count entries (for count `unit`s) when
// count >= 0.
std::span<const int64_t> idSpan(const pyb::array& ids, ssize_t count, const char* unit) {
    if (ids.ndim() != 1)
        throw ArgumentError("The ids must be a 1-d array, got " + std::to_string(ids.ndim()) +
                            " dimensions");
    // The span below steps through memory eight bytes at a time, so a strided view such as
    // ids[::2] or an int32 array would be read as wrong ids.
    if (!pyb::isinstance<pyb::array_t<int64_t>>(ids) || !(ids.flags() & pyb::array::c_style))
        throw ArgumentError("The ids must be a C-contiguous int64 array");
    // A count of -1 accepts an array of any length, and unit then goes unused.
    if (count >= 0 && ids.shape(0) != count)
        throw ArgumentError("The ids hold " + std::to_string(ids.shape(0)) + " entries for " +
                            std::to_string(count) + " " + unit);
    // The span borrows the array's memory: whoever calls this keeps the array alive while the span
    // is in use.
    return {static_cast<const int64_t*>(ids.data()), static_cast<size_t>(ids.shape(0))};
}

// Runs f; ids the caller got wrong come out as ValueError, every other error as it is.
template <class F>
decltype(auto) idsAsArguments(F&& f) {
    try {
        return f();
    } catch (const IdError& e) {
        throw ArgumentError(e.message());
    }
}

// The restriction a search was given: a bool mask over the rows and a list of allowed ids, each
// None or an array kept alive here for the call.
struct Restriction {
    // These own the memory that the spans in filter point into. ensure may have made a new array,
    // from a Python list for example, that nothing else refers to.
    pyb::array maskArray, idArray;
    std::optional<IdFilter> filter;
};

Restriction restrictionOf(const pyb::object& mask, const pyb::object& allowed) {
    Restriction r;
    // With both None the filter stays unset and the searches pass the library a null pointer. An
    // empty array of allowed ids is not None and still makes a filter.
    if (mask.is_none() && allowed.is_none()) return r;
    r.filter.emplace();
    if (!mask.is_none()) {
        // ensure returns a null array and clears Python's error when it cannot convert the object,
        // so the null test has to come before ndim and the other tests.
        r.maskArray = pyb::array::ensure(mask);
        if (!r.maskArray || r.maskArray.ndim() != 1 ||
            !pyb::isinstance<pyb::array_t<bool>>(r.maskArray) ||
            !(r.maskArray.flags() & pyb::array::c_style))
            throw ArgumentError("The filter mask must be a 1-d C-contiguous bool array");
        r.filter->rowMask = std::span<const bool>(static_cast<const bool*>(r.maskArray.data()),
                                                 static_cast<size_t>(r.maskArray.shape(0)));
    }
    if (!allowed.is_none()) {
        r.idArray = pyb::array::ensure(allowed);
        if (!r.idArray) throw ArgumentError("The allowed ids must be an int64 array");
        r.filter->allowedIds = idSpan(r.idArray, -1, "");
    }
    return r;
}

// A setting of kind Void becomes None. Text goes through libraryText because a setting read from a
// file need not be valid UTF-8.
pyb::object toPython(const Variant& v) {
    switch (v.kind()) {
        case Variant::Kind::Int:
            return pyb::int_(v.get<int>());
        case Variant::Kind::UInt:
            return pyb::int_(v.get<unsigned>());
        case Variant::Kind::Float:
            return pyb::float_(v.get<float>());
        case Variant::Kind::Text:
            return libraryText(v.get<std::string>());
        case Variant::Kind::Void:
            break;
    }
    return pyb::none();
}

}  // namespace

// array_ holds a reference to the numpy array because the dataset made below points into its
// memory without copying. One of floats_ and bytes_ is set and the other stays null; later code
// tests them for null to learn the element type of the caller's rows.
IndexCore::IndexCore(const pyb::array& data, const MatrixView& view)
    : array_(data), type_(view.type) {
    if (type_ == ElementType::Float32)
        floats_ = datasetView<float>(view);
    else
        bytes_ = datasetView<uint8_t>(view);
}

IndexCore::~IndexCore() = default;

std::unique_ptr<IndexCore> IndexCore::build(const pyb::array& data, const std::string& algorithm,
                                            const Params& settings, std::optional<long long> seed) {
    const MatrixView view = matrixView(data, "dataset");
    // Declared outside the block that releases the GIL: if the build throws, the GIL is taken back
    // first and the core then drops its numpy reference while holding it.
    std::unique_ptr<IndexCore> core(new IndexCore(data, view));
    Params params = settings;
    // The algorithm argument wins over any "algorithm" entry in the settings.
    params["algorithm"] = algorithm;
    {
        pyb::gil_scoped_release release;
        requireFiniteValues(view, "dataset");
        // Opened before the index is constructed and kept until the build is done, so that random
        // draws in either step come from this thread's own generator.
        RandomScope random(scopeSeed(seed));
        core->index_ = core->floats_ ? createChecked(*core->floats_, params)
                                     : createChecked(*core->bytes_, params);
        // Left outside createChecked on purpose of the error type: a setting refused at
        // construction is a ValueError, while a failure during the build stays vorin.Error.
        core->index_->buildIndex();
    }
    core->algorithm_ = algorithm;
    core->params_ = params;
    return core;
}

// There is no array here, so floats_ and bytes_ both stay null, which is how data() recognises an
// index started empty. type_ has to be set by hand, since no view supplies it. The whole creation
// is wrapped, so a dimension the library refuses comes out as a ValueError.
std::unique_ptr<IndexCore> IndexCore::empty(int dim, const std::string& algorithm,
                                            ElementType type, const Params& settings) {
    std::unique_ptr<IndexCore> core(new IndexCore());
    core->type_ = type;
    Params params = settings;
    params["algorithm"] = algorithm;
    core->index_ = asArgumentError([&] {
        return type == ElementType::Float32 ? createEmptyIndex<float>(dim, params)
                                            : createEmptyIndex<uint8_t>(dim, params);
    });
    core->algorithm_ = algorithm;
    core->params_ = params;
    return core;
}

std::unique_ptr<IndexCore> IndexCore::autotune(const pyb::array& data, float target, int k,
                                               const pyb::object& queries,
                                               std::optional<float> timeBudget, float buildWeight,
                                               float memoryWeight, float sampleFraction,
                                               const std::vector<std::string>& kinds,
                                               std::optional<long long> seed,
                                               const std::string& metric) {
    const MatrixView view = matrixView(data, "dataset");
    std::unique_ptr<IndexCore> core(new IndexCore(data, view));
    // given points into queryArray's memory, so both are declared out here, where they last
    // through the tuning and queryArray is released with the GIL held.
    std::optional<MatrixView> given;
    pyb::array queryArray;
    if (!queries.is_none()) {
        queryArray = pyb::array::ensure(queries);
        if (!queryArray) throw ArgumentError("The queries must be a numpy array");
        given = floatMatrixView(queryArray, "query matrix");
    }
    ChoiceRequest request;
    request.target = target;
    request.k = k;
    // Without a budget the request keeps its own default.
    if (timeBudget) request.timeBudget = *timeBudget;
    request.buildWeight = buildWeight;
    request.memoryWeight = memoryWeight;
    request.sampleFraction = sampleFraction;
    request.kinds = kinds;
    // The seed is used twice: here in the request, and in the random scope opened below around the
    // tuning and the final build.
    request.seed = scopeSeed(seed);
    request.common["metric"] = metric;
    IndexChoice choice;
    {
        pyb::gil_scoped_release release;
        requireFiniteValues(view, "dataset");
        // The request holds a bare pointer to these rows, so they must live until chooseIndex
        // returns.
        std::unique_ptr<Dataset<float>> queryRows;
        if (given) {
            requireFiniteValues(*given, "query matrix");
            queryRows = datasetView<float>(*given);
            request.queries = queryRows.get();
        }
        RandomScope random(scopeSeed(seed));
        // The candidates are measured on float rows. Byte rows are converted for them, exactly,
        // and the chosen index is then built over the bytes themselves.
        std::unique_ptr<Dataset<float>> converted;
        // Float rows are tuned on directly, without a copy.
        Dataset<float>* tuning = core->floats_.get();
        if (!tuning) {
            // The float copy takes four times the memory of the bytes: 1,000,000 rows of 128
            // columns are 128 MB as bytes and 512 MB more as floats, until this block ends.
            converted = std::make_unique<Dataset<float>>(view.rows, view.cols);
            for (int i = 0; i < view.rows; ++i)
                std::copy(core->bytes_->vecs[i].begin(), core->bytes_->vecs[i].end(),
                          converted->vecs[i].begin());
            tuning = converted.get();
        }
        IndexCore* c = core.get();
        // What the caller asked is checked before any work: a refusal is a bad argument.
        asArgumentError([&] { validateChoice(*tuning, request); });
        // The callback builds over the dataset the core owns, never over the converted rows, so
        // the index it returns stays valid once those are freed. Neither the tuning nor the
        // callback is wrapped in asArgumentError: after validateChoice has passed, a failure is
        // reported as the library's own error.
        choice = chooseIndex(*tuning, request, [c](const Params& params) {
            std::unique_ptr<NNIndex> index =
                c->floats_ ? createIndex(*c->floats_, params) : createIndex(*c->bytes_, params);
            index->buildIndex();
            return index;
        });
    }
    core->index_ = std::move(choice.index);
    core->candidates_ = std::move(choice.candidates);
    core->message_ = choice.message;
    // The caller names no single algorithm here, so the name is read back from the chosen
    // settings, which must contain it.
    core->algorithm_ = choice.params.at("algorithm").get<std::string>();
    core->params_ = choice.params;
    return core;
}

pyb::tuple IndexCore::search(const pyb::array& queries, int k, int checks, int threads,
                             const pyb::object& mask, const pyb::object& allowed) {
    // A minimum of 0 rows allows an empty batch, which gives two arrays of shape (0, k).
    const MatrixView q = floatMatrixView(queries, "query matrix", 0);
    const int veclen = dim();
    if (q.cols != veclen)
        throw ArgumentError("The query matrix has " + std::to_string(q.cols) +
                            " columns, the index's rows have " + std::to_string(veclen));
    // These limits have to hold before the result arrays are allocated, because k and the row
    // count set their size.
    asArgumentError([&] {
        requireAtLeast(k, 1, "number of neighbours");
        requireAtLeast(threads, 0, "number of threads");
        requireProductFits(q.rows, k, "result size");
    });
    const size_t n = static_cast<size_t>(q.rows);
    pyb::array_t<int64_t> ids({n, static_cast<size_t>(k)});
    pyb::array_t<float> dists({n, static_cast<size_t>(k)});
    // The library writes straight into the numpy buffers. The pointers are taken while the GIL is
    // held, and ids and dists keep the memory alive during the search. With k = 10, query 3 owns
    // entries 30 to 39 of each.
    int64_t* idOut = ids.mutable_data();
    float* distOut = dists.mutable_data();
    const Restriction restriction = restrictionOf(mask, allowed);
    {
        pyb::gil_scoped_release release;
        requireFiniteValues(q, "query matrix");
        // Just an IdError turns into a ValueError here; other failures of the search keep their
        // type.
        idsAsArguments([&] {
            searchIds(*index_, static_cast<const float*>(q.data), q.rows, k, checks, idOut,
                      distOut, threads, restriction.filter ? &*restriction.filter : nullptr);
        });
    }
    return pyb::make_tuple(std::move(ids), std::move(dists));
}

pyb::tuple IndexCore::radiusSearch(const pyb::array& queries, float radius, int cap, int checks,
                                   int threads, const pyb::object& mask,
                                   const pyb::object& allowed) {
    const MatrixView q = floatMatrixView(queries, "query matrix", 0);
    if (q.cols != dim())
        throw ArgumentError("The query matrix has " + std::to_string(q.cols) +
                            " columns, the index's rows have " + std::to_string(dim()));
    asArgumentError([&] {
        requireAtLeast(threads, 0, "number of threads");
        requireAtLeast(cap, 1, "number of results per query");
    });
    const Restriction restriction = restrictionOf(mask, allowed);
    // How many rows lie within the radius is not known beforehand, so unlike search this lets the
    // library collect the answers in its own containers. They are copied into numpy arrays after
    // the block, since making those arrays needs the GIL.
    IdRadiusAnswers found;
    {
        pyb::gil_scoped_release release;
        requireFiniteValues(q, "query matrix");
        // The radius and the filter are the caller's; the library refuses them in its words.
        found = asArgumentError([&] {
            return radiusSearchIds(*index_, static_cast<const float*>(q.data), q.rows, radius,
                                   cap, checks, threads,
                                   restriction.filter ? &*restriction.filter : nullptr);
        });
    }
    pyb::array_t<int64_t> offsets(static_cast<ssize_t>(found.offsets.size()));
    std::copy(found.offsets.begin(), found.offsets.end(), offsets.mutable_data());
    pyb::array_t<int64_t> ids(static_cast<ssize_t>(found.ids.size()));
    std::copy(found.ids.begin(), found.ids.end(), ids.mutable_data());
    pyb::array_t<float> dists(static_cast<ssize_t>(found.dists.size()));
    std::copy(found.dists.begin(), found.dists.end(), dists.mutable_data());
    pyb::array_t<bool> truncated(static_cast<ssize_t>(found.truncated.size()));
    std::copy(found.truncated.begin(), found.truncated.end(), truncated.mutable_data());
    return pyb::make_tuple(std::move(offsets), std::move(ids), std::move(dists),
                           std::move(truncated));
}

void IndexCore::remove(const pyb::array& ids) {
    const std::span<const int64_t> gone = idSpan(ids, -1, "");
    // An empty list is checked for shape and type like any other, then ends here without a call to
    // the library.
    if (gone.empty()) return;
    pyb::gil_scoped_release release;
    idsAsArguments([&] { removeIds(*index_, gone); });
}

void IndexCore::compact() {
    pyb::gil_scoped_release release;
    compactIds(*index_);
}

// New points are given as float32 even when the index holds bytes.
void IndexCore::addPoints(const pyb::array& points, const pyb::object& ids) {
    const MatrixView m = floatMatrixView(points, "point matrix", 0);
    if (m.cols != dim())
        throw ArgumentError("The point matrix has " + std::to_string(m.cols) +
                            " columns, the index's rows have " + std::to_string(dim()));
    std::span<const int64_t> given;
    pyb::array idArray;
    if (!ids.is_none()) {
        idArray = pyb::array::ensure(ids);
        if (!idArray) throw ArgumentError("The ids must be an int64 array");
        given = idSpan(idArray, m.rows, "points");
    }
    // Past this line an empty span can only mean that no ids were given: given ids number as many
    // as the points, which is now at least one. Bad ids are refused above even when there are no
    // points.
    if (m.rows == 0) return;
    pyb::gil_scoped_release release;
    requireFiniteValues(m, "point matrix");
    idsAsArguments(
        [&] { vorin::addPoints(*index_, static_cast<const float*>(m.data), m.rows, given); });
}

void IndexCore::setIds(const pyb::array& ids) {
    // Ids are replaced as a whole, so there must be exactly size() of them.
    const std::span<const int64_t> given = idSpan(ids, size(), "rows");
    pyb::gil_scoped_release release;
    idsAsArguments([&] { vorin::setIds(*index_, given); });
}

pyb::array_t<int64_t> IndexCore::ids() const {
    // Filled without the GIL and copied into a numpy array afterwards, because creating that array
    // needs it.
    std::vector<int64_t> table;
    {
        pyb::gil_scoped_release release;
        table = idsOfRows(*index_);
    }
    pyb::array_t<int64_t> out(static_cast<ssize_t>(table.size()));
    std::copy(table.begin(), table.end(), out.mutable_data());
    return out;
}

pyb::array_t<int64_t> IndexCore::rowsOf(const pyb::array& ids) const {
    const std::span<const int64_t> asked = idSpan(ids, -1, "");
    pyb::array_t<int64_t> out(static_cast<ssize_t>(asked.size()));
    int64_t* rows = out.mutable_data();
    // Declared after out, so the GIL is held again before out could be destroyed. The loop uses
    // raw pointers alone; answer i belongs to asked id i, and a repeated id is simply looked up
    // again.
    pyb::gil_scoped_release release;
    for (size_t i = 0; i < asked.size(); ++i) rows[i] = rowOfId(*index_, asked[i]);
    return out;
}

long long IndexCore::memoryBytes() const {
    // Each term is widened before the addition, so the sum is made in long long.
    return static_cast<long long>(index_->usedMemory()) +
           static_cast<long long>(index_->rowIds().memoryBytes());
}

std::unique_ptr<IndexCore> IndexCore::load(const std::string& path, const pyb::object& data,
                                           bool mapped) {
    // Read before anything else, because the stored element type decides which dataset is
    // acceptable and which loadIndex is called.
    IndexFileInfo info;
    {
        pyb::gil_scoped_release release;
        info = readIndexInfo(path);
    }
    // The library and this module each have an ElementType, so the value is translated by hand;
    // whatever is not UInt8 counts as Float32.
    const ElementType stored =
        info.elementType == vorin::ElementType::UInt8 ? ElementType::UInt8 : ElementType::Float32;
    std::unique_ptr<IndexCore> core;
    if (data.is_none()) {
        core.reset(new IndexCore());
        core->type_ = stored;
    } else {
        const pyb::array rows = pyb::array::ensure(data);
        if (!rows) throw ArgumentError("The dataset must be a numpy array");
        const MatrixView view = matrixView(rows, "dataset");
        // Without this test a byte dataset for a float index would leave floats_ null, and
        // loadIndex would be called as if no dataset had been given.
        if (view.type != stored)
            throw ArgumentError(std::string("The index file ") + path + " holds an index over " +
                                dtypeName(stored) + " rows, the dataset is " +
                                dtypeName(view.type));
        core.reset(new IndexCore(rows, view));
    }
    const DataLoading loading = mapped ? DataLoading::Map : DataLoading::Read;
    {
        pyb::gil_scoped_release release;
        if (stored == ElementType::Float32) {
            LoadedIndex<float> loaded = loadIndex<float>(path, core->floats_.get(), loading);
            core->index_ = std::move(loaded.index);
            // The file's rows are kept just when the caller passed none. data() looks at these
            // members first, so setting them beside a caller's array would change what it returns.
            if (!core->floats_) core->fileFloats_ = loaded.data;
        } else {
            LoadedIndex<uint8_t> loaded = loadIndex<uint8_t>(path, core->bytes_.get(), loading);
            core->index_ = std::move(loaded.index);
            if (!core->bytes_) core->fileBytes_ = loaded.data;
        }
    }
    core->algorithm_ = info.kind;
    core->params_ = info.params;
    core->params_["algorithm"] = info.kind;
    // A file keeps the metric only when it is not l2, the metric of every older file.
    if (!core->params_.contains("metric")) core->params_["metric"] = std::string("l2");
    return core;
}

uint64_t IndexCore::fingerprint() const {
    pyb::gil_scoped_release release;
    // indexedData gives a variant of pointers to the rows, and the generic lambda is compiled once
    // for each type it can hold.
    return std::visit([](const auto* rows) { return datasetFingerprint(*rows); },
                      index_->indexedData());
}

void IndexCore::save(const std::string& path, bool withData) const {
    pyb::gil_scoped_release release;
    saveIndex(*index_, path, withData);
}

namespace {

// A numpy view of rows the index owns; a copy when they do not lie in one block.
template <class T>
pyb::array rowsArray(const Dataset<T>& rows, const pyb::object& owner) {
    const size_t n = static_cast<size_t>(rows.rows()), cols = static_cast<size_t>(rows.cols());
    // The rows form one block when row i starts i * cols values after row 0: with 128 columns, row
    // 3 must start at value 384. A single row passes without a comparison, and the loop stops at
    // the first gap.
    bool block = true;
    for (size_t i = 1; i < n && block; ++i)
        block = rows.vecs[i].data() == rows.vecs[0].data() + i * cols;
    // With no rows there is no vecs[0] to point at, so the empty case takes the copying path and
    // yields shape (0, cols).
    if (!block || n == 0) {
        pyb::array_t<T> copy({n, cols});
        for (size_t i = 0; i < n; ++i)
            std::copy(rows.vecs[i].begin(), rows.vecs[i].end(), copy.mutable_data(i));
        return copy;
    }
    // Naming owner as the base makes the array hold a reference to the Python index, so the rows
    // outlive every view of them; without a base pybind11 would copy the data. The strides are in
    // bytes: 512 and 4 for 128 float columns.
    pyb::array_t<T> view({n, cols}, {cols * sizeof(T), sizeof(T)}, rows.vecs[0].data(), owner);
    // The index searches these rows as they are.
    pyb::detail::array_proxy(view.ptr())->flags &= ~pyb::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

}  // namespace

// self must be the Python object that holds this core, as it becomes the owner of any view made
// here.
pyb::array IndexCore::data(const pyb::object& self) const {
    if (fileFloats_) return rowsArray(*fileFloats_, self);
    if (fileBytes_) return rowsArray(*fileBytes_, self);
    if (!floats_ && !bytes_) {
        // An index started empty searches no rows of the caller's: its points are its own.
        const std::vector<ssize_t> shape{0, static_cast<ssize_t>(dim())};
        // Shape (0, dim) still tells the caller the element type and the number of columns.
        if (type_ == ElementType::UInt8) return pyb::array_t<uint8_t>(shape);
        return pyb::array_t<float>(shape);
    }
    // The array the core was made with, not a copy of it.
    return array_;
}

pyb::str IndexCore::algorithm() const { return libraryText(algorithm_); }

pyb::dict IndexCore::params() const {
    pyb::dict d;
    // Keys may come from a file as well, so they get the same treatment as text values.
    for (const auto& [key, value] : params_.items()) d[libraryText(key)] = toPython(value);
    return d;
}

// Just autotune fills candidates_; after build, empty or load the list is empty.
pyb::list IndexCore::candidates() const {
    pyb::list out;
    for (const TunedCandidate& c : candidates_) {
        pyb::dict d;
        d["kind"] = c.kind;
        pyb::dict settings;
        for (const auto& [key, value] : c.settings.items()) settings[pyb::str(key)] = toPython(value);
        d["settings"] = settings;
        d["label"] = c.label;
        d["k"] = c.k;
        d["checks"] = c.checks;
        d["recall"] = c.precision;
        d["reached"] = c.reached;
        d["rows"] = c.rows;
        d["queries_per_second"] = c.queriesPerSecond();
        d["build_seconds"] = c.buildTime;
        d["memory_bytes"] = c.memoryBytes;
        // The prediction is a time for all c.queries together, turned into a rate here: 1000
        // queries in 0.5 seconds give 2000 per second.
        d["predicted_queries_per_second"] = static_cast<float>(c.queries) / c.predictedSearchTime;
        d["predicted_build_seconds"] = c.predictedBuildTime;
        d["predicted_memory_bytes"] = c.predictedMemoryBytes;
        d["cost"] = c.cost.cost;
        d["note"] = c.note;
        d["chosen"] = c.chosen;
        out.append(d);
    }
    return out;
}

pyb::array_t<float> clusterCenters(const pyb::array& data, int n, const Params& settings,
                                   std::optional<long long> seed) {
    const MatrixView view = matrixView(data, "dataset");
    asArgumentError([&] { requireAtLeast(n, 1, "number of clusters"); });
    Params params = settings;
    // Replaces any algorithm in the settings, since the centres are taken from a k-means index.
    params["algorithm"] = "kmeans";
    std::vector<float> centres;
    size_t count = 0;
    {
        pyb::gil_scoped_release release;
        requireFiniteValues(view, "dataset");
        RandomScope random(scopeSeed(seed));
        // Works for either element type. The index lives just for this call, and found holds bare
        // pointers, so the centres are copied into the vector before the index is destroyed.
        auto compute = [&](auto& dataset) {
            std::unique_ptr<NNIndex> index = createChecked(dataset, params);
            index->buildIndex();
            const std::vector<float*> found = index->getClusterCenters(n);
            // The library may return a different number than asked for: if n is 100 and 91 are
            // found, the result has 91 rows, and any beyond n are dropped.
            count = std::min(found.size(), static_cast<size_t>(n));
            centres.resize(count * static_cast<size_t>(view.cols));
            for (size_t i = 0; i < count; ++i)
                std::copy_n(found[i], view.cols, centres.data() + i * view.cols);
        };
        // The temporary dataset lasts until the full call to compute ends, so it outlives the
        // index built over it.
        if (view.type == ElementType::Float32)
            compute(*datasetView<float>(view));
        else
            compute(*datasetView<uint8_t>(view));
    }
    pyb::array_t<float> result({count, static_cast<size_t>(view.cols)});
    // The centres lie row after row without gaps, as in the new array, so one copy does. With none
    // found, data() may be null, which memcpy must not be given.
    if (!centres.empty())
        std::memcpy(result.mutable_data(), centres.data(), centres.size() * sizeof(float));
    return result;
}

}  // namespace vorin::python
