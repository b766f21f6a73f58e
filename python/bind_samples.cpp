// Python classes BSCount (a dict of state counts) and BSSamples (a list of sampled states).
#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/iterator_binding.h"
#include "python/large_results.h"
#include "python/pybind_internals.h"

namespace {

/// Iteration over a BSSamples by position: it holds the list object and an index and yields copies, so that
/// changing the list while iterating (appending, clearing) never leaves it reading freed storage.
struct SamplesIterator {
    py::object samples;
    std::size_t index = 0;
};

py::object nextSample(SamplesIterator& it) {
    const auto& v = it.samples.cast<const BSSamples&>();
    if (it.index >= v.size()) return {};
    return pybind_internals::DirectObjects<FockState>::make(v[it.index++]);
}

SamplesIterator iterateSamples(py::handle self) { return {py::reinterpret_borrow<py::object>(self), 0}; }

/// The list an in-place operator changes and returns.
using Self = pybind_internals::SelfObject<BSSamples>;

std::string typeName(const py::handle& o) { return py::type::of(o).attr("__name__").cast<std::string>(); }

/// `item` as a sample.
FockState sampleOf(const py::handle& item) {
    if (!py::isinstance<FockState>(item)) bs_errors::itemNotFockState(typeName(item));
    return item.cast<FockState>();
}

/// Appends every sample of `other`, which may be `v` itself: indexing after the reserve never reads storage that
/// a reallocation freed.
void appendSamples(BSSamples& v, const BSSamples& other) {
    const std::size_t count = other.size();
    v.reserve(v.size() + count);
    for (std::size_t i = 0; i < count; ++i) v.push_back(other[i]);
}

/// Appends the samples of a Python iterable; on an item that is not a sample, none of them is kept.
void appendItems(BSSamples& v, const py::iterable& items) {
    const std::size_t before = v.size();
    try {
        for (const auto& item : items) v.push_back(sampleOf(item));
    } catch (...) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(before), v.end());
        throw;
    }
}

/// The count of `fs` given from Python (an int or an object with __index__) as BSCount's unsigned 64-bit count.
std::uint64_t countOf(const py::handle& value, const FockState& fs) {
    if (!PyIndex_Check(value.ptr())) bs_errors::countNotInteger(fs, typeName(value));
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.ptr());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        bs_errors::countOutOfRange(fs, py::str(index).cast<std::string>());
    }
    return count;
}

// Iteration over a BSCount runs over a snapshot of copies taken when it starts. A reference into the map would
// dangle once its entry is deleted or the map rehashes, which reading an absent state does.
enum class CountPart { keys, values, items };

py::iterator snapshot(const BSCount& counts, CountPart part) {
    using States = pybind_internals::DirectObjects<FockState>;
    constexpr std::uint64_t kCountBytes = kListSlotBytes + kNumberObjectBytes;
    const std::uint64_t bytes = part == CountPart::keys     ? large_results::directItemBytes<FockState>()
                                : part == CountPart::values ? kCountBytes
                                                            : large_results::directItemBytes<FockState>() +
                                                                  large_results::kPairBytes + kCountBytes;
    auto entry = counts.begin();
    const auto out = large_results::listOf<py::object>(counts.size(), bytes, [&](std::size_t) -> py::object {
        const auto& [state, count] = *entry++;
        switch (part) {
            case CountPart::keys: return States::make(state);
            case CountPart::values: return large_results::number(count);
            case CountPart::items: return large_results::pair(States::make(state), large_results::number(count));
        }
        return {};
    });
    return py::iter(out);
}

/// keys(), values() and items() of a BSCount: live views (length and membership follow the map) that hold the
/// map object and iterate over snapshots.
const BSCount& countsOf(const py::object& counts) { return counts.cast<const BSCount&>(); }

template <CountPart Part>
struct CountView {
    py::object counts;
};

template <CountPart Part>
void registerView(const char* name) {
    py::class_<CountView<Part>> view(py::handle(), name, py::module_local());
    view.def("__len__", [](const CountView<Part>& v) { return countsOf(v.counts).size(); })
        .def("__iter__", [](const CountView<Part>& v) { return snapshot(countsOf(v.counts), Part); });
    if constexpr (Part == CountPart::keys) {
        view.def("__contains__", [](const CountView<Part>& v, const py::handle& key) {
            if (!py::isinstance<FockState>(key)) return false;
            const auto& counts = countsOf(v.counts);
            return counts.find(key.cast<const FockState&>()) != counts.end();
        });
    }
}

constexpr const char* kBSCountDoc =
    "Measured sample count structure: for given states, a positive number of occurrences.\n"
    "\n"
    "Can be initialised from another ``BSCount``, or from a dictionary whose keys are ``FockState`` objects and whose "
    "values are positive integers.\n"
    "\n"
    "Counts are unsigned 64-bit integers: adding to a count wraps modulo 2^64.";

