// Python class SVDistribution: probabilities over state vectors, a mixed state.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "distributions/sv_distribution.h"
#include "python/bindings.h"
#include "python/large_results.h"
#include "python/entry_iterator.h"
#include "python/iterator_binding.h"
#include "python/mapping_arg.h"
#include "python/pybind_internals.h"

namespace {

using Distribution = StateVectorDistribution;

using entry_iterator::Part;

// One iteration over the distribution, yielding the part P of each entry. The iterator keeps
// `self` alive and records the revision it started from. A step taken after the set of keys
// changed raises RuntimeError with the message given here, instead of reading stale positions.
template <Part P>
entry_iterator::Iterator<Distribution, P> iterate(py::handle self) {
    // The cast gives the C++ value living inside `self`. The pointer the iterator stores stays
    // valid because the iterator also holds `self`.
    return entry_iterator::start<Distribution, P>(self, self.cast<const Distribution&>(),
                                                  "SVDistribution changed during iteration");
}

// Looking up an absent state is not an error. It reads as probability 0.0, so `d[sv]` on an
// unknown vector returns 0 instead of raising KeyError.
double probabilityOf(const Distribution& d, const StateVector& v) {
    const double* p = d.find(v);
    return p == nullptr ? 0.0 : *p;
}

/// `count` keys drawn by probability, each a new StateVector object holding a copy of its key.
py::typing::List<StateVector> sample(const Distribution& d, std::uint64_t count, bool non_null) {
    // The draws come back as raw positions into `entries()`, which are read back below with
    // `raw()`. `count` and `non_null` go to the core unchanged.
    const std::vector<std::size_t> positions = d.samplePositions(count, non_null);
    const auto& entries = d.entries();
    // listOf first checks that memory headroom can hold `positions.size()` objects at
    // `directItemBytes` each. It throws ResultTooLarge before making any object, then builds each
    // object straight into its list slot.
    return large_results::listOf<StateVector>(
        positions.size(), large_results::directItemBytes<StateVector>(), [&](std::size_t i) {
            // Each draw becomes its own object holding a copy of the key's vector. A position
            // drawn twice gives two separate objects, so changing one sample never touches the
            // distribution or another sample.
            return pybind_internals::DirectObjects<StateVector>::make(entries.raw(positions[i]).vector);
        });
}

// The key is turned into a StateVector before erasing, so deleting by Fock state and deleting by
// state vector reach the same entry.
template <typename Key>
void erase(Distribution& d, const Key& key) {
    // An erase count of zero means the key was absent. This raises KeyError with the formatted
    // key, as `del` on a dict does.
    if (d.erase(StateVector(key)) == 0) throw py::key_error(fmt::format("{}", key));
}

constexpr const char* kClassDoc =
    "A distribution of state vectors (pure states), one way of representing a mixed state.\n"
    "\n"
    "It can be built from a single Fock state (``fs``) or a single state vector (``sv``), which get a probability "
    "of 1, from an existing dictionary or distribution whose keys are perfect Fock states (``bsd``), or from an "
    "existing dictionary or distribution whose keys are state vectors (``svd``). Every parameter is optional.";

}  // namespace

