// Python classes FockState and ModeIterator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "states/fock_state.h"
#include "states/ket_reader.h"
#include "states/state_printer.h"

namespace {

/// One iteration over the per-mode photon counts of a state. It holds the state's Python object and a photon
/// position, never a pointer into the code, so it stays valid when the state is changed in place (`*=` only
/// appends modes) and keeps the state alive.
struct mode_iterator {
    py::object state;
    int photon = 0;  // next photon of the code not yet counted
    int m = 0;       // the mode count when the iterator was made
    int mode = 0;    // the mode whose count the next step returns
};

std::int64_t nextModeCount(mode_iterator& it) {
    if (it.mode >= it.m) throw py::stop_iteration();
    const auto& s = it.state.cast<const FockState&>();
    const std::uint8_t* code = s.code();
    const int n = s.n();
    std::int64_t count = 0;
    while (it.photon < n && code[it.photon] == it.mode) {
        ++it.photon;
        ++count;
    }
    ++it.mode;
    return count;
}

struct SliceBounds {
    int start;
    int stop;
    int step;
};

// Python's own slice normalisation against m; errors of the unpacking (a zero step, bad bounds) pass through.
SliceBounds normalise(const py::slice& slice, int m) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    PySlice_AdjustIndices(m, &start, &stop, step);
    // Normalised bounds lie in [-1, m]; a step beyond the int range selects what INT_MAX selects.
    const Py_ssize_t clamped = step > INT_MAX ? INT_MAX : (step < INT_MIN ? INT_MIN : step);
    return {static_cast<int>(start), static_cast<int>(stop), static_cast<int>(clamped)};
}

constexpr const char* kClassDoc =
    "\n"
    "A ``FockState`` is an immutable container representing the positions of n indistinguishable photons in m "
    "modes.\n"
    "\n"
    ">>> from corvalith import FockState\n"
    ">>> state = FockState([1, 2, 3])  # 1 photon in the first mode, 2 in the second mode, and 3 in the last mode\n"
    ">>> print(f\"{state} containing {state.n} photons)\n"
    "|1,2,3> containing 6 photons\n";

constexpr const char* kMergeDoc =
    "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"
    ":return: A new state for which the photons the addition of the photons in ``self`` and in ``other``.\n"
    " the type of the state is automatically inferred from ``self`` and ``other`` so that it can contain all the "
    "information.\n"
    " Rules:\n\n"
    "  * A ``FockState`` photons are converted to {0} to give a ``NoisyFockState``.\n"
    "  * A ``NoisyFockState`` photons are converted to {_:`noise_tag`} for an ``AnnotatedFockState``.\n";

constexpr const char* kSetSliceDoc =
    "\nCreates a new state from ``self`` with a section replaced by an ``other`` state.\n"
    "\n"
    ":param other: The state to replace part of ``self`` with. Must have :math:`end - start` modes\n"
    ":param start: The first mode to replace.\n"
    ":param end: The last mode to replace (excluded).\n"
    ":return: A new state, promoted to the smallest possible type given ``self`` and ``other``,\n"
    " where the section between start and end is ``other``, and the remaining comes from ``self``.\n";

constexpr const char* kRemoveModesDoc =
    "\n:param modes: The list of modes to remove.\n"
    ":return: A new state with only the modes that are not in ``modes``\n";

// Direct type slots for hash() and ==/!= on FockState objects. States are dict and set keys everywhere, and
// the generic method dispatch costs more than the operation itself. The slots give exactly what the bound
// __hash__, __eq__ and __ne__ give, and hand every other case (other operand types, other comparisons,
// subclasses, an object whose __init__ never ran) to the slots Python derived from those methods.
PyTypeObject* fockStateType = nullptr;
hashfunc boundHash = nullptr;
richcmpfunc boundCompare = nullptr;

const FockState* exactState(PyObject* o) {
    if (Py_TYPE(o) != fockStateType) return nullptr;
    const py::detail::value_and_holder vh(reinterpret_cast<py::detail::instance*>(o), nullptr, 0, 0);
    return vh.holder_constructed() ? vh.value_ptr<FockState>() : nullptr;
}

Py_hash_t stateHash(PyObject* self) {
    const FockState* s = exactState(self);
    if (s == nullptr) return boundHash(self);
    // What hash() makes of the unsigned value __hash__ returns: the value itself while it fits Py_hash_t,
    // else the hash of that int, its residue modulo 2^61 - 1.
    const std::uint64_t v = s->hash();
    if (v <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return static_cast<Py_hash_t>(v);
    return static_cast<Py_hash_t>(v % ((std::uint64_t{1} << 61) - 1));
}

PyObject* stateCompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_EQ || op == Py_NE) {
        const FockState* a = exactState(self);
        const FockState* b = exactState(other);
        if (a != nullptr && b != nullptr) return PyBool_FromLong((*a == *b) == (op == Py_EQ));
    }
    return boundCompare(self, other, op);
}

void installFastSlots(const py::handle& cls) {
    fockStateType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    boundHash = fockStateType->tp_hash;
    boundCompare = fockStateType->tp_richcompare;
    fockStateType->tp_hash = stateHash;
    fockStateType->tp_richcompare = stateCompare;
    PyType_Modified(fockStateType);
}

}  // namespace

