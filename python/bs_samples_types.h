#pragma once
// BSSamples and BSCount cross the Python boundary as their own classes, never as list or dict: every binding
// file that converts them includes this header before anything instantiates their casters.
#include <pybind11/pybind11.h>

#include <memory>

#include "distributions/bs_samples.h"
#include "python/pybind_internals.h"

PYBIND11_MAKE_OPAQUE(BSSamples)
PYBIND11_MAKE_OPAQUE(BSCount)

/// BSSamples objects made directly; the class has the std::unique_ptr holder of py::bind_vector.
using BSSamplesObjects = pybind_internals::DirectObjects<BSSamples, std::unique_ptr<BSSamples>>;
