// Registration of this subsystem's Python classes; empty until the subsystem is built.
#include "python/bindings.h"

void registerSourceSampler(py::module_&) {}
void registerSimpleSourceIterator(py::module_&) {}
void registerSource(py::module_&) {}