void registerFockState(py::module_& m) {
    py::classh<mode_iterator>(m, "ModeIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &nextModeCount);

    py::classh<FockState> cls(m, "FockState");
    cls.def(py::init<>(), "empty fockstate")
        .def(py::init([](int modes) { return FockState(static_cast<std::uint32_t>(modes)); }),
             "vacuum state constructor, 0 photons")
        .def(py::init([](const FockState& fs) { return FockState(fs); }), py::arg("fs"),
             "constructor from existing fockstate (FockState class)")
        .def(py::init([](const std::vector<int>& code) { return FockState(code); }), py::arg("code"),
             "constructor from existing fockstate vector (vector of modes)")
        .def(py::init([](const ParsedBasicState& parsed) { return FockState(parsed); }), py::arg("parsed_bs"),
             "constructor from parsed basic state")
        // none(false): None would reach the reader as a null text; refused, the call matches no constructor.
        .def(py::init([](const char* text) { return FockState(ParsedBasicState(text)); }),
             py::arg("str").none(false), "constructor from string representation")
        .def("__len__", &FockState::m)
        .def_property_readonly("m", &FockState::m, ":return: The number of modes")
        .def_property_readonly("n", &FockState::n, ":return: The number of photons")
        .def("__str__", &FockState::str)
        .def("__repr__", &FockState::str)
        .def("__iter__",
             [](py::object self) {
                 if (!py::isinstance<FockState>(self)) throw py::type_error("FockState expected");
                 const int modes = self.cast<const FockState&>().m();
                 return mode_iterator{std::move(self), 0, modes, 0};
             })
        .def("__hash__", &FockState::hash)
        .def("__copy__", [](const FockState& s) { return FockState(s); })
        .def("__deepcopy__", [](const FockState& s, py::dict) { return FockState(s); })
        .def("__eq__", [](const FockState& a, const FockState& b) { return a == b; }, py::is_operator())
        .def("__ne__", [](const FockState& a, const FockState& b) { return a != b; }, py::is_operator())
        .def("__mul__", [](const FockState& a, const FockState& b) { return a * b; }, py::is_operator())
        // The products with NoisyFockState and AnnotatedFockState and the scalar products follow here.
        .def(
            "__imul__", [](FockState& a, const FockState& b) -> FockState& { return a *= b; }, py::is_operator())
        // The sums, differences and negation (StateVector results) follow here.
        .def("__pow__", &FockState::pow)
        .def("merge", &FockState::merge, kMergeDoc)
        // merge with NoisyFockState and AnnotatedFockState follow here.
        .def("__getitem__", &FockState::operator[], py::arg("mk"))
        .def("__getitem__",
             [](const FockState& s, const py::slice& slice) {
                 const SliceBounds b = normalise(slice, s.m());
                 return s.slice(b.start, b.stop, b.step);
             })
        // set_slice with a slice and a NoisyFockState or an AnnotatedFockState come first here.
        .def("set_slice",
             [](const FockState& s, const py::slice& slice, const FockState& other) {
                 const SliceBounds b = normalise(slice, s.m());
                 if (b.step != 1) throw std::runtime_error("set_slice does not support step!=1");
                 return s.set_slice(other, b.start, b.stop);
             })
        .def(
            "set_slice",
            [](const FockState& s, const FockState& other, int start, int end) {
                return s.set_slice(other, start, end);
            },
            kSetSliceDoc)
        // set_slice with a NoisyFockState or an AnnotatedFockState and int bounds follow here.
        .def("slice", &FockState::slice)
        .def("remove_modes", &FockState::remove_modes, py::arg("modes"), kRemoveModesDoc)
        .def("photon2mode", &FockState::photon2mode, py::arg("n"),
             "\n:param n: The photon index.\n:return: The mode of the nth photon, where photons are sorted by "
             "ascending mode number.\n")
        .def("mode2photon", &FockState::mode2photon, py::arg("mode"),
             "\n:param mode: The mode of the photon.\n:return: The index of the first photon in the given mode "
             "(when photons are ordered mode by mode), or -1 if the mode is empty.\n")
        .def("prodnfact", &FockState::prodnfact,
             ":return: The product of factorials of the photon count in each mode (``self[0]! * self[1]! * ... * "
             "self[m-1]!``)")
        .def(
            "clear_annotations", [](const FockState& s) { return FockState(s); },
            ":return: The underlying ``FockState`` containing only the photon positions")
        .def(
            "get_mode_annotations", [](const FockState&, int) {}, py::arg("m"),
            "\n:param m: The mode to get the annotations from.\n:return: A list of all annotations on this mode, "
            "with repetition if more than one photon share the same annotation.\n")
        .def(
            "get_photon_annotation", [](const FockState&, int) {}, py::arg("n"),
            "\n:param n: The photon to take the annotation from, where photons are sorted mode by mode.\n:return: "
            "The Annotation of the given photon.\n")
        .def_property_readonly(
            "has_annotations", [](const FockState&) { return false; },
            ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.")
        .def_property_readonly(
            "has_polarization", [](const FockState&) { return false; },
            ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), ``False`` "
            "otherwise.")
        // inject_annotation (NoisyFockState and AnnotatedFockState results) follows here.
        .def("partition",
             [](const FockState& s, const std::vector<int>& vector) {
                 auto groups = s.partition(vector);
                 py::list result(groups.size());
                 for (std::size_t i = 0; i < groups.size(); ++i) result[i] = py::cast(std::move(groups[i]));
                 return result;
             },
             py::arg("vector"))
        .def("threshold_detection", py::overload_cast<>(&FockState::threshold_detection, py::const_))
        .def("threshold_detection", py::overload_cast<int>(&FockState::threshold_detection, py::const_),
             py::arg("threshold"),
             "\n:param threshold: Maximum number of photons per mode.\n:return: a new ``FockState`` where the photon "
             "count of mode m is min(threshold, self[m])\n");
    cls.attr("__doc__") = kClassDoc;
    installFastSlots(cls);
}
