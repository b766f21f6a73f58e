// python/bind_simulators.cpp: the simulators over the strong and the sampling back-ends.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/clifford2017.h"
#include "backends/slap.h"
#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "distributions/fs_distribution.h"
#include "distributions/sv_distribution.h"
#include "postselect/post_select.h"
#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/large_results.h"
#include "python/pybind_internals.h"
#include "runtime/interrupt.h"
#include "serial/detector_reader.h"
#include "simulators/progress_tracker.h"
#include "simulators/sampling_simulator.h"
#include "simulators/strong_simulator.h"
#include "source/source.h"

// What both simulators share: docstrings of common settings, the interval conversion.
namespace {

/// The interval in seconds, from whole milliseconds.
double intervalSeconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Shared by both simulators through defShared, where it documents the keep_heralds field, which is
// bound read-write with no check.
constexpr const char* keepHeraldsDoc = R"doc(Whether the heralded modes stay in the resulting states.

When they stay, every resulting state holds in each of them the number of photons its herald asks for.
)doc";

// Documents differentiate_perf, which defShared binds as a plain read-write field on both
// simulators.
constexpr const char* differentiatePerfDoc = R"doc(Whether the physical and the logical performance are each exact.

True makes each of them correct, at some cost in speed; when False only their product is the global performance.
Defaults to False.
)doc";

// Used only by StrongSimulator's progress_callback; SamplingSimulator binds samplingCallbackDoc
// instead, which also covers its start and end calls.
constexpr const char* callbackDoc = R"doc(A Python callable that monitors the progress and may stop the computation.

Its signature is Callable[[progress: float[0, 1], message: str], bool]; a True result asks the computation to
stop. None removes any callback.
)doc";

/// The settings and calls both simulators bind alike; the docstrings name each one's own run.
struct SharedDocs {
    // The fields are filled positionally by the brace lists passed to defShared in both register
    // functions, so reordering them would attach each docstring to the wrong member.
    const char* minPhotons;
    const char* postselect;
    const char* setDetectors;
    const char* physicalPerf;
    const char* logicalPerf;
};

// Options takes the holder argument, so one template serves both py::classh<SamplingSimulator> and
// py::class_<StrongSimulator, py::smart_holder>. Simulator must provide a copy constructor,
// deepCopy, the four fields and the three methods bound here.
template <class Simulator, class... Options>
void defShared(py::class_<Simulator, Options...>& cls, const SharedDocs& docs) {
    // __copy__ uses the copy constructor while __deepcopy__ calls deepCopy, so the two may
    // duplicate different amounts of the simulator; the memo dict passed to __deepcopy__ is
    // ignored.
    cls.def("__copy__", [](const Simulator& self) { return Simulator(self); })
        .def("__deepcopy__", [](const Simulator& self, py::dict) { return self.deepCopy(); })
        .def_readwrite("min_photons_filter", &Simulator::min_photons_filter, docs.minPhotons)
        .def_readwrite("keep_heralds", &Simulator::keep_heralds, keepHeraldsDoc)
        // The getter returns the simulator's own post-selection, which keeps the simulator alive. Made without
        // is_method, it is a plain built-in function, which Python calls without packing its argument in a tuple.
        .def_property("postselect", py::cpp_function([](const pybind_internals::SelfObject<Simulator>& self) {
                          // The SelfObject argument supplies both the C++ simulator and its Python
                          // object, and the Python object is handed to referenceInto as the owner
                          // of the returned reference. The setter below copies the given
                          // PostSelect into the field, and none(false) makes it reject None with a
                          // TypeError before any conversion.
                          return pybind_internals::referenceInto(self.value().postselect, self.object());
                      }),
                      py::cpp_function([](Simulator& self, const PostSelect& value) { self.postselect = value; },
                                       py::is_method(cls), py::arg("value").none(false)),
                      docs.postselect)
        .def_readwrite("differentiate_perf", &Simulator::differentiate_perf, differentiatePerfDoc)
        .def(
            "set_detectors",
            [](Simulator& self, const std::vector<std::string>& serialized_detectors) {
                // The serialized detectors are parsed first; if makeDetectors throws,
                // set_detectors is never called and the simulator keeps the detectors it already
                // had.
                self.set_detectors(Serial::makeDetectors(serialized_detectors));
            },
            py::arg("serialized_detectors"), docs.setDetectors)
        .def("get_physical_perf", &Simulator::get_physical_perf, docs.physicalPerf)
        .def("get_logical_perf", &Simulator::get_logical_perf, docs.logicalPerf);
}

}  // namespace

