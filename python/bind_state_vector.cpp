// Python class StateVector: superpositions of states of any kind, built from states, text, counts and arithmetic.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "distributions/state_vector.h"
#include "python/bindings.h"
#include "python/large_results.h"
#include "python/entry_iterator.h"
#include "python/iterator_binding.h"
#include "python/pybind_internals.h"
#include "python/state_binding.h"
#include "python/superposition_operators.h"

namespace {

using Amplitude = std::complex<double>;

using entry_iterator::Part;
/// The vector an in-place operator changes and returns.
using Self = pybind_internals::SelfObject<StateVector>;

/// An iteration over the components of `self`, as copies; a step taken after the set of states changed raises
/// RuntimeError instead of reading stale positions, as a dict iteration does.
template <Part P>
entry_iterator::Iterator<StateVector, P> iterate(py::handle self, bool normalizeFirst) {
    // The explicit check raises TypeError with a readable message for a non-StateVector `self`,
    // rather than letting the cast below fail.
    if (!py::isinstance<StateVector>(self)) throw py::type_error("StateVector expected");
    auto& v = self.cast<StateVector&>();
    // Normalising changes the stored vector itself, not a copy, and happens before the iteration
    // starts. For 0.1 |0,1> + 0.2 |1,0>, the norm is sqrt(0.01 + 0.04) ≈ 0.2236, giving amplitudes
    // 0.447 and 0.894. The vector keeps those amplitudes after the loop.
    if (normalizeFirst) v.normalize();
    return entry_iterator::start<StateVector, P>(self, v, "StateVector changed during iteration");
}

/// iter(v): the normalised items.
entry_iterator::Iterator<StateVector, Part::items> normalizedItems(py::handle self) {
    // Bound as __iter__, so a plain `for` over a StateVector always normalises it first.
    // unnormalized_iterator and keys pass false instead.
    return iterate<Part::items>(self, true);
}

// Turns a real factor into a complex amplitude with zero imaginary part, so the int and float
// operator overloads reuse StateVector's complex arithmetic. For example, 3 becomes (3+0j).
Amplitude real(double x) { return {x, 0.0}; }

/// v.samples(count), each state a new object of its kind's class; plain and noisy states are made directly.
py::typing::List<BasicState> samples(StateVector& v, std::uint64_t count) {
    // All `count` draws are made before any Python object is built. Each draw is a BasicState
    // variant that may hold a plain, noisy or annotated state.
    std::vector<BasicState> drawn = v.samples(count);
    // The list may mix the three kinds, so the size estimate per item is the largest of the three,
    // computed at compile time.
    constexpr std::uint64_t itemBytes =
        std::max({large_results::directItemBytes<FockState>(), large_results::directItemBytes<NoisyFockState>(),
                  large_results::castItemBytes<AnnotatedFockState>()});
    return large_results::listOf<BasicState>(drawn.size(), itemBytes, [&](std::size_t i) {
        // Dispatches on the alternative the variant holds, moving the state into its Python
        // object.
        return std::visit(
            [](auto& s) -> py::object {
                using State = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<State, AnnotatedFockState>) {
                    // Annotated states go through an ordinary pybind11 cast, which is why their
                    // estimate above comes from castItemBytes rather than directItemBytes.
                    return py::cast(std::move(s));
                } else {
                    return pybind_internals::DirectObjects<State>::make(std::move(s));
                }
            },
            drawn[i]);
    });
}

// Set as the class __doc__ only after every method is defined.
constexpr const char* kClassDoc =
    "A StateVector is a superposition of Fock states.\n"
    "\n"
    "The optional initial state can be a constructed ``FockState`` (or ``NoisyFockState``, ``AnnotatedFockState``),\n"
    "the text of a state, or a list of integers giving the photon count of each mode.\n"
    "\n"
    ">>> import corvalith as cz\n"
    ">>> cz.StateVector()  # an empty state vector\n"
    "|>\n"
    ">>> cz.StateVector(cz.FockState(\"|1,0,1,0>\")) == cz.StateVector([1, 0, 1, 0]) == cz.StateVector(\"|1,0,1,0>\")\n"
    "True\n"
    "\n"
    "Each of the three holds |1,0,1,0> with amplitude 1.\n";

constexpr const char* kIterDoc =
    "Iterates over (state, amplitude) pairs after normalising the amplitudes.\n"
    "\n"
    ">>> sv = 0.1 * cz.StateVector([0, 1]) + 0.2 * cz.StateVector([1, 0])\n"
    ">>> for state, amplitude in sv:\n"
    "...     print(state, amplitude)\n"
    "|0,1> (0.4472135954999579+0j)\n"
    "|1,0> (0.8944271909999159+0j)\n";

