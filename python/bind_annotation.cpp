// Registration of this subsystem's Python classes; empty until the subsystem is built.
#include "python/bindings.h"

void registerAnnotation(py::module_&) {}
void registerParsedBasicState(py::module_&) {}
