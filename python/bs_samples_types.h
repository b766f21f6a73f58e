#pragma once
// BSSamples and BSCount cross the Python boundary as their own classes, never as list or dict: every binding
// file that converts them includes this header before anything instantiates their casters.
#include <pybind11/pybind11.h>

#include "distributions/bs_samples.h"

PYBIND11_MAKE_OPAQUE(BSSamples)
PYBIND11_MAKE_OPAQUE(BSCount)
