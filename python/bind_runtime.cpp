// python/bind_runtime.cpp: the Config class and set_seed.
#include "python/bindings.h"
#include "runtime/config.h"
#include "runtime/random.h"

namespace {

// Attached as Config's class docstring; the properties it describes are the three bound in
// registerConfig below.
constexpr const char* configDoc = R"doc(Corvalith global configuration

All its members are statically accessed and there is no need to create an instance of this class.

Static properties:

* ``compute_max_thread_count`` - Maximum number of CPU threads to use for parallel algorithms.

    By default, `corvalith` uses as many CPU cores as possible.

    Current parallel algorithms are:

    * CircuitOptimizer
    * Clifford & Clifford sampling back-end
    * Permanent computation
    * Permanent estimate with Gurvits method
    * Noisy Sampling Simulator
* ``use_single_precision`` - Switch between single and double precision for algorithms which supports it (currently, only Clifford & Clifford back-end).
    When `True` set the floating point precision to 32 bits (64 bits per complex value), 64 bits otherwise (128 bits per complex value)
* ``unitary_check_precision`` - Precision to use when testing whether a matrix is unitary or not. It might be required to increase this value for larger matrices.
    Default is the same value as in numpy (1e-6).

Usage example:

>>> import corvalith as cz
>>> cz.Config.unitary_check_precision = 1e-4
)doc";

// Docstring of the module function set_seed, which registerSetSeed binds.
constexpr const char* setSeedDoc = R"doc(Fix a seed in the random number generator through the whole library.
This call is thread safe and parallel computations are deterministic once a seed has been set.

:param seed: The seed value
)doc";

}  // namespace

// Each static property ignores its class argument and reads or writes the single object returned
// by config(), so a value set from Python holds for every later reader of config().
// unitary_check_precision is written through setUnitaryCheckPrecision rather than by a plain field
// store.
void registerConfig(py::module_& m) {
    // No constructor is bound, so calling Config() from Python raises TypeError; the class serves
    // only to hold the static properties.
    py::class_<Config>(m, "Config", configDoc)
        .def_property_static(
            "compute_max_thread_count", [](const py::object&) { return config().compute_max_thread_count; },
            // Signed on the way in, so that -1 is stored as its 32-bit pattern.
            [](const py::object&, int32_t value) { config().compute_max_thread_count = static_cast<uint32_t>(value); })
        .def_property_static(
            "use_single_precision", [](const py::object&) { return config().use_single_precision; },
            [](const py::object&, bool value) { config().use_single_precision = value; })
        .def_property_static(
            "unitary_check_precision", [](const py::object&) { return config().unitary_check_precision; },
            [](const py::object&, double value) { setUnitaryCheckPrecision(value); });
}

void registerSetSeed(py::module_& m) {
    // pybind11 converts the seed to uint32_t, so a negative int or one above 2^32 - 1 matches no
    // overload and raises TypeError before reseedRandomEngine is reached.
    m.def(
        "set_seed", [](uint32_t seed) { reseedRandomEngine(seed); }, py::arg("seed"), setSeedDoc);
}