// SamplingSimulator.
namespace {

using simulators::SamplingSimulator;

// Assigned to __doc__ after every member is bound, since the class is created without a docstring.
constexpr const char* samplingClassDoc = R"doc(Sampling simulator: noisy output samples of a linear-optical circuit

Simulates a sampling by means of a perfect sampling algorithm, so as to take advantage of a parallel sampling
algorithm that computes several output states at once, while taking noise and post-processing (heralds,
post-selection, detector characteristics) into account.

:param sampling_backend: An instance of one of the module's sampling back-ends, such as ``Clifford2017``, shared
    with the simulator: a unitary set on it later is the one the simulator uses.
)doc";

// Passed as the minPhotons entry of SharedDocs; the strong simulator's counterpart speaks of
// probabilities instead of kept states.
constexpr const char* samplingMinPhotonsDoc =
    R"doc(The minimum number of detected photons in any resulting state, excluding heralds.

States without enough photons are not kept, and count into the physical performance.
)doc";

// Bound to the heralds field directly, unlike StrongSimulator, which goes through getHeralds and
// setHeralds.
constexpr const char* samplingHeraldsDoc = R"doc(Heralds: a map from mode to the wanted number of detected photons.

States that do not fulfil them are rejected and counted into the logical performance.
)doc";

// Passed as the postselect entry of SharedDocs for the sampling simulator.
constexpr const char* samplingPostselectDoc = R"doc(The PostSelect that every sample has to fulfil.

Rejected states go into the logical performance. Reading gives a view of the simulator's own post-selection;
assigning copies the given one.
)doc";

// Documents progress_callback, a field bound with def_readwrite; pybind11/functional.h converts
// between a Python callable and the stored std::function in both directions.
constexpr const char* samplingCallbackDoc = R"doc(A Python callable that monitors the sampling and may stop it.

Its signature is Callable[[progress: float[0, 1], message: str], bool]. It is called with 0.0 when the sampling
starts, then once per ``callback_interval`` with the progress, and with 1.0 once the sampling has ended. A True
result of a call in between stops the sampling, which returns the samples drawn so far; the results of the first
(0.0) and the last (1.0) calls are ignored. None removes any callback.
)doc";

// The getter goes through intervalSeconds, so a stored 1500 ms reads back as 1.5 and a stored 0 as
// 0.0; the setter goes through callbackIntervalMs.
constexpr const char* samplingIntervalDoc = R"doc(The time between two calls of the progress callback, in seconds.

Stored in whole milliseconds (truncated toward zero); 0 or less calls the callback without pause, whether the
sampling goes through the noisy workers or straight to the back-end (a perfect source with nothing to select).
The results of the first (0.0) and the last (1.0) calls are ignored.
)doc";

// Passed as the setDetectors entry, documenting the defShared binding that parses the strings
// through Serial::makeDetectors.
constexpr const char* samplingSetDetectorsDoc =
    R"doc(Set the detectors applied to each sample before the logical selection.

Either an empty list, which applies no detector (as if all were perfect), or one detector per mode of the circuit
and input state. An empty string stands for a perfect detector.

:param serialized_detectors: a list of detectors serialized as byte strings
)doc";

// The sampling and strong performance docstrings differ only in the run they name.
constexpr const char* samplingPhysicalPerfDoc =
    "The physical performance computed by the last call of samples; call it after that call.\n";

constexpr const char* samplingLogicalPerfDoc =
    "The logical performance computed by the last call of samples; call it after that call.\n";

// Given only to the first samples overload; pybind11 gathers the docstrings of all overloads into
// the one method's __doc__, so the second overload needs none.
constexpr const char* samplesDoc = R"doc(Run a noisy sampling simulation.

Two call forms: ``samples(svd, max_samples, max_shots)`` with an ``SVDistribution`` of input states, or
``samples(source, perfect_input, max_samples, max_shots)`` with a ``Source`` and the perfect input ``FockState``.
``max_samples`` and ``max_shots`` act as a dual threshold: the acquisition stops as soon as one of them is reached.
A sample is any sampled state that passes all selections, a shot any sampled state with at least one photon. None
for ``max_shots`` means no limit. Ctrl-C, or a progress callback returning True, stops the sampling and returns the
samples drawn so far.

:return: The sampled states, as a ``BSSamples``
)doc";

}  // namespace

