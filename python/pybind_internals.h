#pragma once
// Every use of pybind11's private interface (pybind11::detail and the layout of its instances) by the bindings,
// so that a pybind11 upgrade is checked against this file alone. Written against pybind11 3.x. The other binding
// files extend pybind11 only through its documented points: py::class_, type casters, exception translators.
//
// Most of what is here replaces a CPython slot of one bound class by a direct one. Python derives a slot from
// each bound special method (hash, ==, len, iter, next, call): every use then looks the method up and goes
// through pybind11's overload dispatch, which costs more than the operation itself. A direct slot answers for
// the objects of exactly that class whose value was constructed, and hands every other case (other operand
// types, Python subclasses, a failing fast path) to the slot Python derived, so that results, conversions and
// errors stay those of the bound methods. The figures given with each slot are the best of several runs of
// 10^6 calls from Python: the slot Python derives (the same build with the direct slot left out), then the direct
// slot.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace pybind_internals {

/// The C++ value of `o` when o is exactly of `type` and its value was constructed, else nullptr.
template <typename T>
T* valueOf(PyObject* o, PyTypeObject* type) noexcept {
    if (Py_TYPE(o) != type) return nullptr;
    const py::detail::value_and_holder vh(reinterpret_cast<py::detail::instance*>(o), nullptr, 0, 0);
    return vh.holder_constructed() ? vh.value_ptr<std::remove_const_t<T>>() : nullptr;
}

/// Sets the Python error of the C++ exception being handled, through the module's exception translators as for
/// a bound method. Call only inside a catch block.
inline void setPythonError() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

/// Every Python class registered with the binding layer so far, by any module sharing it.
inline std::vector<PyTypeObject*> registeredTypes() {
    std::vector<PyTypeObject*> types;
    for (const auto& entry : py::detail::get_internals().registered_types_py) types.push_back(entry.first);
    return types;
}

// --- Creation ----------------------------------------------------------------------------------------------------

/// The creation slot of refuseBareNew: exactly pybind11's own.
extern "C" inline PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::detail::pybind11_object_new(type, args, kwargs);
}

/// Lets objects of `cls` come into being only through its constructors (or as results of the core).
/// `X.__new__(X)` on a bound class resolves to pybind11's base __new__, which makes an object whose C++ value was
/// never constructed; every member called on it would read raw memory. A creation slot of the class's own (which
/// does exactly what the base one does) makes CPython refuse that call with a TypeError, for the class and for its
/// Python subclasses, while X(...) works as before. Call once per class.
inline void refuseBareNew(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = &newInstance;
    PyType_Modified(type);
}

// --- Hash, comparison and length ---------------------------------------------------------------------------------

/// hash(), ==, != and len() of a state class, whose objects are dict and set keys everywhere and whose length
/// list() asks for first: hash(s) 160 -> 27 ns, s == t 95 -> 15 ns, len(s) 83 -> 14 ns on a FockState. Each gives
/// what the bound __hash__, __eq__, __ne__ and __len__ give. State needs `std::uint64_t hash()`, `==` and `m()`.
template <typename State>
struct StateSlots {
    static inline PyTypeObject* type = nullptr;
    static inline hashfunc boundHash = nullptr;
    static inline richcmpfunc boundCompare = nullptr;
    static inline lenfunc boundLength = nullptr;

    static Py_hash_t hash(PyObject* self) {
        const State* s = valueOf<const State>(self, type);
        if (s == nullptr) return boundHash(self);
        // What hash() makes of the unsigned value __hash__ returns: the value itself while it fits Py_hash_t,
        // else the hash of that int, its residue modulo 2^61 - 1.
        const std::uint64_t v = s->hash();
        if (v <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return static_cast<Py_hash_t>(v);
        return static_cast<Py_hash_t>(v % ((std::uint64_t{1} << 61) - 1));
    }

    static Py_ssize_t length(PyObject* self) {
        const State* s = valueOf<const State>(self, type);
        return s == nullptr ? boundLength(self) : static_cast<Py_ssize_t>(s->m());
    }

    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        if (op == Py_EQ || op == Py_NE) {
            const State* a = valueOf<const State>(self, type);
            const State* b = valueOf<const State>(other, type);
            if (a != nullptr && b != nullptr) return PyBool_FromLong((*a == *b) == (op == Py_EQ));
        }
        return boundCompare(self, other, op);
    }
};

/// Installs StateSlots<State> on `cls`, after its __hash__, __eq__, __ne__ and __len__ are registered.
template <typename State>
void installStateSlots(const py::handle& cls) {
    using Slots = StateSlots<State>;
    Slots::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slots::boundHash = Slots::type->tp_hash;
    Slots::boundCompare = Slots::type->tp_richcompare;
    Slots::type->tp_hash = &Slots::hash;
    Slots::type->tp_richcompare = &Slots::compare;
    Slots::boundLength = Slots::type->tp_as_sequence->sq_length;
    Slots::type->tp_as_sequence->sq_length = &Slots::length;
    PyType_Modified(Slots::type);
}

