// Python class NoisyFockState.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/iterator_binding.h"
#include "python/pybind_internals.h"
#include "python/state_binding.h"
#include "python/superposition_operators.h"
#include "states/ket_reader.h"
#include "states/noisy_fock_state.h"

using namespace state_binding;

namespace {

// This text is assigned to __doc__ once every method is defined, not passed to py::classh. In its
// example the tags go to photons in mode order. FockState [1,0,2] has one photon in mode 0 and two
// in mode 2, so tags [0,0,1] give mode 0 the tag 0 and mode 2 the tags 0 and 1, printed as
// |{0},0,{0}{1}>.
constexpr const char* kClassDoc =
    "\n"
    "A ``NoisyFockState`` is a collection of one or several batches of indistinguishable photons where the photons "
    "from different batches are distinguishable.\n"
    "We represent the batches using an integer `tag` (between 0 and 255).\n"
    "Like for ``AnnotatedFockState``, we represent the photons using braces, but we only put the noise tag inside "
    "the bracket.\n"
    "\n"
    "NoisyFockState are constructed with a FockState and a list of noise tags of size n where each tag corresponds "
    "to the tag of one photon,\n"
    "starting from mode 0.\n"
    "\n"
    ">>> from corvalith import FockState, NoisyFockState\n"
    ">>> fs = FockState([1, 0, 2])\n"
    ">>> nfs = NoisyFockState(fs, [0, 0, 1])\n"
    ">>> print(nfs)\n"
    "|{0},0,{0}{1}>\n";

// Worked example: FockState [1,2] with tags [0,0,1] puts tag 0 on the photon in mode 0 and on the
// first photon in mode 1, and tag 1 on the second photon in mode 1. Grouping the photons by tag
// gives |1,1> for tag 0 and |0,1> for tag 1.
constexpr const char* kSeparateDoc =
    "\n"
    "Separate a noisy state into a list of perfect Fock states.\n"
    "All intra-state photons are all indistinguishables, whereas inter-state ones are all distinguishable.\n"
    "\n"
    ">>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n"
    ">>> print(state.separate_state())\n"
    "[ |1, 1>, |0, 1> ]\n"
    "\n"
    ":return: A list of Fock states where each represents a collection of indistinguishable photons from the "
    "original state\n";

// The grouping is the same as in separate_state, but the split_state binding returns a Python dict
// keyed by the noise tag instead of a list.
constexpr const char* kSplitDoc =
    "\n"
    ">>> state = NoisyFockState(FockState([1, 2]), [0, 0, 1])\n"
    ">>> print(state.split_state())\n"
    "{0: |1, 1>, 1: |0, 1>}\n"
    "\n"
    ":return: A dict of states where each state represents a collection of indistinguishable photons from the "
    "original state,\n"
    "         associated with the noise tag they were defined with.\n";

}  // namespace