// Binds the constructor, then the shared members, then the sampling-only ones, and sets the class
// docstring last.
void registerSamplingSimulator(py::module_& m) {
    // The only constructor takes the back-end as a std::shared_ptr<Backend::Clifford2017>, so the
    // simulator and the Python back-end object hold the same instance.
    py::classh<SamplingSimulator> cls(m, "SamplingSimulator");
    // none(false): a simulator always holds a back-end, so None matches no overload.
    cls.def(
        py::init([](std::shared_ptr<Backend::Clifford2017> backend) { return SamplingSimulator(std::move(backend)); }),
        py::arg("sampling_backend").none(false));
    // The brace list follows the field order of SharedDocs: minimum photons, post-selection,
    // detectors, then physical and logical performance.
    defShared(cls, {samplingMinPhotonsDoc, samplingPostselectDoc, samplingSetDetectorsDoc, samplingPhysicalPerfDoc,
                    samplingLogicalPerfDoc});
    // With pybind11/stl.h, reading heralds returns a converted copy of the map, so changing that
    // dict in place leaves the simulator unchanged; a new dict has to be assigned.
    cls.def_readwrite("heralds", &SamplingSimulator::heralds, samplingHeraldsDoc)
        .def_readwrite("progress_callback", &SamplingSimulator::progress_callback, samplingCallbackDoc)
        .def_property(
            "callback_interval",
            [](const SamplingSimulator& self) { return intervalSeconds(self.callback_interval_ms); },
            [](SamplingSimulator& self, double seconds) { self.callback_interval_ms = callbackIntervalMs(seconds); },
            samplingIntervalDoc)
        .def(
            "samples",
            [](SamplingSimulator& self, const StateVectorDistribution& svd, int64_t max_samples,
               std::optional<int64_t> max_shots) {
                // Lives for the whole call, including the conversion on the next line, and is
                // destroyed on return or when an exception leaves the lambda.
                ArmedInterrupt armed;
                // The samples become their Python object within armed's lifetime, unlike
                // probs_svd, whose result pybind11 converts after its lambda has returned.
                return large_results::samplesObject(self.samples(svd, max_samples, max_shots));
            },
            py::arg("svd").none(false), py::arg("max_samples"), py::arg("max_shots").none(true), samplesDoc)
        .def(
            "samples",
            [](SamplingSimulator& self, const Source& source, const FockState& perfect_input, int64_t max_samples,
               std::optional<int64_t> max_shots) {
                // Same shape as the first overload, for a Source and a perfect input state.
                // py::pos_only after the last argument makes every argument of this overload
                // positional-only, so a call by keyword can match only the first overload.
                ArmedInterrupt armed;
                return large_results::samplesObject(self.samples(source, perfect_input, max_samples, max_shots));
            },
            py::arg("source").none(false), py::arg("perfect_input").none(false), py::arg("max_samples"),
            py::arg("max_shots").none(true), py::pos_only());
    cls.attr("__doc__") = samplingClassDoc;
}

// StrongSimulator.
namespace {

// Set as StrongSimulator's __doc__ at the end of registerStrongSimulator.
constexpr const char* strongClassDoc = R"doc(Strong simulator: the exact output distribution of a linear-optical circuit

Computes every output probability of the circuit held by a strong back-end for a mixed, noisy or superposed input
(an ``SVDistribution``) or for an imperfect source, and applies detector models, heralds and a post-selection. The
share of the input kept by the photon filter and the detectors is the physical performance, the share of that
which meets the heralds and the post-selection the logical performance.

:param sampling_backend: The strong back-end (``SLOS``, ``SLOS_V2``, ``SLOS_V3`` or ``SLAP``), shared with the
    simulator: a unitary set on it later is the one the simulator uses.
)doc";

constexpr const char* minPhotonsDoc =
    R"doc(The minimum number of detected photons in any resulting state, excluding heralds.

States without enough photons are removed, and their probability goes into the physical performance.
)doc";

constexpr const char* heraldsDoc = R"doc(Heralds: a map from mode to the wanted number of detected photons.

States that do not fulfil them are rejected, and their probability goes into the logical performance.
)doc";

constexpr const char* postselectDoc = R"doc(The PostSelect that every resulting state has to fulfil.

Rejected states go into the logical performance. Reading gives a view of the simulator's own post-selection;
assigning copies the given one.
)doc";

// Documents rel_precision, bound read-write with no range check.
constexpr const char* relPrecisionDoc = "Precision relative to the highest probability of interest in probs_svd\n";

// Documents use_vector_cache, a plain read-write field.
constexpr const char* vectorCacheDoc =
    "Whether or not to use vector cache. Speed and memory may depend on this value and whether the results are "
    "sparse or not\n";

// Unlike the sampling interval, this one is kept in progress.interval_ms, with the same
// conversions through intervalSeconds and callbackIntervalMs.
constexpr const char* intervalDoc = R"doc(The least time between two calls of the progress callback, in seconds.

Stored in whole milliseconds (truncated toward zero); 0 or less calls the callback at every progress point.
)doc";

