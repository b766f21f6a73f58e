// The module entry: the translators of the core's own exceptions and of pybind11's failed allocations, the module
// attributes, then every registration in fixed order.
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "python/bindings.h"
#include "python/pybind_internals.h"
#include "runtime/argument_type_error.h"
#include "runtime/interrupt.h"
#include "runtime/thread_storage.h"

namespace {

void translate_own_exceptions(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const KeyboardInterruptException& e) {
        py::set_error(PyExc_KeyboardInterrupt, e.what());
    } catch (const ArgumentTypeError& e) {
        py::set_error(PyExc_TypeError, e.what());
    }
}

/// pybind11 reports a Python object that it could not make (a tuple, bytes, a list...) as a std::runtime_error
/// "Could not allocate ... object!", with Python's MemoryError still set: that MemoryError is raised as it is.
void keep_pending_memory_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const std::runtime_error&) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    }
}

void module_body(py::module_& m) {
    // The importing thread takes its thread-local storage before anything here can throw; a thread that could not
    // tries again at its first call, which the guard below makes every call begin with.
    (void)threadLocalStorageClaimed();
    py::register_exception_translator(translate_own_exceptions);
    py::register_local_exception_translator(keep_pending_memory_error);
    // Only the flag is cleared here: SIGINT is taken over by each long call for its own duration, so that
    // Ctrl-C keeps interrupting plain Python code after the import.
    clearInterrupt();
    m.doc() = "Optimized C++ classes and functions";
    m.attr("__version__") = CORVALITH_VERSION;

    // Classes that other extension modules sharing the binding layer registered before ours are left alone.
    const auto before = pybind_internals::registeredTypes();
    const std::unordered_set<PyTypeObject*> foreignTypes(before.begin(), before.end());

    // A signature is rendered when its function is registered: a class used by later registrations
    // must be registered first, so this order is part of the module's interface.
    registerPermanents(m);
    registerAnnotation(m);
    registerParsedBasicState(m);
    registerAnnotatedFockState(m);
    registerFockState(m);
    registerNoisyFockState(m);
    registerStateVector(m);
    registerFsClasses(m);
    registerPostSelect(m);
    registerCircuitOptimizer(m);
    registerRectangularDecomposer(m);
    registerSLOS(m);
    registerSLAP(m);
    registerClifford2017(m);
    registerLogging(m);
    registerConfig(m);
    registerSetSeed(m);
    registerBSCount(m);
    registerBSSamples(m);
    registerFSDistribution(m);
    registerSVDistribution(m);
    registerSourceSampler(m);
    registerSimpleSourceIterator(m);
    registerSource(m);
    registerSamplingSimulator(m);
    registerStrongSimulator(m);

    // Every class registered above, its iterator and view classes included, refuses X.__new__(X), and an allocation
    // failing while an object of it or of a Python subclass of it is made or set up is a MemoryError.
    std::vector<PyTypeObject*> ownTypes;
    for (PyTypeObject* type : pybind_internals::registeredTypes())
        if (!foreignTypes.contains(type)) ownTypes.push_back(type);
    for (PyTypeObject* type : ownTypes) {
        pybind_internals::refuseBareNew(type);
        pybind_internals::checkAllocation(type);
        pybind_internals::checkInstanceSetUp(type);
    }
    pybind_internals::guardEntries(m, ownTypes);
}

}  // namespace

PYBIND11_MODULE(corvalith, m) { module_body(m); }
