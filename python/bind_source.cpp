// python/bind_source.cpp: the photon source model (Source) and what it hands out (SourceSampler,
// SimpleSourceIterator).
#include <pybind11/pybind11.h>

#include <utility>

#include "distributions/sv_distribution.h"
#include "python/bindings.h"
#include "python/large_results.h"
#include "python/bs_samples_types.h"
#include "python/iterator_binding.h"
#include "python/pybind_internals.h"
#include "runtime/interrupt.h"
#include "source/simple_source_iterator.h"
#include "source/source.h"
#include "source/source_sampler.h"

namespace {

constexpr const char* kSourceDoc = R"doc(Definition of a source

A phenomenological model of an imperfect quantum-dot single-photon source: the source is described as a
statistical mixture of Fock states, from which the model builds the multi-photon input state with the features
specific to this framework (noise tags for distinguishable photons).

References: H. Ollivier et al., "Hong-Ou-Mandel interference with imperfect single photon sources", Phys. Rev.
Lett. 126, 063602 (2021), for the model; M. Pont et al., "Quantifying n-photon indistinguishability with a cyclic
integrated interferometer", arXiv:2201.13333 (2022), for the construction of the input state.

:param emission_probability: probability that the source emits at least one photon
:param multiphoton_component: second order intensity autocorrelation at zero time delay :math:`g^{(2)}(0)`
:param indistinguishability: 2-photon mean wavepacket overlap
:param losses: optical losses
:param g2_distinguishable: True if additional photons are distinguishable, False otherwise
)doc";

constexpr const char* kSamplerDoc = R"doc(Sampler of a source distribution

Samples the input distribution of a source through a simplified structure specific to sources, which is lighter
and faster than generating the distribution itself.

The Sampler **must** be created using the ``Source.create_sampler`` method.

>>> import corvalith as cz
>>> source = cz.Source(emission_probability=0.9, multiphoton_component=0.03, indistinguishability=0.8)
>>> sampler = source.create_sampler(cz.FockState([1, 0, 1]), 1)
>>> print(sampler.generate_samples(5))
)doc";

constexpr const char* kGenerateSamplesDoc =
    R"doc(Generates n_samples NoisyStates according to the source distribution for this sampler expected input.

:param n_samples: the number of states to generate
:return: a list of n_samples NoisyStates
)doc";

constexpr const char* kGenerateSeparatedDoc = R"doc(Generates input states from the noisy mixed state

Each input is drawn from the source distribution for the sampler's expected input and given as the list of
states that ``NoisyFockState.separate_state`` would return for it (its mutually distinguishable photon groups).
Uses a simplified procedure to be faster than calling ``generate_samples`` and ``separate_state``.

:param n_samples: the number of separated states to generate
:return: a list of n_samples BSSamples
)doc";

constexpr const char* kGenerateDistributionDoc =
    R"doc(Simulates plugging the photonic source on certain modes and turning it on.
Computes the input probability distribution

:param expected_input: Expected input state: a perfect source always delivers it, the properties of an imperfect
    source alter it
:param prob_threshold: Probability threshold under which the resulting state is filtered out.
:return: The input distribution, as a ``SVDistribution``
)doc";

constexpr const char* kCreateSamplerDoc =
    R"doc(Creates a SourceSampler able to sample states from this source's input distribution for the given
expected input, without generating that distribution. Photons are generated from the source where the expected
input has photons.

:param expected_input: Expected input state
:param min_photons_filter: Minimum number of photons of the states to generate.
:return: A SourceSampler corresponding to this source
)doc";

/// A pass over a SimpleSourceIterator: the core position, and the object it walks, kept alive.
struct SourceIteration {
    // Holds a Python reference to the SimpleSourceIterator being walked, so the C++ object that
    // `position` points into stays alive for as long as this Python iterator does.
    py::object owner;
    // The core position, which starts at begin() and is compared with
    // SimpleSourceIterator::Sentinel to detect the end.
    SimpleSourceIterator::Iterator position;
    // True in two states: before the first item has been returned and after the end was reached.
    // nextArrangement tells them apart by whether `position` already equals the sentinel.
    bool firstOrDone = true;
};

