// Python class AnnotatedFockState.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/iterator_binding.h"
#include "python/pybind_internals.h"
#include "python/state_binding.h"
#include "python/superposition_operators.h"
#include "states/annotated_fock_state.h"
#include "states/ket_reader.h"

using namespace state_binding;

namespace {

// Set as the class's __doc__ at the end of registration, after all members are defined.
constexpr const char* kClassDoc =
    "\n"
    "An annotated Fock state aims at being a general descriptor of a state.\n"
    "It maps Annotations to photons in order to perform state arithmetic with any kind of photons you might want "
    "(annotated with wavelength, polarization...)\n"
    "\n"
    "However, since it is generally impossible to infer how annotations should be translated into "
    "distinguishability,\n"
    "you will need to write a translator to something that `Tarnvale` can handle before using it in a simulation.\n"
    "\n"
    ">>> from corvalith import AnnotatedFockState\n"
    ">>> state = AnnotatedFockState(\"|0, {lambda:625.2}, {lambda:625.3}>\")\n";

}  // namespace

// Registers AnnotatedFockState on the module: constructors, slicing, products, sums, annotation
// access and the photon and mode lookups. Iteration and the state slots are installed last, on the
// finished class.
void registerAnnotatedFockState(py::module_& m) {
    using NFS = NoisyFockState;
    using AFS = AnnotatedFockState;
    py::classh<AFS> cls(m, "AnnotatedFockState");
    // The argument types pick the constructor: a bare int gives the vacuum of that many modes, a
    // string is read as a ket, and a list of ints, with or without a map from mode to annotation
    // strings, gives the counts per mode.
    cls.def(py::init<>(), "Empty Fock state")
        .def(py::init([](const AFS& fs) { return AFS(fs); }), py::arg("fs"), "Constructor from an existing Fock state")
        .def(py::init([](int modes) { return AFS(static_cast<std::uint32_t>(modes)); }),
             "Vacuum state constructor, 0 photon")
        .def(py::init([](const ParsedBasicState& parsed_bs) { return AFS(parsed_bs); }), py::arg("parsed_bs"),
             "Constructor from parsed basic state")
        // none(false): None would reach the reader as a null text; refusing it makes the call not match.
        .def(py::init([](std::string_view str) { return AFS(ParsedBasicState(str)); }), py::arg("str").none(false),
             "Constructor from string representation")
        .def(py::init([](const std::vector<int>& fs_vec) { return AFS(fs_vec); }), py::arg("fs_vec"),
             "Constructor from int vector")
        .def(py::init([](const std::vector<int>& fs_vec, const std::map<int, std::list<std::string>>& mode_annotation) {
                 return AFS(fs_vec, mode_annotation);
             }),
             py::arg("fs_vec"), py::arg("mode_annotation"), "Constructor from int vector and annotation map")
        .def("__len__", &AFS::m)
        .def_property_readonly("m", &AFS::m, kModesDoc)
        .def_property_readonly("n", &AFS::n, kPhotonsDoc)
        .def("__getitem__", &AFS::operator[], py::arg("mk"))
        .def("__getitem__", &sliceOf<AFS>)
        .def("set_slice",
             [](const AFS& s, const py::slice& slice, const FockState& other) {
                 // The Python slice is resolved against this state's mode count. FockState and
                 // NoisyFockState operands go through withSlice, while an annotated operand uses
                 // the member set_slice; none of them changes s, and each returns a new state.
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const AFS& s, const py::slice& slice, const NFS& other) {
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const AFS& s, const py::slice& slice, const AFS& other) {
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return s.set_slice(other, b.start, b.stop);
             })
        .def("set_slice",
             [](const AFS& s, const FockState& other, int start, int end) { return withSlice(s, other, start, end); })
        .def("set_slice",
             [](const AFS& s, const NFS& other, int start, int end) { return withSlice(s, other, start, end); })
        .def(
            "set_slice",
            [](const AFS& s, const AFS& other, int start, int end) { return s.set_slice(other, start, end); },
            kSetSliceDoc)
        .def("slice", &AFS::slice)
        .def("remove_modes", &AFS::remove_modes, py::arg("modes"), kRemoveModesDoc)
        .def("__str__", &AFS::str, py::arg("show_annotations") = true)
        .def("__repr__", &AFS::str, py::arg("show_annotations") = true)
        .def("__hash__", &AFS::hash)
        .def("__copy__", [](const AFS& s) { return AFS(s); })
        .def("__deepcopy__", [](const AFS& s, py::dict) { return AFS(s); })
        .def(
            "__mul__", [](const AFS& a, const FockState& b) { return product(a, b); }, py::is_operator())
        .def(
            "__mul__", [](const AFS& a, const NFS& b) { return product(a, b); }, py::is_operator())
        .def(
            "__mul__", [](const AFS& a, const AFS& b) { return a * b; }, py::is_operator());
    // The scalar products from the shared superposition helpers are added after the three
    // state-by-state products of __mul__.
    superposition::defScalarProducts(cls);
    // Plain and noisy operands are widened to AnnotatedFockState first, so the one member *= does
    // the work for every operand kind.
    cls.def(
           "__imul__", [](AFS& a, const FockState& b) -> AFS& { return a *= widen<AFS>(b); }, py::is_operator())
        .def(
            "__imul__", [](AFS& a, const NFS& b) -> AFS& { return a *= widen<AFS>(b); }, py::is_operator())
        .def(
            "__imul__", [](AFS& a, const AFS& b) -> AFS& { return a *= b; }, py::is_operator());
    superposition::defSums(cls);
    // merge with another annotated state uses the member; plain and noisy states go through the
    // merged helper.
    cls.def("__pow__", &AFS::pow)
        .def("merge", &AFS::merge, kMergeDoc)
        .def("merge", [](const AFS& s, const FockState& other) { return merged(s, other); })
        .def("merge", [](const AFS& s, const NFS& other) { return merged(s, other); })
        .def(
            "__eq__", [](const AFS& a, const AFS& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const AFS& a, const AFS& b) { return a != b; }, py::is_operator())
        .def("clear_annotations", &AFS::clear_annotations, kClearAnnotationsDoc)
        .def("get_mode_annotations", &AFS::get_mode_annotations, py::arg("m"), kGetModeAnnotationsDoc)
        .def("get_photon_annotation", &AFS::get_photon_annotation, py::arg("n"), kGetPhotonAnnotationDoc)
        .def("inject_annotation", &AFS::inject_annotation, py::arg("annot"), kInjectAnnotationDoc)
        .def_property_readonly("has_annotations", &AFS::has_annotations, kHasAnnotationsDoc)
        .def_property_readonly("has_polarization", &AFS::has_polarization, kHasPolarizationDoc)
        .def(
            "photon2mode", [](const AFS& s, int n) { return s.fockState().photon2mode(n); }, py::arg("n"),
            kPhoton2ModeDoc)
        .def(
            "mode2photon", [](const AFS& s, int mode) { return s.fockState().mode2photon(mode); }, py::arg("mode"),
            kMode2PhotonDoc)
        .def("prodnfact", &AFS::prodnfact, kProdnfactDoc)
        .def("threshold_detection", py::overload_cast<>(&AFS::threshold_detection, py::const_))
        .def("threshold_detection", py::overload_cast<int>(&AFS::threshold_detection, py::const_), py::arg("threshold"),
             kThresholdDoc);
    cls.attr("__doc__") = kClassDoc;
    // Iteration goes through iterate<AnnotatedFockState>, wired up by the shared iterator helper.
    iterator_binding::defineIter<&iterate<AFS>>(cls);
    pybind_internals::installStateSlots<AFS>(cls);
}
