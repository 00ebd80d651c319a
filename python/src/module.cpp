// The compiled part of the vorin package. The Python layer (vorin/__init__.py) gives the public
// names, converts arrays and maps settings; everything here checks its arguments again, so that
// calling it directly cannot crash the interpreter either.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <optional>
#include <string>

#include "Errors.h"
#include "IndexCore.h"
#include "KindTable.h"
#include "MatrixFiles.h"
#include "Progress.h"
#include "PythonLog.h"
#include "vorin.hpp"
#include "vorin/algo/RowIds.h"

namespace pyb = pybind11;
using namespace pybind11::literals;
using vorin::Params;
using vorin::python::ArgumentError;
using vorin::python::ElementType;
using vorin::python::IndexCore;

namespace {

// Settings travel as the library's dictionary: Python int, float and str map onto its int,
// float and text values.
Params toParams(const pyb::dict& settings) {
    // A setting is checked completely before it is stored, and the first bad one throws, so a
    // caller gets either the whole dictionary converted or none of it.
    Params params;
    for (const auto& [k, v] : settings) {
        // A key that is not text goes in under its printed form, so the Python key 3 becomes "3".
        const std::string key = pyb::str(k);
        // This test has to come first: Python's bool is a subclass of int, so True would pass the
        // integer test below and be stored as 1.
        if (pyb::isinstance<pyb::bool_>(v))
            throw ArgumentError("The setting " + key + " must be a number or a text, got a bool");
        if (pyb::isinstance<pyb::int_>(v)) {
            // Read at 64 bits so that the range can be tested before narrowing: 2147483648 arrives
            // intact and is refused with its value in the message, where a direct conversion to
            // int could not report it. An integer too large even for 64 bits makes the cast itself
            // throw.
            const long long value = v.cast<long long>();
            if (value < INT_MIN || value > INT_MAX)
                throw ArgumentError("The setting " + key + " = " + std::to_string(value) +
                                    " is outside the int range");
            params[key] = static_cast<int>(value);
        } else if (pyb::isinstance<pyb::float_>(v)) {
            // A float stays a double even when it is whole: 8.0 is not turned into the int 8.
            params[key] = v.cast<double>();
        } else if (pyb::isinstance<pyb::str>(v)) {
            params[key] = v.cast<std::string>();
        } else {
            // Everything else ends here, named by its Python type: None is reported as NoneType.
            // NumPy integer scalars are refused too, since they do not derive from Python's int,
            // while numpy.float64 derives from float and is accepted above.
            throw ArgumentError("The setting " + key + " must be a number or a text, got " +
                                std::string(pyb::str(pyb::type::of(v).attr("__name__"))));
        }
    }
    return params;
}

// The match is exact and case-sensitive, so "Float32" and "float64" both throw.
ElementType elementType(const std::string& dtype) {
    if (dtype == "float32") return ElementType::Float32;
    if (dtype == "uint8") return ElementType::UInt8;
    throw ArgumentError("The dtype must be float32 or uint8, got " + dtype);
}

}  // namespace

