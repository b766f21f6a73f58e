#pragma once
// Objects of a bound class come into being only through its constructors (or as results of the core).
//
// `X.__new__(X)` on a bound class normally resolves to the binding layer's base __new__, which makes an object
// whose C++ value was never constructed; every member called on it then reads raw memory and may crash.
// Giving the class a creation slot of its own (which does exactly what the base one does) makes CPython refuse
// that call with a TypeError, for the class and for its Python subclasses, while X(...) works as before.
#include <pybind11/pybind11.h>

namespace bare_new_guard {

extern "C" inline PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return pybind11::detail::pybind11_object_new(type, args, kwargs);
}

/// Installs the class's own creation slot; call once, right after the class object is made.
inline void refuseBareNew(const pybind11::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = &newInstance;
    PyType_Modified(type);
}

}  // namespace bare_new_guard
