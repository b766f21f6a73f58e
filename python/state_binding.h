#pragma once
// Helpers shared by the bindings of the three state classes: slice normalisation, the per-mode iterator, the
// conversions of count lists and ket texts, and the core's rule for combining kinds.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "states/annotated_fock_state.h"
#include "states/code_operations.h"
#include "states/fock_state_errors.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"
#include "states/state_kinds.h"

namespace py = pybind11;

namespace state_binding {

// Docstrings of the members the three state classes share.
inline constexpr const char* kMergeDoc =
    "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"
    ":return: A new state for which the photons the addition of the photons in ``self`` and in ``other``.\n"
    " the type of the state is automatically inferred from ``self`` and ``other`` so that it can contain all the "
    "information.\n"
    " Rules:\n\n"
    "  * A ``FockState`` photons are converted to {0} to give a ``NoisyFockState``.\n"
    "  * A ``NoisyFockState`` photons are converted to {_:`noise_tag`} for an ``AnnotatedFockState``.\n";

inline constexpr const char* kSetSliceDoc =
    "\nCreates a new state from ``self`` with a section replaced by an ``other`` state.\n"
    "\n"
    ":param other: The state to replace part of ``self`` with. Must have :math:`end - start` modes\n"
    ":param start: The first mode to replace.\n"
    ":param end: The last mode to replace (excluded).\n"
    ":return: A new state, promoted to the smallest possible type given ``self`` and ``other``,\n"
    " where the section between start and end is ``other``, and the remaining comes from ``self``.\n";

inline constexpr const char* kRemoveModesDoc =
    "\n:param modes: The list of modes to remove.\n"
    ":return: A new state with only the modes that are not in ``modes``\n";

inline constexpr const char* kModesDoc = ":return: The number of modes";
inline constexpr const char* kPhotonsDoc = ":return: The number of photons";
inline constexpr const char* kHasAnnotationsDoc =
    ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.";
inline constexpr const char* kHasPolarizationDoc =
    ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), ``False`` otherwise.";
inline constexpr const char* kClearAnnotationsDoc =
    ":return: The underlying ``FockState`` containing only the photon positions";
inline constexpr const char* kInjectAnnotationDoc =
    "\n:param annot: The annotation to inject\n:return: A new state where photons are at the same position and are "
    "all annotated with ``annot``\n";
inline constexpr const char* kGetModeAnnotationsDoc =
    "\n:param m: The mode to get the annotations from.\n:return: A list of all annotations on this mode, with "
    "repetition if more than one photon share the same annotation.\n";
inline constexpr const char* kGetPhotonAnnotationDoc =
    "\n:param n: The photon to take the annotation from, where photons are sorted mode by mode.\n:return: The "
    "Annotation of the given photon.\n";
inline constexpr const char* kPhoton2ModeDoc =
    "\n:param n: The photon index.\n:return: The mode of the nth photon, where photons are sorted by ascending mode "
    "number.\n";
inline constexpr const char* kMode2PhotonDoc =
    "\n:param mode: The mode of the photon.\n:return: The index of the first photon in the given mode (when photons "
    "are ordered mode by mode), or -1 if the mode is empty.\n";
inline constexpr const char* kProdnfactDoc =
    ":return: The product of factorials of the photon count in each mode (``self[0]! * self[1]! * ... * "
    "self[m-1]!``)";
inline constexpr const char* kThresholdDoc =
    "\n:param threshold: Maximum number of photons per mode.\n:return: a new ``FockState`` where the photon count of "
    "mode m is min(threshold, self[m])\n";

struct SliceBounds {
    int start;
    int stop;
    int step;
};

/// Python's own slice normalisation against m; errors of the unpacking (a zero step, bad bounds) pass through.
inline SliceBounds normalise(const py::slice& slice, int m) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    PySlice_AdjustIndices(m, &start, &stop, step);
    // Normalised bounds lie in [-1, m]; a step beyond the int range selects what INT_MAX selects.
    const Py_ssize_t clamped = step > INT_MAX ? INT_MAX : (step < INT_MIN ? INT_MIN : step);
    return {static_cast<int>(start), static_cast<int>(stop), static_cast<int>(clamped)};
}