PYBIND11_MODULE(_vorin, m) {
    m.doc() = "The compiled core of vorin; use the vorin package instead.";
    m.attr("__version__") = VORIN_VERSION;
    vorin::ensureSetUp();
    // Errors come before progress, because Cancelled is registered as a subclass of Error and
    // needs its base to exist.
    vorin::python::registerErrors(m);
    vorin::python::registerProgress(m);
    vorin::python::registerKindTable(m);
    // Importing the module is thus enough to send the library's messages to Python's logging.
    vorin::python::routeLogToPython();

    // No constructor is bound, so Python obtains an Index through the static functions. Most
    // members bind straight to IndexCore; a lambda stands where an argument must first be
    // converted, or where, as for data, the method needs the Python object itself besides the C++
    // one.
    pyb::class_<IndexCore>(m, "Index", "A built index over a float32 or uint8 matrix.")
        .def_static(
            "build",
            [](const pyb::array& data, const std::string& algorithm, const pyb::dict& settings,
               std::optional<long long> seed) {
                // The settings are converted before build is entered, so a bad one fails before
                // any building starts. A seed of None arrives as an empty optional, which keeps
                // "no seed" distinct from seed 0.
                return IndexCore::build(data, algorithm, toParams(settings), seed);
            },
            "data"_a, "algorithm"_a, "settings"_a, "seed"_a = pyb::none())
        .def_static(
            "empty",
            [](int dim, const std::string& algorithm, const std::string& dtype,
               const pyb::dict& settings) {
                return IndexCore::empty(dim, algorithm, elementType(dtype), toParams(settings));
            },
            "dim"_a, "algorithm"_a, "dtype"_a, "settings"_a)
        .def_static("autotune", &IndexCore::autotune, "data"_a, "target_precision"_a, "k"_a,
                    "queries"_a, "time_budget"_a, "build_weight"_a, "memory_weight"_a,
                    "sample_fraction"_a, "kinds"_a, "seed"_a = pyb::none(), "metric"_a = "l2")
        .def("search", &IndexCore::search, "queries"_a, "k"_a, "checks"_a, "threads"_a,
             "mask"_a = pyb::none(), "allowed"_a = pyb::none())
        .def("radius_search", &IndexCore::radiusSearch, "queries"_a, "radius"_a, "cap"_a,
             "checks"_a, "threads"_a, "mask"_a = pyb::none(), "allowed"_a = pyb::none())
        .def("remove", &IndexCore::remove, "ids"_a)
        .def("compact", &IndexCore::compact)
        .def_property_readonly("live_count", &IndexCore::liveCount)
        .def("add_points", &IndexCore::addPoints, "points"_a, "ids"_a = pyb::none())
        .def("set_ids", &IndexCore::setIds, "ids"_a)
        .def_property_readonly("ids", &IndexCore::ids)
        .def("rows_of", &IndexCore::rowsOf, "ids"_a)
        .def_property_readonly("size", &IndexCore::size)
        .def_property_readonly("dim", &IndexCore::dim)
        .def_property_readonly("dtype", &IndexCore::dtype)
        .def_property_readonly("algorithm", &IndexCore::algorithm)
        .def_property_readonly("memory_bytes", &IndexCore::memoryBytes)
        .def_property_readonly("fingerprint", &IndexCore::fingerprint)
        .def_property_readonly("params", &IndexCore::params)
        .def_property_readonly("candidates", &IndexCore::candidates)
        .def_property_readonly("choice_message", &IndexCore::choiceMessage)
        .def_property_readonly(
            "data",
            [](const pyb::object& self) { return self.cast<const IndexCore&>().data(self); })
        .def_static("load", &IndexCore::load, "path"_a, "data"_a = pyb::none(),
                    "mapped"_a = false)
        .def("save", &IndexCore::save, "path"_a, "with_data"_a);

    // Naming c_style alone drops pybind11's default forcecast: an int32 array is widened, but a
    // float array is refused instead of being truncated. It also guarantees contiguous elements,
    // which the span below relies on; a strided view such as ids[::2] is copied first.
    m.def(
        "check_new_ids",
        [](const pyb::array_t<int64_t, pyb::array::c_style>& ids) {
            try {
                // The check runs against a newly constructed RowIds, so it needs no index and
                // changes none.
                vorin::RowIds().checkNew(
                    std::span<const int64_t>(ids.data(), static_cast<size_t>(ids.size())));
            } catch (const vorin::IdError& e) {
                throw ArgumentError(e.message());
            }
        },
        "ids"_a);
    // Settings pass through the same conversion as for build, with the same refusals.
    m.def(
        "cluster_centers",
        [](const pyb::array& data, int n, const pyb::dict& settings,
           std::optional<long long> seed) {
            return vorin::python::clusterCenters(data, n, toParams(settings), seed);
        },
        "data"_a, "n"_a, "settings"_a, "seed"_a = pyb::none());
    m.def(
        "read_matrix",
        [](const std::string& path, const std::string& dtype) {
            // The dtype is resolved first, so an unknown one throws before readMatrix is called.
            return vorin::python::readMatrix(path, elementType(dtype));
        },
        "path"_a, "dtype"_a);
    m.def("write_matrix", &vorin::python::writeMatrix, "path"_a, "matrix"_a, "format"_a);
}
