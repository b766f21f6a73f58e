// python/bind_slap.cpp: the SLAP strong back-end.
#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "backends/slap.h"
#include "backends/slap_feed_forward.h"
#include "backends/slap_sampler.h"
#include "python/bindings.h"
#include "python/large_results.h"

namespace {

using Backend::ComplexMatrix;
using Backend::ConfiguratorMap;
using Backend::IProbBackend;
using Backend::SLAP;
using Backend::SLAPSampler;

// Assigned to ConfiguratorMap's doc once its members are bound.
constexpr const char* configuratorMapDoc =
    R"doc(The ConfiguratorMap is a way to describe a Feed-forward configurator as the measured modes, the configured modes,
a default unitary, and a dict associating the list of measures (as tuple of int) and the unitary to configure.

:param first_measured_mode: The first mode of the measurement part of the configurator
:param last_measured_mode: The last mode of the measurement part of the configurator. Identical to the first mode if the configurator spans over 1 mode.
:param first_configured_mode: The first mode of the circuit that is configured by this configurator.
:param map: dict[tuple[int], np.ndarray] associating the measure (each tuple must have len last_measured_mode - first_measured_mode + 1)
    to the unitary to configure.
:param default_unitary: The unitary to set if the measure doesn't appear in the map.
)doc";

constexpr const char* slapDoc =
    R"doc(SLAP is a strong simulation back-end able to compute all probability amplitudes at once efficiently.

Usage example:

>>> import corvalith as cz
>>> import numpy as np
>>> slap = cz.SLAP()
>>> slap.set_unitary(np.array([[1, 1j], [1j, 1]]) * 0.7071068)
>>> slap.set_input_state(cz.FockState([1, 1]))
>>> print(slap.all_amplitudes())
[0.707106818813453j, 0j, 0.707106818813453j]
)doc";

// Documents all_amplitudes, whose result goes through large_results::numberList before reaching
// Python; all_probabilities is handled the same way.
constexpr const char* allAmplitudesDoc = R"doc(Compute the probability amplitudes for all possible output states

:return: A vector of amplitudes (complex), ordered in Tarnvale natural Fock space order
)doc";

constexpr const char* allProbabilitiesDoc = R"doc(Compute the probabilities for all possible output states

:return: A vector of probabilities (real), ordered in Tarnvale natural Fock space order
)doc";

constexpr const char* distributionDoc =
    R"doc(Compute the probability distribution from the unitary circuit and the input state

:return: The output distribution
)doc";

// Documents set_unitary; the binding takes the matrix by value, converted from the Python array,
// and runs no unitarity check of its own.
constexpr const char* setUnitaryDoc = R"doc(Set the unitary matrix of a linear optics circuit

:param u: The unitary matrix
)doc";

// Documents set_input_state, which passes the FockState straight to the back-end; this binding
// does not check the size match the docstring asks for.
constexpr const char* setInputStateDoc = R"doc(Set the input state of a linear optics circuit

:param input_state: A perfect input state, which size matches the unitary matrix's
)doc";

// Shared by both add_feed_forward_config overloads through the first one's binding.
constexpr const char* addFeedForwardConfigDoc =
    R"doc(Add a feed-forward configurator to use in the SLAP backend. Configurators are applied in the order they are given.
This method can also take a tuple (Matrix, int) where the Matrix is one component's unitary and the int is the first mode of this component in the circuit.

The first unitary must already be set before using this.

:param cfg_map: A ConfiguratorMap or a tuple (Matrix, int)
)doc";

constexpr const char* resetFeedForwardDoc = "Clears any pre-existing feed-forward information.";

// Documents set_mask, which takes std::optional<FsMask>: with pybind11/stl.h a None argument
// arrives as an empty optional.
constexpr const char* setMaskDoc =
    R"doc(Set a mask to discard part of the Fock space. This saves time and memory during a simulation.

:param mask: A ``FSMask`` instance
)doc";

// The interface's operations are called through IProbBackend, so that they reach the back-end's overrides.
IProbBackend& backend(SLAP& self) { return self; }

}  // namespace

