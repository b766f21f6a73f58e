// python/bind_slap.cpp: the SLAP strong back-end.
#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <utility>

#include "backends/slap.h"
// #include "distributions/fs_function.h"  TMP
#include "python/bindings.h"

namespace {

using Backend::IProbBackend;
using Backend::SLAP;

constexpr const char* slapDoc = R"doc(SLAP is a strong simulation back-end able to compute all probability amplitudes at once efficiently.

Usage example:

>>> import corvalith as cz
>>> import numpy as np
>>> slap = cz.SLAP()
>>> slap.set_unitary(np.array([[1, 1j], [1j, 1]]) * 0.7071068)
>>> slap.set_input_state(cz.FockState([1, 1]))
>>> print(slap.all_amplitudes())
[0.707106818813453j, 0j, 0.707106818813453j]
)doc";

constexpr const char* allAmplitudesDoc = R"doc(Compute the probability amplitudes for all possible output states

:return: A vector of amplitudes (complex), ordered in Tarnvale natural Fock space order
)doc";

constexpr const char* allProbabilitiesDoc = R"doc(Compute the probabilities for all possible output states

:return: A vector of probabilities (real), ordered in Tarnvale natural Fock space order
)doc";

constexpr const char* distributionDoc = R"doc(Compute the probability distribution from the unitary circuit and the input state

:return: The output distribution
)doc";

constexpr const char* setUnitaryDoc = R"doc(Set the unitary matrix of a linear optics circuit

:param u: The unitary matrix
)doc";

constexpr const char* setInputStateDoc = R"doc(Set the input state of a linear optics circuit

:param input_state: A perfect input state, which size matches the unitary matrix's
)doc";

constexpr const char* setMaskDoc = R"doc(Set a mask to discard part of the Fock space. This saves time and memory during a simulation.

:param mask: A ``FSMask`` instance
)doc";

// The interface's operations are called through IProbBackend, so that they reach the back-end's overrides.
IProbBackend& backend(SLAP& self) { return self; }

}  // namespace

void registerSLAP(py::module_& m) {
    py::classh<SLAP> slap(m, "SLAP");
    slap.def(py::init<>())
        .def("__copy__", [](const SLAP& self) { return SLAP(self); })
        .def("__deepcopy__", [](const SLAP& self, py::dict) { return SLAP(self); })
        .def("all_amplitudes", [](SLAP& self) { return backend(self).all_amplitudes(); }, allAmplitudesDoc)
        .def("all_probabilities", [](SLAP& self) { return backend(self).all_probabilities(); }, allProbabilitiesDoc)
        // TMP distribution
        .def(
            "set_unitary", [](SLAP& self, Backend::ComplexMatrix u) { backend(self).set_unitary(std::move(u)); },
            py::arg("u"), setUnitaryDoc)
        .def(
            "set_input_state",
            [](SLAP& self, const FockState& input_state) { backend(self).set_input_state(input_state); },
            py::arg("input_state"), setInputStateDoc)
        .def(
            "set_mask",
            [](SLAP& self, std::optional<FsMask> mask) { backend(self).set_mask(std::move(mask)); },
            py::arg("mask"), setMaskDoc);
    slap.doc() = slapDoc;
}
