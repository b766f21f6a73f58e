#pragma once
// Python iterators whose end costs no C++ exception. The iterator class gets a direct next slot and the
// container a direct iter slot (pybind_internals.h): a step returns the next item as a py::object, or an empty
// object at the end, which Python sees as the protocol's own silent StopIteration.
//
//     py::class_<SamplesIterator> it(py::handle(), "BSSamplesIterator", py::module_local());
//     iterator_binding::defineNext<&nextSample>(it);
//     iterator_binding::defineIter<&samplesOf>(cls);  // samplesOf(py::handle self) -> SamplesIterator
//
// Every error a step raises reaches Python through the module's exception translators, as from a bound method.
// Objects of Python subclasses, and objects whose __init__ never ran, take the bound methods' path.
#include <pybind11/pybind11.h>

#include "python/pybind_internals.h"

namespace py = pybind11;

namespace iterator_binding {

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
    pybind_internals::installNextSlot<Next, Iterator>(cls);
}

/// Gives `cls` an __iter__ returning `Make(self)`, an object of a class bound by defineNext (Make takes the
/// container's Python object, so that the iterator can hold it). iter() and for loops reach Make directly.
template <auto Make, typename Class>
void defineIter(Class& cls, const char* doc = nullptr) {
    using Container = typename Class::type;
    cls.def(
        "__iter__", [](py::object self) { return Make(self); }, doc);  // a null doc adds none
    pybind_internals::installIterSlot<Make, Container>(cls);
}

}  // namespace iterator_binding
