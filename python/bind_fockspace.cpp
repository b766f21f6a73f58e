// python/bind_fockspace.cpp: the Fock-space classes FSMask, FSArray and FSMap, and the module attribute npos.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <complex>

#include "fockspace/counting.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_map.h"
#include "fockspace/fs_mask.h"
#include "python/bindings.h"
#include "python/iterator_binding.h"
#include "python/pybind_internals.h"

namespace {

using Complex = std::complex<double>;
// Taken with noconvert(): exactly complex128 and C order, so that writes reach the caller's array.
using ComplexBuffer = py::array_t<Complex, py::array::c_style>;
// May be a converted copy of what the caller passed.
using ComplexInput = py::array_t<Complex, py::array::c_style | py::array::forcecast>;

/// A copy of fs that owns its code: states of more than 8 photons read from an array borrow its buffer, and
/// Python may keep them longer than the array.
FockState ownedState(const FockState& fs) { return fs; }

Complex* writeableData(ComplexBuffer& a, const char* what) {
    if (!a.writeable()) throw py::type_error(fmt::format("{}: the array must be writeable", what));
    return a.mutable_data();
}

uint64_t firstDimension(const py::array& a, const char* what, const char* name) {
    if (a.ndim() < 1) throw py::value_error(fmt::format("{}: {} must have at least one dimension", what, name));
    // A further dimension of length 0 leaves no value behind the first dimension's rows.
    if (a.size() < a.shape(0))
        throw py::value_error(
            fmt::format("{}: {} holds {} values, fewer than its first dimension {}", what, name, a.size(), a.shape(0)));
    return static_cast<uint64_t>(a.shape(0));
}

/// An iteration over an FSArray in natural order. It holds the array's Python object, which keeps the array
/// (and so the iterators into it) alive, and yields states that own their code.
struct FsArrayIterator {
    py::object array;
    FsArray::const_iterator it;
    FsArray::const_iterator end;
    bool started = false;
};

py::object nextState(FsArrayIterator& self) {
    if (self.started && self.it != self.end) ++self.it;
    self.started = true;
    if (self.it == self.end) return {};
    return py::cast(ownedState(*self.it));
}

FsArrayIterator iterateArray(py::handle self) {
    const auto& a = self.cast<const FsArray&>();
    return FsArrayIterator{py::reinterpret_borrow<py::object>(self), a.begin(), a.end()};
}

constexpr const char* fsMaskDoc = R"doc(Simple conditions telling whether a state is masked

:param m: number of modes the mask applies to
:param n: number of expected photons
:param conditions: list of conditions, one character per mode: a digit is the expected photon count of the mode,
    a space or a star accepts any count. "10*" expects 1 photon in the first mode, 0 in the second and any number
    in the third. Several conditions act as an "or".
:param unbounded_modes: modes whose photon count may exceed the count of the condition
)doc";

constexpr const char* matchDoc = R"doc(Check whether a state matches the mask

:param fs: the state to check
:param allow_missing: when True, the photon count of the condition is the maximum allowed (the state may still
    lack photons); the check is strict otherwise
:return: whether any condition matches

>>> mask = FSMask(3, 2, ["101"])
>>> mask.match(FockState([1, 0, 1]))
True
>>> mask.match(FockState([1, 0, 0]), False)
False
>>> mask.match(FockState([1, 0, 0]))
True
)doc";

constexpr const char* fsArrayDoc =
    R"doc(Iterate over the Fock space of the given size, yielding every element once in natural order

Some results are returned in this order. When masked, only the matching elements are iterated over, which saves
time and memory.

>>> for fs in FSArray(3, 3, FSMask(3, 3, ["1**"])):
...     print(fs)
|1,2,0>
|1,1,1>
|1,0,2>

:param m: number of optical modes
:param n: number of photons
:param mask: optional mask hiding part of the space
)doc";

constexpr const char* normCoefsDoc =
    R"doc(Multiply a vector of complex values, in place, by the square roots of the products of the factorials
of the photon counts of the states

For the states |3,0>, |2,1>, |0,3> the coefficients are sqrt(6), sqrt(2), sqrt(6).
)doc";

}  // namespace

void registerFsClasses(py::module_& m) {
    m.attr("npos") = py::int_(npos);

    py::classh<FsMask>(m, "FSMask", fsMaskDoc)
        .def(py::init<int, int, std::vector<std::string>>(), py::arg("m"), py::arg("n"), py::arg("conditions"))
        .def(py::init<int, int, std::vector<std::string>, const std::vector<int>&>(), py::arg("m"), py::arg("n"),
             py::arg("conditions"), py::arg("unbounded_modes"))
        .def("match", &FsMask::match, py::arg("fs"), py::arg("allow_missing") = true, matchDoc);

    py::class_<FsArrayIterator> iterator(py::handle(), "iterator", py::module_local());
    iterator_binding::defineNext<&nextState>(iterator);

    py::classh<FsArray> array(m, "FSArray", fsArrayDoc);
    array
        .def(py::init<int, int, const std::optional<FsMask>&>(), py::arg("m"), py::arg("n"),
             py::arg("mask") = py::none())
        .def(
            "__getitem__", [](const FsArray& a, uint64_t idx) { return ownedState(a[idx]); }, py::arg("idx"))
        .def("find", &FsArray::find, py::arg("fs"), "Index of a state in natural order (npos when absent)")
        .def("count", &FsArray::count, "Number of elements in the array")
        .def("generate", &FsArray::generate, "Create a contiguous buffer containing all states of the space")
        .def("size", &FsArray::size, "Size in bytes that the array uses after generating all states")
        .def_property_readonly("m", &FsArray::m)
        .def_property_readonly("n", &FsArray::n)
        .def(
            "norm_coefs",
            [](const FsArray& a, ComplexBuffer values) {
                Complex* data = writeableData(values, "norm_coefs");
                a.norm_coefs(data, static_cast<uint64_t>(values.size()));
            },
            py::arg().noconvert(), normCoefsDoc);
    iterator_binding::defineIter<&iterateArray>(array);

    py::classh<FsMap>(m, "FSMap")
        // The map reads both arrays whenever it generates: they live as long as it does.
        .def(py::init<const FsArray&, const FsArray&, bool>(), py::arg("fsa_current"), py::arg("fsa_parent"),
             py::arg("generate") = false, pybind_internals::KeepAlive<1, 2>(), pybind_internals::KeepAlive<1, 3>())
        .def("get", &FsMap::get, py::arg("idx"), py::arg("mk"))
        .def("count", &FsMap::count)
        .def("size", &FsMap::size)
        .def_property_readonly("m", &FsMap::m)
        .def_property_readonly("n", &FsMap::n)
        .def(
            "compute_slos_layer",
            [](const FsMap& map, const ComplexInput& U, int modes, unsigned col, ComplexBuffer out,
               const ComplexInput& in) {
                constexpr const char* what = "compute_slos_layer";
                // A U that is not two-dimensional has no rows, which the map reports.
                const int64_t rows = U.ndim() == 2 ? U.shape(0) : 0;
                const int64_t cols = U.ndim() == 2 ? U.shape(1) : 0;
                const Backend::MatrixView<const Complex> u{U.data(), rows, cols, cols};
                const uint64_t out_len = firstDimension(out, what, "out");
                const uint64_t in_len = firstDimension(in, what, "in");
                Complex* out_data = writeableData(out, what);
                map.compute_slos_layer(u, modes, col, {out_data, out_len}, {in.data(), in_len});
            },
            py::arg(), py::arg(), py::arg(), py::arg().noconvert(), py::arg());
}