void registerSVDistribution(py::module_& m) {
    // The iterator classes of all three parts must exist before any `items()`, `keys()`,
    // `values()` or `iter()` result is cast to Python.
    entry_iterator::registerClasses<Distribution, Part::items, Part::keys, Part::values>();

    py::classh<Distribution> cls(m, "SVDistribution");
    // pybind11 tries overloads in the order they are registered. A MappingOf argument refuses a
    // mapping whose keys do not all load as its key type, so a dict of Fock states is taken by the
    // BasicState overload and a dict of state vectors falls through to the next one.
    cls.def(py::init<>(), "An empty distribution.")
        .def(py::init([](const BasicState& fs) { return Distribution(fs); }), py::arg("fs"),
             "From an existing Fock state.")
        .def(py::init([](const StateVector& sv) { return Distribution(sv); }), py::arg("sv"),
             "From an existing state vector.")
        .def(py::init([](const MappingOf<BasicState>& bsd) { return Distribution(bsd.items); }), py::arg("bsd"),
             "From a dict of states.")
        .def(py::init([](MappingOf<StateVector> svd) { return Distribution(std::move(svd.items)); }), py::arg("svd"),
             "From a dict of state vectors.")
        .def(py::init([](const FockSpaceDistribution& bsd) { return Distribution(bsd); }), py::arg("bsd"),
             "From an existing FSDistribution.")
        .def(py::init([](const Distribution& svd) { return Distribution(svd); }), py::arg("svd"),
             "From an existing SVDistribution.")
        .def("__copy__", [](const Distribution& d) { return Distribution(d); })
        .def("__deepcopy__", [](const Distribution& d, const py::dict&) { return Distribution(d); })
        .def(
            "__getitem__",
            [](const Distribution& d, const BasicState& fs) { return probabilityOf(d, StateVector(fs)); },
            py::arg("fs"))
        .def("__getitem__", &probabilityOf, py::arg("sv"))
        .def(
            "get",
            [](const Distribution& d, const StateVector& sv, std::optional<double> fallback) -> std::optional<double> {
                // Unlike `__getitem__`, an absent key gives the caller's default, which is None
                // unless one is passed, and not 0.0.
                const double* p = d.find(sv);
                return p == nullptr ? fallback : std::optional<double>(*p);
            },
            py::arg("sv"), py::arg("default") = py::none())
        .def(
            "__setitem__", [](Distribution& d, const BasicState& fs, double value) { d.set(StateVector(fs), value); },
            py::arg("fs"), py::arg("value"))
        .def("__setitem__", &Distribution::set, py::arg("sv"), py::arg("value"))
        .def("__delitem__", &erase<BasicState>, py::arg("fs"))
        .def("__delitem__", &erase<StateVector>)
        .def("add", &Distribution::add, py::arg("sv"), py::arg("value"))
        .def(
            "add", [](Distribution& d, const BasicState& fs, double value) { d.add(StateVector(fs), value); },
            py::arg("fs"), py::arg("value"))
        .def("items", &iterate<Part::items>)
        .def("keys", &iterate<Part::keys>)
        .def("values", &iterate<Part::values>);
    // As for a dict, `iter()` and `for` loops yield the keys. defineIter also installs a direct
    // iter slot, which must come after the `__iter__` definitions above.
    iterator_binding::defineIter<&iterate<Part::keys>>(cls);
    // A BasicState argument is tested first and a StateVector second. The core is asked with the
    // argument as it is given.
    cls.def(
           "__contains__", [](const Distribution& d, const BasicState& sv) { return d.contains(sv); }, py::arg("sv"))
        .def(
            "__contains__", [](const Distribution& d, const StateVector& sv) { return d.contains(sv); }, py::arg("sv"))
        .def("__len__", &Distribution::size)
        .def("__repr__", [](const Distribution& d) { return fmt::format("{}", d); })
        .def("__str__", [](const Distribution& d) { return fmt::format("{}", d); })
        .def(
            "__eq__", [](const Distribution& a, const Distribution& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const Distribution& a, const Distribution& b) { return a != b; }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& d, const BasicState& s) { return d * StateVector(s); }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& d, const StateVector& v) { return d * v; }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& a, const Distribution& b) { return a * b; }, py::is_operator())
        .def(
            "__rmul__", [](const Distribution& d, const BasicState& s) { return StateVector(s) * d; },
            py::is_operator())
        .def(
            "__rmul__", [](const Distribution& d, const StateVector& v) { return v * d; }, py::is_operator())
        .def(
            "__imul__", [](Distribution& d, const BasicState& s) -> Distribution& { return d *= StateVector(s); },
            py::is_operator())
        .def(
            "__imul__", [](Distribution& d, const StateVector& v) -> Distribution& { return d *= v; },
            py::is_operator())
        .def(
            "__imul__", [](Distribution& d, const Distribution& e) -> Distribution& { return d *= e; },
            py::is_operator())
        .def("__pow__", &Distribution::power)
        .def_static("tensor_product", &Distribution::tensor_product, py::arg("svd1"), py::arg("svd2"),
                    py::arg("prob_threshold") = 0.0)
        .def_static(
            "list_tensor_product",
            [](const std::vector<Distribution>& distributions, double prob_threshold) {
                // `prob_threshold` defaults to 0.0 and is passed to the core unchanged, as it is
                // for `tensor_product`.
                return Distribution::list_tensor_product(distributions, prob_threshold);
            },
            py::arg("distributions"), py::arg("prob_threshold") = 0.0)
        .def("normalize", &Distribution::normalize)
        .def_property_readonly("m",
                               [](const Distribution& d) -> std::optional<int> {
                                   // An empty distribution has no vectors to take a mode count
                                   // from, so the property gives None rather than asking the core.
                                   if (d.empty()) return std::nullopt;
                                   return d.m();
                               })
        .def_property_readonly("n_max", &Distribution::n_max)
        .def("sample", &sample, py::arg("count"), py::arg("non_null") = true);
    // The class docstring is set once, after every member has been defined.
    cls.attr("__doc__") = kClassDoc;
}
