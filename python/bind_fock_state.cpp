// Python classes FockState and ModeIterator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/iterator_binding.h"
#include "python/large_results.h"
#include "python/pybind_internals.h"
#include "python/state_binding.h"
#include "python/superposition_operators.h"
#include "runtime/interrupt.h"
#include "states/fock_state.h"
#include "states/ket_reader.h"
#include "states/state_printer.h"

using namespace state_binding;

namespace {

// This text is assigned to __doc__ after all members are defined, not passed to the class
// constructor. In its example n is the sum of the mode counts: 1 + 2 + 3 = 6.
constexpr const char* kClassDoc =
    "\n"
    "A ``FockState`` is an immutable container representing the positions of n indistinguishable photons in m "
    "modes.\n"
    "\n"
    ">>> from corvalith import FockState\n"
    ">>> state = FockState([1, 2, 3])  # 1 photon in the first mode, 2 in the second mode, and 3 in the last mode\n"
    ">>> print(f\"{state} containing {state.n} photons)\n"
    "|1,2,3> containing 6 photons\n";

}  // namespace

// ModeIterator is registered before FockState. Binary operations whose operand is a NoisyFockState
// or an AnnotatedFockState go to the free functions product, merged and withSlice, while
// FockState-only overloads call members directly. pybind11 tries the overloads of one name in the
// order they are defined, so the order of the def calls decides which overload a given Python
// argument reaches.
void registerFockState(py::module_& m) {
    using NFS = NoisyFockState;
    using AFS = AnnotatedFockState;
    // ModeIterator has no Python constructor. Its __next__ is built by
    // iterator_binding::defineNext around nextModeCount.
    py::class_<mode_iterator> iterator(m, "ModeIterator");
    iterator_binding::defineNext<&nextModeCount>(iterator);

    // The class object is created first so that members can be added to cls in several separate
    // runs, with helper calls in between.
    py::classh<FockState> cls(m, "FockState");
    // The int constructor is defined before the copy, list, parsed and string constructors. The
    // Python int is cast to uint32 and becomes the mode count of a state with 0 photons.
    cls.def(py::init<>(), "empty fockstate")
        .def(py::init([](int modes) { return FockState(static_cast<std::uint32_t>(modes)); }),
             "vacuum state constructor, 0 photons")
        .def(py::init([](const FockState& fs) { return FockState(fs); }), py::arg("fs"),
             "constructor from existing fockstate (FockState class)")
        .def(py::init([](const ModeCountList& code) { return FockState(code.counts); }), py::arg("code"),
             "constructor from existing fockstate vector (vector of modes)")
        .def(py::init([](const ParsedBasicState& parsed) { return FockState(parsed); }), py::arg("parsed_bs"),
             "constructor from parsed basic state")
        // none(false): None would reach the reader as a null text; refused, the call matches no constructor.
        .def(py::init([](const KetText& text) { return FockState(ParsedBasicState(text.text)); }),
             py::arg("str").none(false), "constructor from string representation")
        .def("__len__", &FockState::m)
        .def_property_readonly("m", &FockState::m, kModesDoc)
        .def_property_readonly("n", &FockState::n, kPhotonsDoc)
        .def("__str__", &FockState::str)
        .def("__repr__", &FockState::str)
        .def("__hash__", &FockState::hash)
        .def("__copy__", [](const FockState& s) { return FockState(s); })
        .def("__deepcopy__", [](const FockState& s, py::dict) { return FockState(s); })
        .def(
            "__eq__", [](const FockState& a, const FockState& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const FockState& a, const FockState& b) { return a != b; }, py::is_operator())
        .def(
            "__mul__", [](const FockState& a, const FockState& b) { return a * b; }, py::is_operator())
        .def(
            "__mul__", [](const FockState& a, const NFS& b) { return product(a, b); }, py::is_operator())
        .def(
            "__mul__", [](const FockState& a, const AFS& b) { return product(a, b); }, py::is_operator());
    // The scalar products come after the three state __mul__ overloads above, so pybind11 tries
    // those first.
    superposition::defScalarProducts(cls);
    cls.def(
        "__imul__",
        [](pybind_internals::SelfObject<FockState> a, const FockState& b) {
            // The product is written with *= into the FockState held by a, and a itself is
            // returned as the result of the operator.
            a.value() *= b;
            return a;
        },
        py::is_operator());
    // The sum operators come from the superposition helpers and are added after __imul__.
    superposition::defSums(cls);
    cls.def("__pow__", &FockState::pow)
        .def("merge", &FockState::merge, kMergeDoc)
        .def("merge", [](const FockState& s, const NFS& other) { return merged(s, other); })
        .def("merge", [](const FockState& s, const AFS& other) { return merged(s, other); })
        .def("__getitem__", &FockState::operator[], py::arg("mk"))
        .def("__getitem__", &sliceOf<FockState>)
        .def("set_slice",
             [](const FockState& s, const py::slice& slice, const NFS& other) {
                 // setSliceBounds turns the Python slice into start and stop positions against
                 // this state's m() modes. s is const, so a new state is returned and s keeps its
                 // contents.
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const FockState& s, const py::slice& slice, const AFS& other) {
                 // This is the same bounds computation as for the noisy case. Only the type of
                 // other differs, which selects another withSlice overload.
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const FockState& s, const py::slice& slice, const FockState& other) {
                 // When both states are plain FockStates, the member set_slice takes the converted
                 // bounds.
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return s.set_slice(other, b.start, b.stop);
             })
        .def(
            "set_slice",
            [](const FockState& s, const FockState& other, int start, int end) {
                // Explicit start and end positions are passed through unchanged. kSetSliceDoc is
                // attached to this overload only.
                return s.set_slice(other, start, end);
            },
            kSetSliceDoc)
        .def("set_slice",
             [](const FockState& s, const NFS& other, int start, int end) { return withSlice(s, other, start, end); })
        .def("set_slice",
             [](const FockState& s, const AFS& other, int start, int end) { return withSlice(s, other, start, end); })
        .def("slice", &FockState::slice)
        .def("remove_modes", &FockState::remove_modes, py::arg("modes"), kRemoveModesDoc)
        .def("photon2mode", &FockState::photon2mode, py::arg("n"), kPhoton2ModeDoc)
        .def("mode2photon", &FockState::mode2photon, py::arg("mode"), kMode2PhotonDoc)
        .def("prodnfact", &FockState::prodnfact, kProdnfactDoc)
        .def(
            "clear_annotations", [](const FockState& s) { return FockState(s); }, kClearAnnotationsDoc)
        .def(
            "get_mode_annotations", [](const FockState&, int) {}, py::arg("m"), kGetModeAnnotationsDoc)
        .def(
            "get_photon_annotation", [](const FockState&, int) {}, py::arg("n"), kGetPhotonAnnotationDoc)
        .def_property_readonly(
            "has_annotations", [](const FockState& s) { return state_kinds::hasAnnotations(s); }, kHasAnnotationsDoc)
        .def_property_readonly(
            "has_polarization", [](const FockState&) { return false; }, kHasPolarizationDoc)
        .def(
            "inject_annotation", [](const FockState& s, std::uint8_t tag) { return state_kinds::withTag(s, tag); },
            py::arg("tag"),
            "\n:param tag: The noise tag to inject in this state\n:return: A NoisyFockState where photons are at the "
            "same position than in `self`, all with the specified noise tag.\n")
        .def(
            "inject_annotation",
            [](const FockState& s, const Annotation& annot) { return state_kinds::withAnnotation(s, annot); },
            py::arg("annot"), kInjectAnnotationDoc)
        .def(
            "partition",
            [](const FockState& s, const std::vector<int>& vector) {
                // groups is declared outside the guarded block, so the interrupt guard is released
                // before the groups are turned into Python objects.
                std::vector<std::vector<FockState>> groups;
                {
                    ArmedInterrupt armed;  // a large split takes long: Ctrl-C stops it
                    groups = s.partition(vector);
                }
                // The nested vector is moved into samplesList, which builds the Python list of
                // lists after the guard has ended.
                return large_results::samplesList(std::move(groups));
            },
            py::arg("vector"))
        .def("threshold_detection", py::overload_cast<>(&FockState::threshold_detection, py::const_))
        .def("threshold_detection", py::overload_cast<int>(&FockState::threshold_detection, py::const_),
             py::arg("threshold"), kThresholdDoc);
    // The class object was created without a docstring, so the docstring is set here, once every
    // def has been made.
    cls.attr("__doc__") = kClassDoc;
    // __iter__ is produced by iterator_binding::defineIter from iterate<FockState>.
    iterator_binding::defineIter<&iterate<FockState>>(cls);
    // Both helpers receive cls only after every method above has been defined on it.
    pybind_internals::installStateSlots<FockState>(cls);
    pybind_internals::DirectObjects<FockState>::bind(cls);
}
