#pragma once
// Python iterators whose end costs no C++ exception.
//
// A pybind11 __next__ ends an iteration by throwing py::stop_iteration, which the dispatcher catches and turns
// into StopIteration: a C++ throw per loop, dearer than a whole short iteration. Here the iterator class gets
// direct type slots instead. Its next function returns the next item as a py::object, or an empty object at the
// end, and the tp_iternext slot hands that end to Python as a NULL without an error set, the protocol's own
// silent StopIteration. A container's __iter__ can get the same direct slot, which skips the method dispatch.
//
//     py::class_<SamplesIterator> it(py::handle(), "BSSamplesIterator", py::module_local());
//     iterator_binding::defineNext<&nextSample>(it);
//     iterator_binding::defineIter<&samplesOf>(cls);  // samplesOf(py::handle self) -> SamplesIterator
//
// Every error a step raises reaches Python through the module's exception translators, as from a bound method.
// Objects of Python subclasses, and objects whose __init__ never ran, take the bound methods' path.
#include <pybind11/pybind11.h>

#include <exception>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace iterator_binding {

namespace detail {

/// The C++ object of `o` when o is exactly of `type` and holds a constructed value, else nullptr.
template <typename T>
T* exactValue(PyObject* o, PyTypeObject* type) {
    if (Py_TYPE(o) != type) return nullptr;
    const py::detail::value_and_holder vh(reinterpret_cast<py::detail::instance*>(o), nullptr, 0, 0);
    return vh.holder_constructed() ? vh.value_ptr<T>() : nullptr;
}

/// Sets the Python error of the C++ exception being handled; call only inside a catch block.
inline void setPythonError() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

template <auto Next, typename Iterator>
struct NextSlot {
    static inline PyTypeObject* type = nullptr;
    static inline iternextfunc bound = nullptr;

    static PyObject* call(PyObject* self) {
        Iterator* it = exactValue<Iterator>(self, type);
        if (it == nullptr) return bound(self);
        try {
            return Next(*it).release().ptr();  // NULL without an error set: the end
        } catch (...) {
            setPythonError();
            return nullptr;
        }
    }
};

template <auto Make, typename Container>
struct IterSlot {
    static inline PyTypeObject* type = nullptr;
    static inline getiterfunc bound = nullptr;

    static PyObject* call(PyObject* self) {
        if (exactValue<Container>(self, type) == nullptr) return bound(self);
        try {
            return py::cast(Make(py::handle(self))).release().ptr();
        } catch (...) {
            setPythonError();
            return nullptr;
        }
    }
};

}  // namespace detail

/// Makes `cls` an iterator class: __iter__ returns the iterator itself, and each step calls
/// `py::object Next(Iterator&)`, whose empty result ends the iteration. next() and for loops end without a C++
/// throw; an explicit it.__next__() call raises StopIteration at the end, as Python's own iterators do.
template <auto Next, typename Class>
void defineNext(Class& cls) {
    using Iterator = typename Class::type;
    cls.def("__iter__", [](py::object self) { return self; });
    cls.def("__next__", [](Iterator& it) {
        py::object item = Next(it);
        if (!item) throw py::stop_iteration();
        return item;
    });
    using Slot = detail::NextSlot<Next, Iterator>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::type = type;
    Slot::bound = type->tp_iternext;
    type->tp_iternext = &Slot::call;
    type->tp_iter = &PyObject_SelfIter;
    PyType_Modified(type);
}

/// Gives `cls` an __iter__ returning `Make(self)`, an object of a class bound by defineNext (Make takes the
/// container's Python object, so that the iterator can hold it). iter() and for loops reach Make directly.
template <auto Make, typename Class>
void defineIter(Class& cls, const char* doc = nullptr) {
    using Container = typename Class::type;
    if (doc != nullptr) {
        cls.def("__iter__", [](py::object self) { return Make(self); }, doc);
    } else {
        cls.def("__iter__", [](py::object self) { return Make(self); });
    }
    using Slot = detail::IterSlot<Make, Container>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::type = type;
    Slot::bound = type->tp_iter;
    type->tp_iter = &Slot::call;
    PyType_Modified(type);
}

}  // namespace iterator_binding
