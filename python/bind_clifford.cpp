// python/bind_clifford.cpp: the sampling back-end Clifford2017.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "backends/clifford2017.h"
#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/large_results.h"
#include "python/pybind_internals.h"
#include "runtime/interrupt.h"

namespace {

using Backend::Clifford2017;

/// A BSSamples already converted to Python. The class is registered after this one, so a plain BSSamples result
/// would show its C++ type in the signature; this one shows the Python class.
struct SamplesName {
    // This text replaces the result type in the signature of samples. It must stay equal to the
    // module-qualified name under which BSSamples is registered.
    static constexpr char name[] = "corvalith.BSSamples";
};
using SamplesObject = pybind_internals::NamedObject<SamplesName>;

// The class constructor below receives this text as the class's Python __doc__.
constexpr const char* classDoc = R"doc(Clifford & Clifford 2017 sampling back-end

Sample generation is spread over several CPU cores; their number is set through the module's ``Config`` class
(``Config.compute_max_thread_count``), and ``Config.use_single_precision`` selects single-precision sampling.
)doc";

constexpr const char* setInputStateDoc = R"doc(Set the input Fock state for the sampling

:param input_state: The input state
)doc";

constexpr const char* setUnitaryDoc = R"doc(Set the unitary matrix to sample on

:param u: The unitary matrix (complex128 array-like, one column per input mode)
)doc";

constexpr const char* sampleDoc = R"doc(Generate one output sample

:return: One possible output state
)doc";

constexpr const char* samplesDoc = R"doc(Generate a list of output samples

Uses the module's internal configuration (``Config``) to parallelise as much as possible.

:param count: The number of samples to draw
:return: A ``BSSamples`` of size ``count`` (fewer when interrupted by Ctrl-C)
)doc";

}  // namespace

// The module m exposes Clifford2017 with a default constructor. __copy__ and __deepcopy__ both
// build a new C++ object through the copy constructor, and the memo dict of __deepcopy__ is
// ignored.
void registerClifford2017(py::module_& m) {
    py::classh<Clifford2017>(m, "Clifford2017", classDoc)
        .def(py::init<>())
        .def("__copy__", [](const Clifford2017& self) { return Clifford2017(self); })
        .def("__deepcopy__", [](const Clifford2017& self, py::dict) { return Clifford2017(self); })
        .def(
            "set_input_state",
            [](Clifford2017& self, const FockState& input_state) { self.set_input_state(input_state); },
            py::arg("input_state"), setInputStateDoc)
        .def(
            "set_unitary", [](Clifford2017& self, Backend::ComplexMatrix u) { self.set_unitary(std::move(u)); },
            py::arg("u"), setUnitaryDoc)
        .def(
            "sample",
            [](Clifford2017& self) {
                // The guard lives until sample() has returned its value, so the whole draw runs
                // with Ctrl-C armed.
                ArmedInterrupt armed;  // the workers never touch Python, so the lock stays held
                return self.sample();
            },
            sampleDoc)
        .def(
            "samples",
            [](Clifford2017& self, uint32_t count) {
                // result is declared outside the inner block so that the guard is released before
                // the samples are converted into a Python object.
                BSSamples result;
                {
                    ArmedInterrupt armed;
                    // count is a uint32_t, so pybind11 refuses a negative Python int before this
                    // line runs. When a Ctrl-C stops the draw, result holds the samples drawn so
                    // far.
                    result = self.samples(count);
                }
                // The move hands the sample buffer to large_results::samplesObject. Wrapping the
                // result in SamplesObject only changes the declared return type, so the signature
                // shows corvalith.BSSamples.
                return SamplesObject(large_results::samplesObject(std::move(result)));
            },
            py::arg("count"), samplesDoc);
}
