// python/bind_optimizer.cpp: CircuitOptimizer and RectangularDecomposer; circuits cross as serialized bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/circuit_optimizer.h"
#include "optimizer/rectangular_decomposer.h"
#include "runtime/interrupt.h"
#include "python/bindings.h"
#include "python/strict_array.h"
#include "serial/circuit_serializer.h"

namespace {

using cdouble = std::complex<double>;
/// With noconvert(): exactly complex128 in C order, anything else is refused by the overload resolution.
using ComplexArray = py::array_t<cdouble, py::array::c_style>;

/// A copy of a two-dimensional array.
Backend::ComplexMatrix matrixOf(const ComplexArray& a, const char* function) {
    // The check runs first, so shape(1) is only read on an array that strict_array::check accepted
    // as two-dimensional. The calling function's name is handed to the check alongside the
    // argument label.
    strict_array::check(a, {function, "the matrix", strict_array::Dimensions::two});
    Backend::ComplexMatrix m(a.shape(0), a.shape(1));
    // Copies rows*cols elements flat, in the array's C order, into m's storage. noconvert together
    // with c_style makes the source a contiguous complex128 buffer, so no strides need handling.
    std::copy(a.data(), a.data() + a.size(), m.data());
    return m;
}

// The result is wrapped in py::bytes because a returned std::string would be turned into a Python
// str by UTF-8 decoding, which fails on binary serialized data.
py::bytes serialized(const Circuit::CompositeCircuit& circuit) { return py::bytes(Serial::serializeCircuit(circuit)); }

}  // namespace

constexpr const char* kOptimizerDoc =
    "CircuitOptimizer fits a unitary matrix on an interferometer containing variable parameters.\n\n"
    "A gradient descent algorithm is used to get as close as possible to the unitary matrix. The distance between "
    "the target and the result is computed with fidelity.\n\n"
    ":param target_matrix: Unitary matrix to fit\n"
    ":param serial_circuit: Byte representation of a unitary circuit serialised with the specialised protobuf call\n"
    ":param empty_modes: Optional list of modes where there won't be any input. Knowing this information makes the "
    "gradient descent easier\n    (quicker, better fidelity on the remaining columns)\n";
constexpr const char* kOptimizeTrialsDoc =
    "Start the gradient descent algorithm multiple times, from arbitrary starting points.\n\n"
    ":param max_trials: Number of gradient descent algorithms to run (default 4). Several CPU cores may be used to "
    "run them parallely (see corvalith.Config for additional information)\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised protobuf call\n";
constexpr const char* kOptimizeGuessDoc =
    "Start the gradient descent algorithm from guessed starting points.\n\n"
    ":param first_guess: Guessed optimized parameters\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised protobuf call\n";
constexpr const char* kSetThresholdDoc =
    "Set a fidelity threshold.\n\nGradient descent algorithm will try to match this threshold before stopping.\n\n"
    ":param threshold: Fidelity threshold (typically 1e-6)\n";
constexpr const char* kSetMaxTimeDoc =
    "Set a time limit for a single gradient descent.\n\n:param max_time: Time (in seconds) which stops the trial "
    "when exceeded\n";
constexpr const char* kSetMaxEvalDoc =
    "Set a maximum number of iterations in a single gradient descent.\n\n:param max_eval: Number of iterations "
    "which stops a trial when exceeded\n";

void registerCircuitOptimizer(py::module_& m) {
    using Python::CircuitOptimizerWrapper;
    py::classh<CircuitOptimizerWrapper> cls(m, "CircuitOptimizer");
    // random_seed defaults to None, which reaches the wrapper as an empty std::optional;
    // empty_modes defaults to an empty list.
    cls.def(py::init([](const ComplexArray& target, const std::string& serial_circuit,
                        const std::vector<int>& empty_modes, std::optional<uint32_t> random_seed) {
                // "__init__" is the function name given to matrixOf's check; the serialized
                // circuit is passed on exactly as received.
                return CircuitOptimizerWrapper(matrixOf(target, "__init__"), serial_circuit, empty_modes, random_seed);
            }),
            py::arg("target_matrix").noconvert(), py::arg("serial_circuit"),
            py::arg("empty_modes") = std::vector<int>{}, py::arg("random_seed") = py::none())
        .def(
            "optimize",
            [](CircuitOptimizerWrapper& self, int32_t max_trials) {
                std::string bytes;
                {
                    // The result is stored in bytes inside an inner scope, so ArmedInterrupt is
                    // destroyed before the Python bytes object is built.
                    ArmedInterrupt armed;  // the trials never touch Python, so the lock stays held
                    bytes = self.optimize(max_trials);
                }
                // The result is returned as py::bytes, not str, for the same reason as in
                // serialized().
                return py::bytes(bytes);
            },
            py::arg("max_trials") = 4, kOptimizeTrialsDoc)
        .def(
            "optimize",
            [](CircuitOptimizerWrapper& self, std::vector<double> first_guess) {
                // A call with no argument matches the max_trials overload first, because it is
                // defined first, and so runs 4 trials. A list of floats fails the int32_t
                // conversion there and lands in this overload.
                std::string bytes;
                {
                    ArmedInterrupt armed;
                    // first_guess is taken by value, so it can be moved into optimize without a
                    // further copy.
                    bytes = self.optimize(std::move(first_guess));
                }
                return py::bytes(bytes);
            },
            py::arg("first_guess") = std::vector<double>{}, kOptimizeGuessDoc)
        .def("set_threshold", &CircuitOptimizerWrapper::setThreshold, py::arg("threshold"), kSetThresholdDoc)
        .def("set_max_time_per_trial", &CircuitOptimizerWrapper::setMaxTimePerTrial, py::arg("max_time"),
             kSetMaxTimeDoc)
        .def("set_max_eval_per_trial", &CircuitOptimizerWrapper::setMaxEvalPerTrial, py::arg("max_eval"),
             kSetMaxEvalDoc)
        .def_property_readonly("fidelity", &CircuitOptimizerWrapper::fidelity,
                               ":return: The computed fidelity for the latest optimisation");
    // The docstring is attached after all methods are defined.
    cls.attr("__doc__") = kOptimizerDoc;
}

void registerRectangularDecomposer(py::module_& m) {
    using Circuit::RectangularDecomposer;
    py::classh<RectangularDecomposer>(m, "RectangularDecomposer")
        .def(py::init<double>(), py::arg("precision") = 1e-6)
        .def(
            "decompose",
            [](RectangularDecomposer& self, const ComplexArray& target, bool add_phase_correction) {
                // The return of decompose is not used. The circuit comes from getInterferometer,
                // the same call get_interferometer makes, dereferenced and serialized with the
                // requested phase-correction flag.
                self.decompose(matrixOf(target, "decompose"));
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("target").noconvert(), py::arg("add_phase_correction") = false)
        .def(
            "get_interferometer",
            [](const RectangularDecomposer& self, bool add_phase_correction) {
                // No matrix is taken here: it serializes whatever interferometer the decomposer
                // holds from its earlier calls.
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("add_phase_correction") = false)
        .def("set_precision", &RectangularDecomposer::setPrecision, py::arg("precision"))
        .def("get_precision", &RectangularDecomposer::precision);
}
