// Python classes FSDistribution and FSFunction: distributions and functions over perfect Fock states.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "distributions/fs_distribution.h"
#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/entry_iterator.h"
#include "python/iterator_binding.h"
#include "python/mapping_arg.h"

namespace {

using Distribution = FockSpaceDistribution;
using Function = FockSpaceFunction;

using entry_iterator::Part;

// This builds an items, keys or values iterator for either FSDistribution or FSFunction. self is
// cast to the bound C++ type, then handed to entry_iterator::start with its Python handle and the
// message for a change during iteration. P picks which part of each FockSpaceValues entry is
// yielded. If self holds another type, the cast throws pybind11's cast_error.
template <typename Bound, Part P>
entry_iterator::Iterator<FockSpaceValues, P> iterate(py::handle self, const char* changed) {
    return entry_iterator::start<FockSpaceValues, P>(self, self.cast<const Bound&>(), changed);
}

// Each class has its own message, so the error raised when a container changes under an iterator
// names the class that was being iterated.
constexpr const char* kDistributionChanged = "FSDistribution changed during iteration";
constexpr const char* kFunctionChanged = "FSFunction changed during iteration";

// defineIter takes its iterator factory as a template argument, so the keys case is fixed in this
// named function. Iterating an FSDistribution directly thus yields its states, the way iterating a
// dict yields its keys.
entry_iterator::Iterator<FockSpaceValues, Part::keys> distributionKeys(py::handle self) {
    return iterate<Distribution, Part::keys>(self, kDistributionChanged);
}

// This matches distributionKeys for FSFunction and differs only in the bound type and the change
// message.
entry_iterator::Iterator<FockSpaceValues, Part::keys> functionKeys(py::handle self) {
    return iterate<Function, Part::keys>(self, kFunctionChanged);
}

/// The entries of a Python mapping of FockState keys and float values.
FockWeights weightsOf(MappingOf<FockState>&& mapping) {
    // The weights are built one entry at a time from the already converted mapping. The mapping
    // arrives as an rvalue, so each state can be moved out of it instead of copied.
    FockWeights map;
    for (auto& [fs, value] : mapping.items) {
        // The hash is computed on its own line, before assign receives std::move(fs). Inside a
        // single argument list the evaluation order is unspecified, so hashOf could otherwise read
        // a state that had already been moved from.
        const std::uint64_t hash = FockWeights::hashOf(fs);
        map.assign(std::move(fs), hash, value);
    }
    // Values are stored as read. No sign check or normalisation happens here.
    return map;
}

// This text is assigned as __doc__ at the end of registerDistributionMembers, because
// registerFSDistribution creates the class object without a docstring.
constexpr const char* kDistributionDoc =
    "A distribution of perfect Fock states of one size (number of modes). Negative values are discarded, then the "
    "distribution is normalised. The class is then read-only; it can be moved into an ``FSFunction`` to allow "
    "changes.\n"
    "\n"
    "It can be built from a single state (probability 1), from an existing dictionary or distribution whose keys are "
    "perfect Fock states, or from an ``FSArray`` with a probability vector of the same size.";

// This text becomes FSFunction's __doc__ at the end of registerFunctionMembers, as for the
// distribution.
constexpr const char* kFunctionDoc =
    "An editable function of perfect Fock states of one size (number of modes) to real values of any sign.\n"
    "\n"
    "It can be built empty, from a dictionary or a function whose keys are perfect Fock states, from an "
    "``FSDistribution``, or from an ``FSArray`` with one value per state. ``to_distribution`` turns it into a "
    "normalised ``FSDistribution``.";

// It is attached to the static tensor_product. The defaults stated in the text, False and 0, match
// the py::arg defaults given there.
constexpr const char* kTensorDoc =
    "Tensor product of two distributions.\n"
    "\n"
    ":param bsd1: the left operand.\n"
    ":param bsd2: the right operand.\n"
    ":param merge_modes: when True, the resulting states merge their modes and both distributions must hold states "
    "of the same size; otherwise a standard tensor product is made (default False).\n"
    ":param prob_threshold: the probability under which products are discarded (default 0, nothing discarded).\n"
    ":return: the product.";

// It is attached to list_tensor_product, whose Python parameter names and defaults match this
// text.
constexpr const char* kListTensorDoc =
    "The series of tensor products of a list of distributions.\n"
    "\n"
    ":param distributions: the operands, in order.\n"
    ":param merge_modes: when True, the resulting states merge their modes and all distributions must hold states "
    "of the same size; otherwise a standard tensor product is made (default False).\n"
    ":param prob_threshold: the probability under which products are discarded (default 0, nothing discarded).\n"
    ":return: the product.";

// This defines FSDistribution's constructors, conversions, lookups, iteration and algebra on a
// class object that was created beforehand. Every route from a function or an array goes through a
// Distribution constructor that takes 0.0 as its last argument. A dict first becomes a Function
// built with the flag true, while FSFunction's own dict constructor passes false.
void registerDistributionMembers(py::classh<Distribution>& cls) {
    // pybind11 tries these constructors in definition order, so the single-state constructor
    // receives a FockState argument before the mapping constructor is tried.
    cls.def(py::init([](const FockState& fs) { return Distribution(fs); }), py::arg("fs"),
            "From an existing Fock state.")
        .def(py::init(
                 [](MappingOf<FockState> bsd) { return Distribution(Function(weightsOf(std::move(bsd)), true), 0.0); }),
             py::arg("bsd"), "From a dict of Fock states.")
        .def(py::init([](const Distribution& d) { return Distribution(d); }), py::arg("bsd"),
             "From an existing FSDistribution.")
        .def(py::init(
                 [](const FsArray& fsa, const std::vector<double>& probs) { return Distribution(fsa, probs, 0.0); }),
             py::arg("fsa"), py::arg("probs"), "From an FSArray and a list of probabilities.")
        .def(py::init([](const Function& f) { return Distribution(f, 0.0); }), py::arg("bsf"),
             "From an existing FSFunction.")
        .def("__copy__", [](const Distribution& d) { return Distribution(d); })
        .def("__deepcopy__", [](const Distribution& d, const py::dict&) { return Distribution(d); })
        .def(
            "to_function", [](const Distribution& d) { return Function(d); }, "Converts to an editable FSFunction.")
        .def(
            "move_to_function", [](Distribution& d) { return Function(std::move(d)); },
            "Transfers into an editable FSFunction and clears the distribution.")
        .def("__getitem__",
             [](const Distribution& d, const FockState& fs) {
                 // checkModes runs before the lookup, so a state whose mode count differs from the
                 // distribution's passes through that check before get is reached.
                 d.checkModes(fs);
                 return d.get(fs);
             })
        .def(
            "items",
            [](const py::object& self) { return iterate<Distribution, Part::items>(self, kDistributionChanged); },
            "Iterates over (Fock state, probability) pairs.")
        .def(
            "keys",
            [](const py::object& self) { return iterate<Distribution, Part::keys>(self, kDistributionChanged); },
            "Iterates over the Fock states.")
        .def(
            "values",
            [](const py::object& self) { return iterate<Distribution, Part::values>(self, kDistributionChanged); },
            "Iterates over the probabilities.");
    // __iter__ is bound after items, keys and values and yields the same states as keys(), with
    // the same change message.
    iterator_binding::defineIter<&distributionKeys>(cls);
    cls.def("__contains__",
            [](const Distribution& d, const FockState& fs) {
                // __contains__ runs the same mode check as __getitem__ before calling contains, so
                // "fs in d" handles a state of the wrong size the same way indexing does.
                d.checkModes(fs);
                return d.contains(fs);
            })
        .def("__len__", &Distribution::size)
        .def("__repr__", [](const Distribution& d) { return fmt::format("{}", d); })
        .def("__str__", [](const Distribution& d) { return fmt::format("{}", d); })
        .def(
            "__eq__", [](const Distribution& a, const Distribution& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const Distribution& a, const Distribution& b) { return !(a == b); }, py::is_operator())
        .def(
            "__eq__", [](const Distribution& a, const Function& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const Distribution& a, const Function& b) { return !(a == b); }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& a, const Distribution& b) { return a * b; }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& d, const FockState& fs) { return d * fs; }, py::is_operator())
        .def(
            "__rmul__", [](const Distribution& d, const FockState& fs) { return fs * d; }, py::is_operator())
        .def("__pow__", [](const Distribution& d, std::uint64_t n) { return d.power(n); })
        .def_static("tensor_product", &Distribution::tensor_product, py::arg("bsd1"), py::arg("bsd2"),
                    py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0, kTensorDoc)
        .def_static(
            "list_tensor_product",
            [](const std::vector<Distribution>& distributions, bool merge_modes, double prob_threshold) {
                // The pybind11 stl caster fills the std::vector by copying each element of the
                // Python list into it. The static member receives the vector together with both
                // options unchanged.
                return Distribution::list_tensor_product(distributions, merge_modes, prob_threshold);
            },
            py::arg("distributions"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0, kListTensorDoc)
        .def_property_readonly("m", &Distribution::m, "The number of modes of all states in the distribution.")
        .def("sample", &Distribution::sample, py::arg("count"), py::arg("non_null") = true,
             "An ordered list of samples.\n"
             "\n"
             ":param count: the number of samples to produce.\n"
             ":param non_null: True (the default) avoids returning the void state (no photon).\n"
             ":return: samples following the distribution.")
        .def("photon_threshold_simplification", &Distribution::photon_threshold_simplification,
             py::arg("photon_threshold"),
             "Applies a maximum number of photons per mode to every state: larger counts become "
             "``photon_threshold``.\n"
             "\n"
             ":return: the thresholded distribution.")
        .def("group_modes_simplification", &Distribution::group_modes_simplification, py::arg("group_size"),
             "Groups modes by merging their contents into shorter states, for a coarse comparison of very large "
             "distributions: with a group size of 2 the state |1,1,3,4> becomes |2,7>.\n"
             "\n"
             ":return: the resulting distribution.")
        .def("trim", &Distribution::trim, py::arg("threshold"),
             "Removes the entries whose probability is at or below ``threshold``, then normalises again.")
        .def("trim_relative", &Distribution::trim_relative, py::arg("relative_threshold"),
             "Removes the entries at or below ``relative_threshold`` times the current largest probability, then "
             "normalises again.");
    // This is set last, once all members exist on the class object.
    cls.attr("__doc__") = kDistributionDoc;
}