// pybind11 tries the overloads of a name in the order they are defined. So the order of the def
// calls below decides which constructor, set_slice, __mul__, __imul__ or merge overload a call
// reaches when several could accept its arguments.
void registerNoisyFockState(py::module_& m) {
    using NFS = NoisyFockState;
    using AFS = AnnotatedFockState;
    using Self = pybind_internals::SelfObject<NFS>;  // the state an in-place operator changes and returns
    // classh gives the class pybind11's smart-holder; the same kind of holder is used for
    // PostSelect and the optimizer classes.
    py::classh<NFS> cls(m, "NoisyFockState");
    // A NoisyFockState argument is matched by the copy constructor before the FockState one is
    // tried. The noise list converts to std::vector<std::uint8_t>, so a tag outside 0..255 fails
    // that conversion and the overload does not match.
    cls.def(py::init<>(), "Empty noisy fockstate")
        .def(py::init([](const NFS& nfs) { return NFS(nfs); }), py::arg("nfs"),
             "Constructor from existing noisy fockstate")
        .def(py::init([](const FockState& fs) { return NFS(fs); }), py::arg("fs"),
             "Constructor from existing fockstate, setting all photons to a {0} noise tag")
        .def(
            py::init([](const FockState& fs, const std::vector<std::uint8_t>& noise) { return NFS(fs, noise, false); }),
            py::arg("fs"), py::arg("noise"),
            "Constructor from existing fockstate and a noise tag list describing the tag for each photon (in order)")
        .def(py::init([](const ParsedBasicState& parsed_bs) { return NFS(parsed_bs); }), py::arg("parsed_bs"),
             "Constructor from parsed basic state")
        // none(false): None would reach the reader as a null text; refusing it makes the call not match.
        .def(py::init([](std::string_view str) { return NFS(ParsedBasicState(str)); }), py::arg("str").none(false),
             "Constructor from string representation")
        .def("__len__", &NFS::m)
        .def_property_readonly("m", &NFS::m, kModesDoc)
        .def_property_readonly("n", &NFS::n, kPhotonsDoc)
        .def("__getitem__", &NFS::operator[], py::arg("mk"))
        .def("__getitem__", &sliceOf<NFS>)
        .def("set_slice",
             [](const NFS& s, const py::slice& slice, const FockState& other) {
                 // setSliceBounds resolves the Python slice against the mode count m(), giving the
                 // same start and stop pair that the int overloads below take directly.
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 // Fock and annotated right-hand states go through the shared withSlice helper,
                 // while a noisy one goes to the member set_slice. s is taken const in every
                 // overload, so the result is returned and s is left as it was.
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const NFS& s, const py::slice& slice, const AFS& other) {
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return withSlice(s, other, b.start, b.stop);
             })
        .def("set_slice",
             [](const NFS& s, const py::slice& slice, const NFS& other) {
                 const SliceBounds b = setSliceBounds(slice, s.m());
                 return s.set_slice(other, b.start, b.stop);
             })
        .def("set_slice",
             [](const NFS& s, const FockState& other, int start, int end) { return withSlice(s, other, start, end); })
        .def(
            "set_slice",
            [](const NFS& s, const NFS& other, int start, int end) { return s.set_slice(other, start, end); },
            kSetSliceDoc)
        .def("set_slice",
             [](const NFS& s, const AFS& other, int start, int end) { return withSlice(s, other, start, end); })
        .def("slice", &NFS::slice)
        .def("remove_modes", &NFS::remove_modes, py::arg("modes"), kRemoveModesDoc)
        .def("__str__", &NFS::str, py::arg("show_annotations") = true)
        .def("__repr__", &NFS::str, py::arg("show_annotations") = true)
        .def("__hash__", &NFS::hash)
        .def("__copy__", [](const NFS& s) { return NFS(s); })
        .def("__deepcopy__", [](const NFS& s, py::dict) { return NFS(s); })
        .def(
            "__mul__", [](const NFS& a, const FockState& b) { return product(a, b); }, py::is_operator())
        .def(
            "__mul__", [](const NFS& a, const NFS& b) { return a * b; }, py::is_operator())
        .def(
            "__mul__", [](const NFS& a, const AFS& b) { return product(a, b); }, py::is_operator());
    // Whatever overloads defScalarProducts adds are registered after the three state products
    // above, so pybind11 tries those state products first.
    superposition::defScalarProducts(cls);
    // Self is the state the operator changes in place and returns, so a Python `a *= b` keeps the
    // same object instead of binding a new one. Only Fock and noisy right-hand sides are accepted
    // by these two overloads.
    cls.def(
           "__imul__",
           [](Self a, const FockState& b) {
               // The FockState is widened to a NoisyFockState first, so both overloads end in the
               // same NFS *= operator.
               a.value() *= widen<NFS>(b);
               return a;
           },
           py::is_operator())
        .def(
            "__imul__",
            [](Self a, const NFS& b) {
                a.value() *= b;
                return a;
            },
            py::is_operator());
    // defSums registers its overloads after the products and in-place products, so they come later
    // in each name's overload order.
    superposition::defSums(cls);
    cls.def("__pow__", &NFS::pow)
        .def(
            "__eq__", [](const NFS& a, const NFS& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const NFS& a, const NFS& b) { return a != b; }, py::is_operator())
        .def(
            "clear_annotations", [](const NFS& s) { return s.fockState(); }, kClearAnnotationsDoc)
        .def("get_mode_annotations", &NFS::modeTags, py::arg("m"),
             "\n:param m: The mode to get the annotations from.\n:return: A list of all noise tags on this mode, "
             "with repetition if more than 1 photon share the same tag.\n")
        .def("get_photon_annotation", &NFS::photonTag, py::arg("n"),
             "\n:param n: The photon to take the noise from, where photons are sorted mode by mode.\n:return: The "
             "noise tag of the given photon.\n")
        .def_property_readonly(
            "has_annotations", [](const NFS& s) { return state_kinds::hasAnnotations(s); }, kHasAnnotationsDoc)
        .def("inject_annotation",
             [](const NFS&, const py::args&, const py::kwargs&) -> void { state_errors::annotationInNoisyState(); })
        .def_property_readonly(
            "has_polarization", [](const NFS&) { return false; }, kHasPolarizationDoc)
        .def("separate_state", &NFS::separate_state, kSeparateDoc)
        .def(
            "split_state",
            [](const NFS& s) {
                // Built as a py::dict so that each key is a Python int made from the tag.
                py::dict result;
                // std::move lets py::cast move each separated state into its Python object instead
                // of copying it; the container returned by split_state is a temporary that lives
                // until the loop ends.
                for (auto& [tag, state] : s.split_state()) result[py::int_(tag)] = py::cast(std::move(state));
                return result;
            },
            kSplitDoc)
        .def(
            "photon2mode", [](const NFS& s, int n) { return s.fockState().photon2mode(n); }, py::arg("n"),
            kPhoton2ModeDoc)
        .def(
            "mode2photon", [](const NFS& s, int mode) { return s.fockState().mode2photon(mode); }, py::arg("mode"),
            kMode2PhotonDoc)
        .def(
            "prodnfact", [](const NFS& s) { return s.fockState().prodnfact(); }, kProdnfactDoc)
        .def("merge", &NFS::merge, kMergeDoc)
        .def("merge", [](const NFS& s, const FockState& other) { return merged(s, other); })
        .def("merge", [](const NFS& s, const AFS& other) { return merged(s, other); })
        .def("threshold_detection", [](const NFS& s) { return s.fockState().threshold_detection(); })
        .def(
            "threshold_detection",
            [](const NFS& s, int threshold) { return s.fockState().threshold_detection(threshold); },
            py::arg("threshold"), kThresholdDoc);
    // This is set after every def, so the text is what Python shows as the class docstring.
    cls.attr("__doc__") = kClassDoc;
    iterator_binding::defineIter<&iterate<NFS>>(cls);
    // The state slots and direct objects are installed last, once every Python-level method exists
    // on cls.
    pybind_internals::installStateSlots<NFS>(cls);
    pybind_internals::DirectObjects<NFS>::bind(cls);
}