// ConfiguratorMap is registered before SLAP, so the signature of add_feed_forward_config, built
// when that method is defined, names the Python type. SLAPSampler is bound last, with no
// docstrings.
void registerSLAP(py::module_& m) {
    py::classh<ConfiguratorMap> configurator(m, "ConfiguratorMap");
    configurator
        .def(py::init([](int first_measured_mode, int last_measured_mode, int first_configured_mode,
                         ConfiguratorMap::Map map, ComplexMatrix default_unitary) {
                 // map and default_unitary arrive by value, as copies converted from the Python
                 // dict and array, and are moved into the configurator, so later changes to those
                 // Python objects do not reach it.
                 return ConfiguratorMap(first_measured_mode, last_measured_mode, first_configured_mode, std::move(map),
                                        std::move(default_unitary));
             }),
             py::arg("first_measured_mode"), py::arg("last_measured_mode"), py::arg("first_configured_mode"),
             py::arg("map"), py::arg("default_unitary"))
        .def("__copy__", [](const ConfiguratorMap& self) { return ConfiguratorMap(self); })
        .def("__deepcopy__", [](const ConfiguratorMap& self, py::dict) { return ConfiguratorMap(self); })
        .def_property_readonly("first_measured_mode", &ConfiguratorMap::first_measured_mode)
        .def_property_readonly("last_measured_mode", &ConfiguratorMap::last_measured_mode)
        .def_property_readonly("first_configured_mode", &ConfiguratorMap::first_configured_mode)
        // A const reference becomes a read-only view whose base keeps the configurator alive.
        .def_property_readonly(
            "default_unitary",
            [](const ConfiguratorMap& self) -> const ComplexMatrix& { return self.default_unitary(); },
            py::return_value_policy::reference_internal)
        .def("is_default", &ConfiguratorMap::is_default, py::arg("detection"))
        .def(
            "__getitem__",
            [](const ConfiguratorMap& self, const ConfiguratorMap::Pattern& detection) {
                // self[detection] is copied into a fresh matrix, so the returned array owns its
                // data and editing it leaves the configurator unchanged, unlike default_unitary,
                // which is a read-only view.
                return ComplexMatrix(self[detection]);
            },
            py::arg("detection"));
    configurator.doc() = configuratorMapDoc;

    py::classh<SLAP> slap(m, "SLAP");
    // Every interface call below is routed through backend(self). The two copy methods use SLAP's
    // copy constructor and ignore the memo dict, and set_unitary takes its matrix by value and
    // moves it into the back-end.
    slap.def(py::init<>())
        .def("__copy__", [](const SLAP& self) { return SLAP(self); })
        .def("__deepcopy__", [](const SLAP& self, py::dict) { return SLAP(self); })
        .def(
            "all_amplitudes", [](SLAP& self) { return large_results::numberList(backend(self).all_amplitudes()); },
            allAmplitudesDoc)
        .def(
            "all_probabilities",
            [](SLAP& self) { return large_results::numberList(backend(self).all_probabilities()); },
            allProbabilitiesDoc)
        .def(
            "distribution", [](SLAP& self) { return backend(self).distribution(); }, distributionDoc)
        .def(
            "set_unitary", [](SLAP& self, Backend::ComplexMatrix u) { backend(self).set_unitary(std::move(u)); },
            py::arg("u"), setUnitaryDoc)
        .def(
            "set_input_state",
            [](SLAP& self, const FockState& input_state) { backend(self).set_input_state(input_state); },
            py::arg("input_state"), setInputStateDoc)
        .def(
            "set_mask", [](SLAP& self, std::optional<FsMask> mask) { backend(self).set_mask(std::move(mask)); },
            py::arg("mask"), setMaskDoc)
        .def(
            "add_feed_forward_config",
            [](SLAP& self, const ConfiguratorMap& cfg_map) { self.add_feed_forward_config(cfg_map); },
            py::arg("cfg_map"), addFeedForwardConfigDoc)
        .def(
            "add_feed_forward_config",
            [](SLAP& self, std::pair<ComplexMatrix, int> cfg_map) {
                // Tuple form: pybind11 converts a 2-tuple into the pair, whose matrix and first
                // mode become a FixedBlock. It is tried only after the ConfiguratorMap overload,
                // so a ConfiguratorMap argument never reaches it.
                self.add_feed_forward_config(Backend::FixedBlock{std::move(cfg_map.first), cfg_map.second});
            },
            py::arg("cfg_map"))
        .def("reset_feed_forward", &SLAP::reset_feed_forward, resetFeedForwardDoc);
    // SLAP's docstring is set last through doc(), as for ConfiguratorMap.
    slap.doc() = slapDoc;

    // SLAPSampler calls its own methods directly instead of through IProbBackend; its copy methods
    // use the copy constructor and ignore the memo dict.
    py::classh<SLAPSampler>(m, "SLAPSampler")
        .def(py::init<>())
        .def("__copy__", [](const SLAPSampler& self) { return SLAPSampler(self); })
        .def("__deepcopy__", [](const SLAPSampler& self, py::dict) { return SLAPSampler(self); })
        .def(
            "set_unitary", [](SLAPSampler& self, ComplexMatrix u) { self.set_unitary(std::move(u)); }, py::arg("u"))
        .def(
            "sampling",
            [](SLAPSampler& self, const FockState& input_state, int32_t n_samples) {
                // n_samples is converted to int32_t, so a value outside that range raises
                // TypeError before sampling starts; the returned vector goes through numberList.
                return large_results::numberList(self.sampling(input_state, n_samples));
            },
            py::arg("input_state"), py::arg("n_samples"));
}