// This registers FSFunction with the same constructors and views as FSDistribution, plus item
// assignment, deletion and arithmetic. Its array constructor passes -1.0 where the distribution
// passes 0.0. The in-place operators return a reference to the left operand. pybind11 maps a
// pointer it already holds back to the existing Python object, so "x += y" keeps x.
void registerFunctionMembers(py::classh<Function>& cls) {
    // The empty constructor comes first, and each later overload is tried in definition order,
    // like those of FSDistribution.
    cls.def(py::init<>(), "An empty function.")
        .def(py::init([](MappingOf<FockState> bsd) { return Function(weightsOf(std::move(bsd)), false); }),
             py::arg("bsd"), "From a dict of Fock states.")
        .def(py::init([](const Function& f) { return Function(f); }), py::arg("bsf"), "From an existing FSFunction.")
        .def(
            py::init([](const FsArray& fsa, const std::vector<double>& values) { return Function(fsa, values, -1.0); }),
            py::arg("fsa"), py::arg("values"), "From an FSArray and one value per state.")
        .def(py::init([](const Distribution& d) { return Function(d); }), py::arg("bsd"),
             "From an existing FSDistribution.")
        .def("__copy__", [](const Function& f) { return Function(f); })
        .def("__deepcopy__", [](const Function& f, const py::dict&) { return Function(f); })
        .def(
            "to_distribution", [](const Function& f) { return Distribution(f, 0.0); },
            "Converts to a normalised FSDistribution; entries of value 0 or below are dropped.")
        .def(
            "move_to_distribution", [](Function& f) { return Distribution(std::move(f), 0.0); },
            "Transfers into a normalised FSDistribution and clears the function.")
        .def("__getitem__",
             [](const Function& f, const FockState& fs) {
                 f.checkModes(fs);
                 // get is reached only after checkModes has accepted the state.
                 return f.get(fs);
             })
        .def("__setitem__",
             [](Function& f, const FockState& fs, double value) {
                 f.checkModes(fs);
                 // The value, of any sign, is stored only after checkModes has returned for this
                 // state.
                 f.set(fs, value);
             })
        .def("__delitem__",
             [](Function& f, const FockState& fs) {
                 f.checkModes(fs);
                 // erase's return value goes back to Python, though a del statement discards it.
                 return f.erase(fs);
             })
        .def(
            "items", [](const py::object& self) { return iterate<Function, Part::items>(self, kFunctionChanged); },
            "Iterates over (Fock state, value) pairs.")
        .def(
            "keys", [](const py::object& self) { return iterate<Function, Part::keys>(self, kFunctionChanged); },
            "Iterates over the Fock states.")
        .def(
            "values", [](const py::object& self) { return iterate<Function, Part::values>(self, kFunctionChanged); },
            "Iterates over the values.");
    // As for FSDistribution, plain iteration yields the states through the keys iterator.
    iterator_binding::defineIter<&functionKeys>(cls);
    cls.def("__contains__",
            [](const Function& f, const FockState& fs) {
                // This is the same mode check as in __getitem__, __setitem__ and __delitem__, done
                // before contains is asked.
                f.checkModes(fs);
                return f.contains(fs);
            })
        .def("__len__", &Function::size)
        .def("__repr__", [](const Function& f) { return fmt::format("{}", f); })
        .def("__str__", [](const Function& f) { return fmt::format("{}", f); })
        .def(
            "__eq__", [](const Function& a, const Function& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const Function& a, const Function& b) { return !(a == b); }, py::is_operator())
        .def(
            "__mul__", [](const Function& a, const Function& b) { return a * b; }, py::is_operator())
        .def(
            "__mul__", [](const Function& f, const FockState& fs) { return f * fs; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& f, const FockState& fs) { return fs * f; }, py::is_operator())
        .def(
            "__mul__", [](const Function& f, const Distribution& d) { return f * d; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& f, const Distribution& d) { return d * f; }, py::is_operator())
        .def(
            "__neg__", [](const Function& f) { return -f; }, py::is_operator())
        .def(
            "__mul__", [](const Function& f, double k) { return f * k; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& f, double k) { return k * f; }, py::is_operator())
        .def(
            "__truediv__", [](const Function& f, double k) { return f / k; }, py::is_operator())
        .def(
            "__add__", [](const Function& a, const Function& b) { return a + b; }, py::is_operator())
        .def(
            "__sub__", [](const Function& a, const Function& b) { return a - b; }, py::is_operator())
        .def(
            "__imul__", [](Function& f, double k) -> Function& { return f *= k; }, py::is_operator())
        .def(
            "__itruediv__", [](Function& f, double k) -> Function& { return f /= k; }, py::is_operator())
        .def(
            "__iadd__", [](Function& a, const Function& b) -> Function& { return a += b; }, py::is_operator())
        .def(
            "__isub__", [](Function& a, const Function& b) -> Function& { return a -= b; }, py::is_operator())
        .def("__pow__", [](const Function& f, std::uint64_t n) { return f.power(n); })
        .def_static("tensor_product", &Function::tensor_product, py::arg("bsd1"), py::arg("bsd2"),
                    py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
                    "Tensor product of two functions.\n"
                    "\n"
                    ":param bsd1: the left operand.\n"
                    ":param bsd2: the right operand.\n"
                    ":param merge_modes: when True, the resulting states merge their modes and both functions must "
                    "hold states of the same size; otherwise a standard tensor product is made (default False).\n"
                    ":param prob_threshold: the value under which products are discarded, in absolute value "
                    "(default 0, nothing discarded).\n"
                    ":return: the product.")
        .def_static(
            "list_tensor_product",
            [](const std::vector<Function>& functions, bool merge_modes, double prob_threshold) {
                // This is wrapped like FSDistribution.list_tensor_product. The keyword is still
                // distributions, so callers write distributions= followed by a list of FSFunction
                // objects.
                return Function::list_tensor_product(functions, merge_modes, prob_threshold);
            },
            py::arg("distributions"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
            "The series of tensor products of a list of functions, with the options of ``tensor_product``.")
        .def_property_readonly("m", &Function::m, "The number of modes of all states.")
        .def("trim", &Function::trim, py::arg("threshold"),
             "Removes the entries whose absolute value is at or below ``threshold``.");
    // The final docstring is set after every member has been defined.
    cls.attr("__doc__") = kFunctionDoc;
}

}  // namespace

// The entry iterator classes come first, then both class objects, then their members. A signature
// that names a type registered later would show the C++ type name instead.
void registerFSDistribution(py::module_& m) {
    // The Python iterator types for items, keys and values over FockSpaceValues are registered
    // once, before any method that returns them is defined.
    entry_iterator::registerClasses<FockSpaceValues, Part::items, Part::keys, Part::values>();
    // Both class objects first, so that every signature names FSFunction and FSDistribution.
    py::classh<Distribution> distribution(m, "FSDistribution");
    py::classh<Function> function(m, "FSFunction");
    // Both class names already exist at this point, so the order of these two member calls has no
    // effect on the signatures.
    registerDistributionMembers(distribution);
    registerFunctionMembers(function);
}