// --- Iteration ---------------------------------------------------------------------------------------------------

/// next() of an iterator class: `py::object Next(Iterator&)` returns the next item, or an empty object at the
/// end, which the slot hands to Python as a NULL without an error set, the protocol's own silent StopIteration.
/// A bound __next__ must throw py::stop_iteration at the end, a C++ throw per loop: list() of a 3-mode FockState
/// 5.5 -> 0.25 us, a step of a long iteration 108 -> 25 ns.
template <auto Next, typename Iterator>
struct NextSlot {
    static inline PyTypeObject* type = nullptr;
    static inline iternextfunc bound = nullptr;

    static PyObject* call(PyObject* self) {
        Iterator* it = valueOf<Iterator>(self, type);
        if (it == nullptr) return bound(self);
        try {
            return Next(*it).release().ptr();  // NULL without an error set: the end
        } catch (...) {
            setPythonError();
            return nullptr;
        }
    }
};

/// Installs NextSlot on `cls`, after its __next__ is registered; its __iter__ becomes the identity slot.
template <auto Next, typename Iterator>
void installNextSlot(const py::handle& cls) {
    using Slot = NextSlot<Next, Iterator>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::type = type;
    Slot::bound = type->tp_iternext;
    type->tp_iternext = &Slot::call;
    type->tp_iter = &PyObject_SelfIter;
    PyType_Modified(type);
}

/// iter() of a container class: `Make(py::handle self)` returns the iterator object's C++ value: iter(s) on a
/// FockState 208 -> 139 ns.
template <auto Make, typename Container>
struct IterSlot {
    static inline PyTypeObject* type = nullptr;
    static inline getiterfunc bound = nullptr;

    static PyObject* call(PyObject* self) {
        if (valueOf<Container>(self, type) == nullptr) return bound(self);
        try {
            return py::cast(Make(py::handle(self))).release().ptr();
        } catch (...) {
            setPythonError();
            return nullptr;
        }
    }
};

/// Installs IterSlot on `cls`, after its __iter__ is registered.
template <auto Make, typename Container>
void installIterSlot(const py::handle& cls) {
    using Slot = IterSlot<Make, Container>;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::type = type;
    Slot::bound = type->tp_iter;
    type->tp_iter = &Slot::call;
    PyType_Modified(type);
}

// --- Calls -------------------------------------------------------------------------------------------------------

/// f(x) for a callable class with one argument of exactly the class of Arg, the call made in tight loops
/// (PostSelect on a FockState: 140 -> 42 ns): `bool Call(const Callee&, const Arg&)` answers straight from the
/// type's call slot, without attribute lookup or overload resolution. Every other call, and any call whose
/// Call throws, goes to the bound __call__ overloads, which convert, resolve and raise as usual.
template <typename Callee, typename Arg, auto Call>
struct UnaryCallSlot {
    static inline PyTypeObject* type = nullptr;
    static inline PyTypeObject* argType = nullptr;
    static inline ternaryfunc bound = nullptr;

    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (kwargs == nullptr && PyTuple_GET_SIZE(args) == 1) {
            const Callee* callee = valueOf<const Callee>(self, type);
            const Arg* arg = valueOf<const Arg>(PyTuple_GET_ITEM(args, 0), argType);
            if (callee != nullptr && arg != nullptr) {
                try {
                    return PyBool_FromLong(Call(*callee, *arg));
                } catch (...) {
                    // The bound overload raises it with the module's translation.
                }
            }
        }
        return bound(self, args, kwargs);
    }
};

/// Installs UnaryCallSlot on `cls`, after its __call__ overloads are registered; Arg's class must be registered.
template <typename Callee, typename Arg, auto Call>
void installUnaryCallSlot(const py::handle& cls) {
    using Slot = UnaryCallSlot<Callee, Arg, Call>;
    Slot::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Slot::argType = reinterpret_cast<PyTypeObject*>(py::type::of<Arg>().ptr());
    Slot::bound = Slot::type->tp_call;
    Slot::type->tp_call = &Slot::call;
    PyType_Modified(Slot::type);
}

// --- Signatures --------------------------------------------------------------------------------------------------

/// A Python object that signatures name as the class `Name::name` ("corvalith.BSSamples"): for a result whose
/// class is registered after the function returning it, which would otherwise show its C++ type.
template <typename Name>
class NamedObject : public py::object {
public:
    explicit NamedObject(py::object&& o) : py::object(std::move(o)) {}
};

}  // namespace pybind_internals

namespace pybind11::detail {

template <typename Name>
struct handle_type_name<pybind_internals::NamedObject<Name>> {
    static constexpr auto name = const_name(Name::name);
};

}  // namespace pybind11::detail
