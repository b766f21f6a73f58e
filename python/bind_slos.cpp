// python/bind_slos.cpp: the layered strong back-ends and all_prob_normalize_output.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"
#include "python/bindings.h"
#include "python/bs_samples_types.h"
#include "python/large_results.h"

namespace {

using Backend::IProbBackend;

constexpr const char* normalizeDoc =
    R"doc(Multiply, in place, a vector of reals by the product of the factorials of the photon counts in each
mode of the states of an FSArray

For an FSArray iterating over |3,0>, |2,1> and |0,3>, the three coefficients are 3!*0! = 6, 2!*1! = 2 and
0!*3! = 6.

:param c: the vector of reals (a writeable float64 NumPy array), scaled in place
:param fsa: an FSArray whose size must match the one of the vector
)doc";

IProbBackend& interface(IProbBackend& self) { return self; }

/// The methods that every layered back-end offers, in their registration order up to set_mask. Each setter and
/// result call goes through the interface, so that the class's own implementation runs.
template <class Backend, class Class>
void defineCommonMethods(Class& cls) {
    cls.def(py::init<>())
        .def("__copy__", [](const Backend& self) { return Backend(self); })
        .def("__deepcopy__", [](const Backend& self, const py::dict&) { return Backend(self); })
        .def("set_unitary", &IProbBackend::set_unitary, py::arg("u"))
        .def("set_input_state", &IProbBackend::set_input_state, py::arg("fockstate"))
        .def("all_amplitudes",
             [](Backend& self) { return large_results::numberList(interface(self).all_amplitudes()); })
        .def("all_probabilities",
             [](Backend& self) { return large_results::numberList(interface(self).all_probabilities()); })
        .def("distribution", [](Backend& self) { return interface(self).distribution(); });
}

/// The filtered layered back-ends: the common methods, then the filter, the kernel direction, the index of a
/// state and the output list.
template <class Filtered>
void defineFilteredBackend(py::module_& m, const char* name) {
    py::classh<Filtered> cls(m, name);
    defineCommonMethods<Filtered>(cls);
    cls.def("set_post_select", &Filtered::set_post_select, py::arg("mask"))
        .def("set_mask", &IProbBackend::set_mask, py::arg("mask"))
        .def("set_backward", &Filtered::set_backward, py::arg("bool"))
        .def("get_index", &Filtered::get_index, py::arg())
        .def("get_states", [](Filtered& self) { return large_results::samplesObject(interface(self).get_states()); });
}

}  // namespace

void registerSLOS(py::module_& m) {
    m.def(
        "all_prob_normalize_output",
        [](Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa) {
            Backend::all_prob_normalize_output(c.data(), static_cast<uint64_t>(c.size()), fsa);
        },
        py::arg("c").noconvert(), py::arg("fsa"), normalizeDoc);

    defineFilteredBackend<Backend::SLOS_V2>(m, "SLOS_V2");
    defineFilteredBackend<Backend::SLOS_V3>(m, "SLOS_V3");

    py::classh<Backend::SLOS> slos(m, "SLOS");
    defineCommonMethods<Backend::SLOS>(slos);
    slos.def("set_mask", &IProbBackend::set_mask, py::arg("mask"));
}