constexpr const char* kBSSamplesDoc =
    "Ordered container of measured samples, suited to saving the sample stream of a data acquisition.\n"
    "\n"
    "Acts like a list of ``FockState``.";

}  // namespace

void registerBSCount(py::module_& m) {
    auto cls = py::bind_map<BSCount>(m, "BSCount");
    cls.def(py::init([](const BSCount& other) { return BSCount(other); }), py::arg("bscount"))
        .def("__copy__", [](const BSCount& c) { return BSCount(c); })
        .def("__deepcopy__", [](const BSCount& c, py::dict) { return BSCount(c); })
        .def(py::init([](const py::dict& items) {
                 BSCount counts;
                 for (const auto& [key, value] : items) {
                     if (!py::isinstance<FockState>(key)) bs_errors::keyNotFockState(typeName(key));
                     const auto& fs = key.cast<const FockState&>();
                     counts[fs] = countOf(value, fs);
                 }
                 return counts;
             }),
             py::arg("bscount"))
        .def("add", &addCount, py::arg("fs"), py::arg("value"),
             "Increments the count of a given state; zeroes are discarded.\n\n:param fs: The Fock state\n"
             ":param value: The count to add")
        .def("total", &totalCount, "Computes the total number of samples: the sum of the occurrences of all states.")
        .def("__str__", [](const BSCount& c) { return fmt::format("{}", c); })
        .def("__setitem__", [](BSCount& c, const FockState& fs, std::uint64_t value) { c[fs] = value; })
        .def(
            "__eq__", [](const BSCount& a, const BSCount& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const BSCount& a, const BSCount& b) { return a != b; }, py::is_operator());
    cls.attr("__doc__") = kBSCountDoc;
    // Reading an absent state counts it as seen zero times instead of raising KeyError.
    py::delattr(cls, "__getitem__");
    cls.def("__getitem__", [](BSCount& c, const FockState& fs) { return c[fs]; });
    // Iteration hands out copies taken when it starts (see snapshot).
    registerView<CountPart::keys>("KeysView");
    registerView<CountPart::values>("ValuesView");
    registerView<CountPart::items>("ItemsView");
    for (const char* name : {"__iter__", "keys", "values", "items"}) py::delattr(cls, name);
    cls.def("__iter__", [](const BSCount& c) { return snapshot(c, CountPart::keys); })
        .def("keys", [](py::object self) { return CountView<CountPart::keys>{std::move(self)}; })
        .def("values", [](py::object self) { return CountView<CountPart::values>{std::move(self)}; })
        .def("items", [](py::object self) { return CountView<CountPart::items>{std::move(self)}; });
}

void registerBSSamples(py::module_& m) {
    py::class_<SamplesIterator> iterator(py::handle(), "BSSamplesIterator", py::module_local());
    iterator_binding::defineNext<&nextSample>(iterator);

    auto cls = py::bind_vector<BSSamples>(m, "BSSamples");
    cls.def("__copy__", [](const BSSamples& v) { return BSSamples(v); })
        .def("__deepcopy__", [](const BSSamples& v, py::dict) { return BSSamples(v); })
        .def("__iadd__",
             [](Self v, const BSSamples& other) {
                 appendSamples(v.value(), other);
                 return v;
             })
        .def("__iadd__",
             [](Self v, const py::list& items) {
                 // The items before a refused one stay appended.
                 for (const auto& item : items) v.value().push_back(sampleOf(item));
                 return v;
             })
        .def("__str__", [](const BSSamples& v) { return fmt::format("{:10}", v); });
    cls.attr("__doc__") = kBSSamplesDoc;

    // Items are handed out as copies: a reference into the vector would dangle after the list grows or shrinks.
    py::delattr(cls, "__getitem__");
    cls.def("__getitem__",
            [](const BSSamples& v, std::ptrdiff_t i) {
                const auto size = static_cast<std::ptrdiff_t>(v.size());
                if (i < 0) i += size;
                if (i < 0 || i >= size) throw py::index_error();
                return pybind_internals::DirectObjects<FockState>::make(v[static_cast<std::size_t>(i)]);
            })
        .def("__getitem__", [](const BSSamples& v, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &length)) throw py::error_already_set();
            BSSamples out;
            out.reserve(length);
            for (std::size_t i = 0; i < length; ++i, start += step) out.push_back(v[start]);
            return out;
        });
    py::delattr(cls, "__iter__");
    iterator_binding::defineIter<&iterateSamples>(cls);

    // Self-extension and items that are not samples: see appendSamples and appendItems.
    py::delattr(cls, "extend");
    cls.def("extend", &appendSamples, py::arg("L"), "Extend the list by appending all the items in the given list")
        .def("extend", &appendItems, py::arg("L"), "Extend the list by appending all the items in the given list");
    py::delattr(cls, "__init__");
    cls.def(py::init<>())
        .def(py::init<const BSSamples&>(), "Copy constructor")
        .def(py::init([](const py::iterable& items) {
            BSSamples v;
            appendItems(v, items);
            return v;
        }));
    BSSamplesObjects::bind(cls);
}
