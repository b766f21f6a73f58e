#pragma once
// The registration functions that the module entry calls, in its fixed order (see module.cpp).
#include <pybind11/pybind11.h>

namespace py = pybind11;

void registerPermanents(py::module_& m);             // bind_permanents.cpp
void registerAnnotation(py::module_& m);             // bind_annotation.cpp
void registerParsedBasicState(py::module_& m);       // bind_annotation.cpp
void registerAnnotatedFockState(py::module_& m);     // bind_annotated_state.cpp
void registerFockState(py::module_& m);              // bind_fock_state.cpp
void registerNoisyFockState(py::module_& m);         // bind_noisy_state.cpp
void registerStateVector(py::module_& m);            // bind_state_vector.cpp
void registerFsClasses(py::module_& m);              // bind_fockspace.cpp
void registerPostSelect(py::module_& m);             // bind_postselect.cpp
void registerCircuitOptimizer(py::module_& m);       // bind_optimizer.cpp
void registerRectangularDecomposer(py::module_& m);  // bind_optimizer.cpp
void registerSLOS(py::module_& m);                   // bind_slos.cpp
void registerSLAP(py::module_& m);                   // bind_slap.cpp
void registerClifford2017(py::module_& m);           // bind_clifford.cpp
void registerLogging(py::module_& m);                // bind_logging.cpp
void registerConfig(py::module_& m);                 // bind_runtime.cpp
void registerSetSeed(py::module_& m);                // bind_runtime.cpp
void registerBSCount(py::module_& m);                // bind_samples.cpp
void registerBSSamples(py::module_& m);              // bind_samples.cpp
void registerFSDistribution(py::module_& m);         // bind_fs_distribution.cpp
void registerSVDistribution(py::module_& m);         // bind_sv_distribution.cpp
void registerSourceSampler(py::module_& m);          // bind_source.cpp
void registerSimpleSourceIterator(py::module_& m);   // bind_source.cpp
void registerSource(py::module_& m);                 // bind_source.cpp
void registerSamplingSimulator(py::module_& m);      // bind_simulators.cpp
void registerStrongSimulator(py::module_& m);        // bind_simulators.cpp
