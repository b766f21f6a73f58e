// Registration of this subsystem's Python classes; empty until the subsystem is built.
#include "python/bindings.h"

void registerSamplingSimulator(py::module_&) {}
void registerStrongSimulator(py::module_&) {}
