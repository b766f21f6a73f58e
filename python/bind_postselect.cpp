// Python class PostSelect.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>
#include <string>
#include <vector>

#include "postselect/post_select.h"
#include "python/bindings.h"
#include "python/pybind_internals.h"
#include "states/annotated_fock_state.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"

namespace {

// The included file's content supplies the string literal, and the semicolon below ends the
// declaration.
constexpr const char* kClassDoc =
#include "postselect_doc.inc"
    ;

// This docstring is attached only to the first __call__ overload, the one-argument FockState form.
constexpr const char* kCallDoc =
    "Return whether a state validates the defined post-selection logic.\n\n"
    ":param state: Basic state to post select\n"
    ":return: Returns ``True`` if the input state validates the defined post-selection logic, returns ``False`` "
    "otherwise.\n ";
constexpr const char* kApplyPermutationDoc =
    "Apply a given permutation on the conditions. Updates the current instance.\n\n"
    ":param perm_vector: Permutation vector to apply (as returned by ``PERM.perm_vector``)\n"
    ":param first_mode: First mode to apply the permutation on (default 0)\n ";
constexpr const char* kShiftModesDoc =
    "Shift all mode indexes on all conditions. Updates the current instance.\n\n"
    ":param shift: Value to shift all mode indexes with\n ";
constexpr const char* kCanComposeWithDoc =
    "Check if all conditions are compatible with a composition on given modes.\n\n"
    "Compatible means that modes list is either a subset, or doesn't intersect with any mode list of any "
    "conditions.\n\n"
    ":param modes: Mode list to check compatibility\n"
    ":return: `True` if the mode list is compatible, `False` otherwise\n ";
constexpr const char* kMergeDoc =
    "Merge other PostSelect with an AND operator. Updates the current instance.\n\n"
    ":param other: Another PostSelect instance\n ";
constexpr const char* kIsIndependentWithDoc =
    "Check if other PostSelect instance is independent with current one.\n\n"
    "Independent means that current and other instances does not share any modes within their conditions.\n\n"
    ":param other: Another PostSelect instance\n"
    ":return: ``True`` if current and other instances are independent, ``False`` otherwise\n ";

/// ps(state) on a plain FockState, answered by PostSelect's direct call slot.
bool selects(const PostSelect& ps, const FockState& state) { return ps(state); }

}  // namespace

// The __call__ overloads are tried in definition order: one-argument FockState, NoisyFockState and
// AnnotatedFockState first, then the same three with total_photon_count.
void registerPostSelect(py::module_& m) {
    // All mutating methods bound here (clear, apply_permutation, shift_modes, merge) change this
    // instance. __copy__ and __deepcopy__ both return a plain PostSelect copy, and the deepcopy
    // memo dict is ignored.
    py::classh<PostSelect> cls(m, "PostSelect");
    // A NoisyFockState is checked through its fockState(), so its noise tags play no part in the
    // answer. An AnnotatedFockState is passed to PostSelect as it is. In the two-argument forms,
    // total is passed as the second argument of PostSelect's call for each state kind.
    cls.def(py::init<>())
        .def(py::init<const std::string&>(), py::arg("expression"))
        .def(
            "__call__", [](const PostSelect& ps, const FockState& s) { return ps(s); }, py::arg("state"), kCallDoc)
        .def(
            "__call__", [](const PostSelect& ps, const NoisyFockState& s) { return ps(s.fockState()); },
            py::arg("state"))
        .def(
            "__call__", [](const PostSelect& ps, const AnnotatedFockState& s) { return ps(s); }, py::arg("state"))
        .def(
            "__call__", [](const PostSelect& ps, const FockState& s, int total) { return ps(s, total); },
            py::arg("state"), py::arg("total_photon_count"))
        .def(
            "__call__",
            [](const PostSelect& ps, const NoisyFockState& s, int total) { return ps(s.fockState(), total); },
            py::arg("state"), py::arg("total_photon_count"))
        .def(
            "__call__", [](const PostSelect& ps, const AnnotatedFockState& s, int total) { return ps(s, total); },
            py::arg("state"), py::arg("total_photon_count"))
        .def("__str__", &PostSelect::toString)
        .def("__repr__", &PostSelect::toString)
        .def(
            "__eq__", [](const PostSelect& a, const PostSelect& b) { return a == b; }, py::is_operator())
        .def("__copy__", [](const PostSelect& ps) { return PostSelect(ps); })
        .def("__deepcopy__", [](const PostSelect& ps, py::dict) { return PostSelect(ps); })
        .def_property_readonly("modes", &PostSelect::modes)
        .def("clear", &PostSelect::clear, "Clear all existing conditions")
        .def("apply_permutation", &PostSelect::applyPermutation, py::arg("perm_vector"), py::arg("first_mode") = 0,
             kApplyPermutationDoc)
        .def("shift_modes", &PostSelect::shiftModes, py::arg("shift"), kShiftModesDoc)
        .def("can_compose_with", &PostSelect::canComposeWith, py::arg("modes"), kCanComposeWithDoc)
        .def("merge", &PostSelect::merge, py::arg("other"), kMergeDoc)
        .def_property_readonly("has_condition", &PostSelect::hasCondition,
                               "Returns True if at least one condition is defined")
        .def("is_independent_with", &PostSelect::isIndependentWith, py::arg("other"), kIsIndependentWithDoc);
    // The docstring is set after all defs, so the included text becomes the class docstring.
    cls.attr("__doc__") = kClassDoc;

    // selects is the function given for the direct call slot. It covers only the one-argument
    // FockState case, the same call as the first __call__ overload, and is installed after all
    // Python methods.
    pybind_internals::installUnaryCallSlot<PostSelect, FockState, &selects>(cls);
}