constexpr const char* setDetectorsDoc =
    R"doc(Set the detectors applied to each output state before the logical selection.

Either an empty list, which applies no detector (as if all were perfect), or one detector per mode of the circuit
and input state. An empty string stands for a perfect detector.

:param serialized_detectors: a list of detectors serialized as byte strings
)doc";

constexpr const char* physicalPerfDoc =
    "The physical performance computed by the last call of probs_svd; call it after that call.\n";

constexpr const char* logicalPerfDoc =
    "The logical performance computed by the last call of probs_svd; call it after that call.\n";

// Given to the first probs_svd overload only; pybind11 shows it for both overloads.
constexpr const char* probsSvdDoc = R"doc(Compute the output probability distribution.

Two call forms: ``probs_svd(svd)`` with an ``SVDistribution`` of input states, or
``probs_svd(source, expected_input)`` with a ``Source`` and the perfect input ``FockState``. Returns the
post-selected output distribution as an ``FSDistribution``. The physical performance (from the filter on detected
photons and the detectors) and the logical performance (from the heralds and the post-selection) are read
afterwards with ``get_physical_perf`` and ``get_logical_perf``.

Every run sets the back-end's mask (none when the heralds are not imposed through it); on ``SLOS_V2`` and
``SLOS_V3`` that slot also holds a post-selection set with ``set_post_select``, which a run therefore replaces.
Ctrl-C, or a progress callback returning True, raises KeyboardInterrupt "Cancel requested.".
)doc";

// Adds one constructor overload for a back-end type; pybind11 tries the overloads in registration
// order and calls the first whose argument converts to std::shared_ptr<BackendClass>.
template <class BackendClass>
void defStrongConstructor(py::class_<StrongSimulator, py::smart_holder>& cls) {
    // none(false): an empty back-end would leave the simulator without one, so None matches no overload.
    cls.def(py::init([](std::shared_ptr<BackendClass> backend) { return StrongSimulator(std::move(backend)); }),
            py::arg("sampling_backend").none(false));
}

}  // namespace

void registerStrongSimulator(py::module_& m) {
    // Spelled out as py::class_ with py::smart_holder, which is the type that defStrongConstructor
    // takes.
    py::class_<StrongSimulator, py::smart_holder> cls(m, "StrongSimulator");
    // SLOS, SLOS_V2, SLOS_V3 and SLAP each get their own overload; a back-end of any other type
    // matches none of them and raises TypeError.
    defStrongConstructor<Backend::SLOS>(cls);
    defStrongConstructor<Backend::SLOS_V2>(cls);
    defStrongConstructor<Backend::SLOS_V3>(cls);
    defStrongConstructor<Backend::SLAP>(cls);
    defShared(cls, {minPhotonsDoc, postselectDoc, setDetectorsDoc, physicalPerfDoc, logicalPerfDoc});
    // heralds goes through getHeralds and setHeralds, while progress_callback and
    // callback_interval reach into the progress member; reading progress_callback gives a callable
    // converted from the stored std::function.
    cls.def_property("heralds", &StrongSimulator::getHeralds, &StrongSimulator::setHeralds, heraldsDoc)
        .def_readwrite("rel_precision", &StrongSimulator::rel_precision, relPrecisionDoc)
        .def_readwrite("use_vector_cache", &StrongSimulator::use_vector_cache, vectorCacheDoc)
        .def_property(
            "progress_callback", [](const StrongSimulator& self) { return self.progress.callback; },
            [](StrongSimulator& self, ProgressCallback callback) { self.progress.callback = std::move(callback); },
            callbackDoc)
        .def_property(
            "callback_interval", [](const StrongSimulator& self) { return intervalSeconds(self.progress.interval_ms); },
            [](StrongSimulator& self, double seconds) { self.progress.interval_ms = callbackIntervalMs(seconds); },
            intervalDoc)
        .def(
            "probs_svd",
            [](StrongSimulator& self, const StateVectorDistribution& svd) {
                // As in samples, the armed object spans the computation; here pybind11 converts
                // the returned distribution after the lambda ends, that is, after armed is
                // destroyed.
                ArmedInterrupt armed;
                return self.probs_svd(svd);
            },
            py::arg("svd").none(false), probsSvdDoc)
        .def(
            "probs_svd",
            [](StrongSimulator& self, const Source& source, const FockState& expected_input) {
                // Second overload, taking a Source plus the expected perfect input; it is
                // positional-only like the sampling simulator's second samples overload.
                ArmedInterrupt armed;
                return self.probs_svd(source, expected_input);
            },
            py::arg("source").none(false), py::arg("expected_input").none(false), py::pos_only());
    cls.attr("__doc__") = strongClassDoc;
}
