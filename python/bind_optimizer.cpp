// Registration of this subsystem's Python classes; empty until the subsystem is built.
#include "python/bindings.h"

void registerCircuitOptimizer(py::module_&) {}
void registerRectangularDecomposer(py::module_&) {}