constexpr const char* kUnnormalizedIteratorDoc =
    "Iterates over (state, amplitude) pairs without normalising the amplitudes.\n"
    "\n"
    ">>> sv = 0.1 * cz.StateVector([0, 1]) + 0.2 * cz.StateVector([1, 0])\n"
    ">>> for state, amplitude in sv.unnormalized_iterator():\n"
    "...     print(state, amplitude)\n"
    "|0,1> (0.1+0j)\n"
    "|1,0> (0.2+0j)\n";

constexpr const char* kMeasureDoc =
    "Measures the state vector on a set of modes, collapsing part of the wave function.\n"
    "\n"
    ":param modes: the modes to measure.\n"
    ":return: a dictionary from each possible measurement result to its probability and the remaining state "
    "vector.\n"
    "\n"
    ">>> sv = cz.StateVector([0, 1, 1]) + cz.StateVector([1, 1, 0])\n"
    ">>> sv.measure([0])\n"
    "{|0>: (0.4999999999999999, |1,1>), |1>: (0.4999999999999999, |1,0>)}\n";

}  // namespace

void registerStateVector(py::module_& m) {
    // Registers the iterator types that __iter__, unnormalized_iterator and keys return, one per
    // part, before any of those methods is bound.
    entry_iterator::registerClasses<StateVector, Part::items, Part::keys>();

    py::classh<StateVector> cls(m, "StateVector");
    superposition::deferToReflectedOperators(cls);
    // pybind11 tries the constructors in this order: empty, a constructed state, text, then a list
    // of per-mode photon counts.
    cls.def(py::init<>())
        .def(py::init([](BasicState s) { return StateVector(std::move(s)); }), py::arg("fock_state"))
        // none(false): None would reach the reader as a null text; refusing it makes the call not match.
        .def(py::init([](std::string_view text) { return StateVector(parseBasicState(text)); }), py::arg().none(false))
        .def(py::init(
            [](const state_binding::ModeCountList& code) { return StateVector(BasicState(FockState(code.counts))); }))
        .def(
            "__eq__", [](const StateVector& a, const StateVector& b) { return a == b; }, py::is_operator())
        .def(
            "__ne__", [](const StateVector& a, const StateVector& b) { return a != b; }, py::is_operator())
        .def("__getitem__", [](StateVector& v, const BasicState& s) { return v[s]; })
        .def("__getitem__", [](const StateVector& v, std::uint64_t pos) { return BasicState(v.at(pos)); })
        .def(
            "unnormalized_iterator", [](const py::object& self) { return iterate<Part::items>(self, false); },
            kUnnormalizedIteratorDoc)
        .def(
            "keys", [](const py::object& self) { return iterate<Part::keys>(self, false); },
            "Iterates over the states without normalising the amplitudes.")
        .def("__contains__", [](const StateVector& v, const BasicState& s) { return v.contains(s); })
        .def("__len__", &StateVector::size)
        .def("__str__", [](const StateVector& v) { return fmt::format("{}", v); })
        .def("__repr__", [](const StateVector& v) { return fmt::format("{}", v); })
        .def("__hash__", &StateVector::hash)
        .def("__copy__", [](const StateVector& v) { return StateVector(v); })
        .def("__deepcopy__", [](const StateVector& v, const py::dict&) { return StateVector(v); })
        // Operators, in the order their overloads are tried.
        .def(
            "__add__", [](const StateVector& a, const StateVector& b) { return a + b; }, py::is_operator())
        .def(
            "__iadd__",
            [](Self a, const StateVector& b) {
                // In-place operators change the object that `Self` refers to and return that same
                // object, so `v += w` leaves `v` bound to the original vector instead of a new
                // one.
                a.value() += b;
                return a;
            },
            py::is_operator())
        .def(
            "__add__", [](const StateVector& a, const BasicState& s) { return a + s; }, py::is_operator())
        .def(
            "__iadd__",
            [](Self a, const BasicState& s) {
                // A single state is first wrapped into a one-state StateVector with amplitude 1,
                // then added with the vector-to-vector operator.
                a.value() += StateVector(s);
                return a;
            },
            py::is_operator())
        .def(
            "__radd__", [](const StateVector& a, const BasicState& s) { return s + a; }, py::is_operator())
        .def(
            "__sub__", [](const StateVector& a, const StateVector& b) { return a - b; }, py::is_operator())
        .def(
            "__isub__",
            [](Self a, const StateVector& b) {
                a.value() -= b;
                return a;
            },
            py::is_operator())
        .def(
            "__sub__", [](const StateVector& a, const BasicState& s) { return a - s; }, py::is_operator())
        .def(
            "__rsub__", [](const StateVector& a, const BasicState& s) { return s - a; }, py::is_operator())
        .def(
            "__isub__",
            [](Self a, const BasicState& s) {
                // Subtracting a state wraps it the same way as adding one, so `v -= s` lowers the
                // amplitude of `s` in `v` by 1.
                a.value() -= StateVector(s);
                return a;
            },
            py::is_operator())
        .def(
            "__neg__", [](const StateVector& a) { return -a; }, py::is_operator())
        // The int overloads take ints only (and objects with __index__): in the converting pass pybind11 would
        // otherwise truncate a Fraction or a Decimal through __int__ before the float overload could take it.
        .def(
            "__mul__", [](const StateVector& a, std::int32_t k) { return a * real(k); }, py::is_operator(),
            py::arg().noconvert())
        .def(
            "__mul__", [](const StateVector& a, double k) { return a * real(k); }, py::is_operator())
        .def(
            "__mul__", [](const StateVector& a, Amplitude k) { return a * k; }, py::is_operator())
        .def(
            "__mul__", [](const StateVector& a, const BasicState& s) { return a * s; }, py::is_operator())
        .def(
            "__rmul__", [](const StateVector& a, std::int32_t k) { return real(k) * a; }, py::is_operator(),
            py::arg().noconvert())
        .def(
            "__rmul__", [](const StateVector& a, double k) { return real(k) * a; }, py::is_operator())
        .def(
            "__rmul__", [](const StateVector& a, Amplitude k) { return k * a; }, py::is_operator())
        .def(
            "__rmul__", [](const StateVector& a, const BasicState& s) { return s * a; }, py::is_operator())
        .def(
            "__imul__",
            [](Self a, std::int32_t k) {
                // Only reached for true ints (or objects with __index__), because of noconvert.
                // The factor is widened to a complex amplitude through `real`.
                a.value() *= real(k);
                return a;
            },
            py::is_operator(), py::arg().noconvert())
        .def(
            "__imul__",
            [](Self a, double k) {
                a.value() *= real(k);
                return a;
            },
            py::is_operator())
        .def(
            "__imul__",
            [](Self a, Amplitude k) {
                // A complex factor multiplies every amplitude directly, with no widening.
                a.value() *= k;
                return a;
            },
            py::is_operator())
        .def(
            "__imul__",
            [](Self a, const BasicState& s) {
                // Multiplying by a state uses the vector-to-vector *= with a one-state vector of
                // amplitude 1.
                a.value() *= StateVector(s);
                return a;
            },
            py::is_operator())
        .def(
            "__mul__", [](const StateVector& a, const StateVector& b) { return a * b; }, py::is_operator())
        .def("__pow__", [](const StateVector& a, std::uint64_t n) { return a.power(n); })
        .def("normalize", &StateVector::normalize, "Normalises the amplitudes.")
        .def_property_readonly("is_normalized", &StateVector::is_normalized,
                               "True if the state vector has not changed since its last normalisation, False "
                               "otherwise.")
        .def_property_readonly("m", &StateVector::m,
                               "The number of modes: 2 for the state vector of |1,0>, 0 while it is not known.")
        .def_property_readonly("n", &StateVector::n,
                               "The set of the different photon counts of the states in the vector: {1, 2} for "
                               "0.1 |0,1> + 0.2 |2,0> + 0.5 |1,0>.")
        .def(
            "sample", [](StateVector& v) { return BasicState(v.sample()); },
            "One sample following the normalised probability amplitudes.\n\n:return: the sampled state.")
        .def("samples", &samples, py::arg("count"),
             "A list of ``count`` samples following the normalised probability amplitudes, in the order drawn.")
        .def(
            "measure",
            [](StateVector& v, const std::vector<int>& modes) {
                // `measure` returns, for each outcome, its probability and the remaining vector.
                // Both are moved into the Python dict without copying the C++ values again.
                auto outcomes = v.measure(modes);
                py::dict result;
                for (auto& [outcome, rest] : outcomes) {
                    // The measured state becomes the key, and the value is a (probability,
                    // remaining StateVector) tuple. In the class example, measuring mode 0 gives
                    // two keys, |0> and |1>, each with probability 0.5.
                    result[py::cast(std::move(outcome))] = py::make_tuple(rest.first, py::cast(std::move(rest.second)));
                }
                return result;
            },
            py::arg("modes"), kMeasureDoc);
    // Defined after all other methods, with `normalizedItems`, so iter(v) yields normalised
    // (state, amplitude) pairs.
    iterator_binding::defineIter<&normalizedItems>(cls, kIterDoc);
    cls.attr("__doc__") = kClassDoc;
    pybind_internals::DirectObjects<StateVector>::bind(cls);
}