// Gives the next (BSSamples, probability) tuple, or a null py::object once the walk is exhausted.
// The first call returns the item `position` already stands on, without advancing. Later calls
// advance first. Once done, `position` equals the sentinel and is never incremented again, so
// repeated calls keep returning null. For an empty iterator, begin() equals the sentinel, and the
// first call already returns null.
py::object nextArrangement(SourceIteration& it) {
    if (!it.firstOrDone) {
        ++it.position;
        if (it.position == SimpleSourceIterator::Sentinel{}) it.firstOrDone = true;
    } else if (it.position != SimpleSourceIterator::Sentinel{}) {
        it.firstOrDone = false;  // the first item: the position is already on it
    }
    if (it.firstOrDone) return {};
    // Each item is a pair of photon groups and their probability. The groups are wrapped into a
    // BSSamples so the caller receives a (BSSamples, float) tuple.
    const auto& [groups, probability] = *it.position;
    return py::make_tuple(BSSamples(groups), probability);
}

// Builds a fresh pass from begin() on each call, so separate iter() calls walk independently.
// Borrowing `self` adds a reference held by `owner`, and the cast requires `self` to be a
// SimpleSourceIterator.
SourceIteration iterate(py::handle self) {
    return SourceIteration{py::reinterpret_borrow<py::object>(self), self.cast<const SimpleSourceIterator&>().begin()};
}

}  // namespace

// Registers SourceSampler. It has no constructor binding, so instances only come from
// Source.create_sampler.
void registerSourceSampler(py::module_& m) {
    py::classh<SourceSampler>(m, "SourceSampler")
        .def(
            "__copy__", [](const SourceSampler& self) { return SourceSampler(self); }, py::is_operator())
        .def(
            "__deepcopy__", [](const SourceSampler& self, py::dict) { return SourceSampler(self); }, py::is_operator())
        .def(
            "generate_samples",
            [](const SourceSampler& self, int n_samples) {
                // Every sample is drawn in C++ before any Python object is built. listOf then
                // creates one list item per sample, using the per-item size estimate.
                auto samples = self.generate_samples(n_samples);
                return large_results::listOf<NoisyFockState>(
                    samples.size(), large_results::directItemBytes<NoisyFockState>(), [&](std::size_t i) {
                        // Each sample is moved out of the vector into its Python object, so the
                        // vector only holds moved-from states afterwards. That is harmless,
                        // because it is discarded when the lambda returns.
                        return pybind_internals::DirectObjects<NoisyFockState>::make(std::move(samples[i]));
                    });
            },
            py::arg("n_samples"), kGenerateSamplesDoc)
        .def(
            "generate_separated_samples",
            [](const SourceSampler& self, int n_samples) {
                // Same two-stage build as generate_samples, except that each separated sample
                // becomes a BSSamples object. Its size estimate counts the unique_ptr that holds
                // it.
                auto samples = self.generate_separated_samples(n_samples);
                return large_results::listOf<BSSamples>(
                    samples.size(), large_results::directItemBytes<BSSamples, std::unique_ptr<BSSamples>>(),
                    [&](std::size_t i) { return BSSamplesObjects::make(std::move(samples[i])); });
            },
            py::arg("n_samples"), kGenerateSeparatedDoc)
        .def_property_readonly("zpp", &SourceSampler::zpp,
                               ":return: The probability of the 0-photon state in the original distribution.")
        .def_property_readonly("physical_perf", &SourceSampler::physical_perf,
                               ":return: The probability that the source delivers at least ``min_photons_filter`` "
                               "photons: the total probability of the states this sampler generates.")
        .def_property_readonly(
            "min_photons_filter", [](const SourceSampler& self) { return double(self.min_photons_filter()); },
            ":return: The minimum number of wanted photons. States having less than this number of photons will "
            "not be generated.")
        .def_property_readonly(
            "expected_input", [](const SourceSampler& self) { return FockState(self.expected_input()); },
            py::return_value_policy::move, ":return: The target state that will be sampled from.")
        .doc() = kSamplerDoc;
}

