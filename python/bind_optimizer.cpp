// python/bind_optimizer.cpp: CircuitOptimizer and RectangularDecomposer; circuits cross as serialized bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <sstream>
#include <string>

#include "optimizer/rectangular_decomposer.h"
#include "python/bindings.h"
#include "serial/circuit_serializer.h"

namespace {

using cdouble = std::complex<double>;
/// With noconvert(): exactly complex128 in C order, anything else is refused by the overload resolution.
using ComplexArray = py::array_t<cdouble, py::array::c_style>;

/// A copy of a two-dimensional array.
Backend::ComplexMatrix matrixOf(const ComplexArray& a, const char* function) {
    if (a.ndim() != 2)
        throw py::type_error(std::string(function) +
                             "(): incompatible function arguments: the matrix must have two dimensions");
    Backend::ComplexMatrix m(a.shape(0), a.shape(1));
    std::copy(a.data(), a.data() + a.size(), m.data());
    return m;
}

py::bytes serialized(const Circuit::CompositeCircuit& circuit) {
    std::ostringstream out;
    Serial::serializeCircuit(circuit, out);
    return py::bytes(out.str());
}

}  // namespace

void registerCircuitOptimizer(py::module_&) {}

void registerRectangularDecomposer(py::module_& m) {
    using Circuit::RectangularDecomposer;
    py::classh<RectangularDecomposer>(m, "RectangularDecomposer")
        .def(py::init<double>(), py::arg("precision") = 1e-6)
        .def(
            "decompose",
            [](RectangularDecomposer& self, const ComplexArray& target, bool add_phase_correction) {
                self.decompose(matrixOf(target, "decompose"));
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("target").noconvert(), py::arg("add_phase_correction") = false)
        .def(
            "get_interferometer",
            [](const RectangularDecomposer& self, bool add_phase_correction) {
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("add_phase_correction") = false)
        .def("set_precision", &RectangularDecomposer::setPrecision, py::arg("precision"))
        .def("get_precision", &RectangularDecomposer::precision);
}
