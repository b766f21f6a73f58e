#pragma once
// The operators of the three state classes that build a StateVector: products with numbers, sums, differences
// and negation. Each wraps a copy of self (and of a state operand) as its own kind of BasicState.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>

#include "distributions/state_vector.h"
#include "states/basic_state.h"

namespace py = pybind11;

namespace superposition {

/// Keeps NumPy from treating a state or vector as a sequence of numbers: `numpy.float64(0.5) * s` then
/// falls back to the class's own __rmul__ instead of building an array of scaled counts.
inline void deferToReflectedOperators(py::handle cls) { cls.attr("__array_ufunc__") = py::none(); }

/// __mul__ and __rmul__ with a complex, then a float, then an int factor.
template <typename State>
void defScalarProducts(py::classh<State>& cls) {
    using Complex = std::complex<double>;
    deferToReflectedOperators(cls);
    cls.def(
           "__mul__", [](const State& s, Complex k) { return BasicState(s) * k; }, py::is_operator())
        .def(
            "__rmul__", [](const State& s, Complex k) { return k * BasicState(s); }, py::is_operator())
        .def(
            "__mul__", [](const State& s, double k) { return BasicState(s) * Complex(k, 0.0); }, py::is_operator())
        .def(
            "__rmul__", [](const State& s, double k) { return Complex(k, 0.0) * BasicState(s); }, py::is_operator())
        .def(
            "__mul__", [](const State& s, std::int32_t k) { return BasicState(s) * Complex(k, 0.0); },
            py::is_operator())
        .def(
            "__rmul__", [](const State& s, std::int32_t k) { return Complex(k, 0.0) * BasicState(s); },
            py::is_operator());
}

/// __add__ and __sub__ with a FockState, a NoisyFockState, then an AnnotatedFockState, then __neg__.
template <typename State>
void defSums(py::classh<State>& cls) {
    cls.def(
           "__add__", [](const State& s, const FockState& t) { return BasicState(s) + BasicState(t); },
           py::is_operator())
        .def(
            "__add__", [](const State& s, const NoisyFockState& t) { return BasicState(s) + BasicState(t); },
            py::is_operator())
        .def(
            "__add__", [](const State& s, const AnnotatedFockState& t) { return BasicState(s) + BasicState(t); },
            py::is_operator())
        .def(
            "__sub__", [](const State& s, const FockState& t) { return BasicState(s) - BasicState(t); },
            py::is_operator())
        .def(
            "__sub__", [](const State& s, const NoisyFockState& t) { return BasicState(s) - BasicState(t); },
            py::is_operator())
        .def(
            "__sub__", [](const State& s, const AnnotatedFockState& t) { return BasicState(s) - BasicState(t); },
            py::is_operator())
        .def(
            "__neg__", [](const State& s) { return -BasicState(s); }, py::is_operator());
}

}  // namespace superposition