/// `s[slice]` for any state kind: the state of the selected modes.
/// The states' step rule comes first, so that a zero step gets its message rather than Python's.
template <typename State>
State sliceOf(const State& s, const py::slice& slice) {
    PyObject* given = reinterpret_cast<PySliceObject*>(slice.ptr())->step;
    if (given != Py_None) {
        const Py_ssize_t step = PyNumber_AsSsize_t(given, nullptr);  // clamped: only the sign matters here
        if (step == -1 && PyErr_Occurred()) throw py::error_already_set();
        code_ops::checkSliceStep(step);
    }
    const SliceBounds b = normalise(slice, s.m());
    return s.slice(b.start, b.stop, b.step);
}

/// The bounds of set_slice given as a Python slice; only a step of 1 is supported.
inline SliceBounds setSliceBounds(const py::slice& slice, int m) {
    const SliceBounds b = normalise(slice, m);
    if (b.step != 1) state_errors::setSliceStep();
    return b;
}

inline const FockState& positionsOf(const FockState& s) { return s; }
inline const FockState& positionsOf(const NoisyFockState& s) { return s.fockState(); }
inline const FockState& positionsOf(const AnnotatedFockState& s) { return s.fockState(); }

/// One iteration over the per-mode photon counts of a state (Python ModeIterator). It holds the state's Python
/// object and a photon position, never a pointer into the code, so it keeps the state alive and stays valid when
/// the state is changed in place (`*=` only appends modes).
struct mode_iterator {
    py::object state;
    const FockState& (*positions)(const py::object&);
    int photon = 0;  // next photon of the code not yet counted
    int m = 0;       // the mode count when the iterator was made
    int mode = 0;    // the mode whose count the next step returns
};

/// A new iterator over `self`, a Python object wrapping a State.
template <typename State>
mode_iterator iterate(py::handle self) {
    if (!py::isinstance<State>(self)) throw py::type_error("state expected");
    const int modes = self.cast<const State&>().m();
    auto positions = [](const py::object& o) -> const FockState& { return positionsOf(o.cast<const State&>()); };
    return mode_iterator{py::reinterpret_borrow<py::object>(self), positions, 0, modes, 0};
}

/// The next mode's photon count; the end (an empty object) after the last mode and on every later call.
inline py::object nextModeCount(mode_iterator& it) {
    if (it.mode >= it.m) return {};
    const FockState& s = it.positions(it.state);
    const std::uint8_t* code = s.code();
    const int n = s.n();
    std::int64_t count = 0;
    while (it.photon < n && code[it.photon] == it.mode) {
        ++it.photon;
        ++count;
    }
    ++it.mode;
    return py::int_(count);
}

// The combinations across kinds (products, merges, set_slice) follow the core's widening rule.
using state_kinds::merged;
using state_kinds::product;
using state_kinds::widen;
using state_kinds::withSlice;

/// Per-mode photon counts, given as a sequence of ints. The state classes iterate over their per-mode counts
/// and so look like such sequences, but a state is never read as a count list: FockState(noisy) matches no
/// constructor. Nor is a bytes-like object (bytearray, memoryview), whose items are ints too: its bytes are text.
struct ModeCountList {
    std::vector<int> counts;
};

/// The ket text of the FockState constructor: a str or bytes. A bytearray or memoryview, which its count list
/// does not take either, is refused too, so that FockState(bytearray(b"|1>")) matches no constructor.
struct KetText {
    std::string_view text;
};

}  // namespace state_binding

namespace pybind11::detail {

template <>
struct type_caster<state_binding::KetText> {
    PYBIND11_TYPE_CASTER(state_binding::KetText, make_caster<std::string_view>::name);

    bool load(handle src, bool convert) {
        if (PyByteArray_Check(src.ptr()) || PyMemoryView_Check(src.ptr())) return false;
        if (!text.load(src, convert)) return false;
        value.text = cast_op<std::string_view>(text);
        return true;
    }

private:
    make_caster<std::string_view> text;
};

template <>
struct type_caster<state_binding::ModeCountList> {
    PYBIND11_TYPE_CASTER(state_binding::ModeCountList, make_caster<std::vector<int>>::name);

    bool load(handle src, bool convert) {
        if (isinstance<FockState>(src) || isinstance<NoisyFockState>(src) || isinstance<AnnotatedFockState>(src) ||
            PyByteArray_Check(src.ptr()) || PyMemoryView_Check(src.ptr())) {
            return false;
        }
        make_caster<std::vector<int>> counts;
        if (!counts.load(src, convert)) return false;
        value.counts = cast_op<std::vector<int>&&>(std::move(counts));
        return true;
    }
};

}  // namespace pybind11::detail