void registerSimpleSourceIterator(py::module_& m) {
    // The iterator type is registered with a null scope and as module-local, so it is not exposed
    // as a module attribute. nextArrangement becomes its __next__.
    py::class_<SourceIteration> iterator(py::handle(), "iterator", py::module_local());
    iterator_binding::defineNext<&nextArrangement>(iterator);

    py::classh<SimpleSourceIterator> cls(m, "SimpleSourceIterator");
    cls.def(
           "__copy__", [](const SimpleSourceIterator& self) { return SimpleSourceIterator(self); }, py::is_operator())
        .def(
            "__deepcopy__", [](const SimpleSourceIterator& self, py::dict) { return SimpleSourceIterator(self); },
            py::is_operator());
    // __iter__ goes through `iterate`, so every for-loop over the same SimpleSourceIterator starts
    // again from its first arrangement.
    iterator_binding::defineIter<&iterate>(cls);
    // prob_threshold is the only writable property. min_photons_filter is converted to float,
    // matching SourceSampler.
    cls.def_property("prob_threshold", &SimpleSourceIterator::prob_threshold, &SimpleSourceIterator::set_prob_threshold)
        .def_property_readonly("max_p", &SimpleSourceIterator::max_p)
        .def_property_readonly("physical_perf", &SimpleSourceIterator::physical_perf)
        .def_property_readonly("min_photons_filter",
                               [](const SimpleSourceIterator& self) { return double(self.min_photons_filter()); })
        .def_property_readonly(
            "expected_input", [](const SimpleSourceIterator& self) { return FockState(self.expected_input()); },
            py::return_value_policy::move);
}

// The constructor defaults (emission 1, multiphoton 0, indistinguishability 1, losses 0) describe
// a perfect source.
void registerSource(py::module_& m) {
    py::classh<Source>(m, "Source")
        .def(py::init<double, double, double, double, bool>(), py::arg("emission_probability") = 1.0,
             py::arg("multiphoton_component") = 0.0, py::arg("indistinguishability") = 1.0, py::arg("losses") = 0.0,
             py::arg("g2_distinguishable") = true, "Generic source constructor")
        .def(
            "__eq__", [](const Source& self, const Source& other) { return self == other; }, py::is_operator())
        .def(
            "__copy__", [](const Source& self) { return Source(self); }, py::is_operator())
        .def(
            "__deepcopy__", [](const Source& self, py::dict) { return Source(self); }, py::is_operator())
        .def(
            "generate_distribution",
            [](const Source& self, const FockState& expected_input, double prob_threshold) {
                ArmedInterrupt armed;  // a large distribution takes long: Ctrl-C stops it
                // The ArmedInterrupt guard stays in scope until generate_distribution returns, so
                // it covers the whole computation and nothing after it.
                return self.generate_distribution(expected_input, prob_threshold);
            },
            py::arg("expected_input"), py::arg("prob_threshold") = 0.0, kGenerateDistributionDoc)
        .def("create_sampler", &Source::create_sampler, py::arg("expected_input"), py::arg("min_photons_filter") = 0,
             kCreateSamplerDoc)
        .def("create_simple_iterator", &Source::create_simple_iterator, py::arg("expected_input"),
             py::arg("min_photons_filter") = 0)
        .def_property_readonly("partially_distinguishable", &Source::partially_distinguishable,
                               ":return: ``True`` if the source needs to use NoisyStates to describe the "
                               "distribution, ``False`` otherwise (only FockStates)")
        .def_property_readonly("is_perfect", &Source::is_perfect,
                               ":return: ``True`` if the source is perfect (the distribution consists of the "
                               "expected state with probability one), ``False`` otherwise")
        .def_property_readonly("emission_probability", &Source::emission_probability)
        .def_property_readonly("multiphoton_component", &Source::multiphoton_component)
        .def_property_readonly("indistinguishability", &Source::indistinguishability)
        .def_property_readonly("losses", &Source::losses)
        .def_property_readonly("is_g2_distinguishable", &Source::is_g2_distinguishable)
        .doc() = kSourceDoc;
}
