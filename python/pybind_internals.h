#pragma once
// Every use of pybind11's private interface (pybind11::detail and the layout of its instances) by the bindings,
// so that a pybind11 upgrade is checked against this file alone. Written against pybind11 3.1, and only that minor
// release builds it: the dispatcher's calling convention and the steps of an instance's creation and set-up that
// this file wraps are not part of pybind11's interface and changed within 3.x (3.0 dispatches with METH_VARARGS).
// A new release is admitted here, in CMakeLists.txt and in the requirements once this file is checked against it.
// The other binding files extend pybind11 only through its documented points: py::class_, type casters,
// exception translators.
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
#include <pybind11/typing.h>

#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "python/pybind_internals.h wraps pybind11 3.1's private interface; this is another release"
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/thread_storage.h"

namespace py = pybind11;

namespace pybind_internals {

/// The C++ value of `o` when o is exactly of `type` and its value was constructed, else nullptr.
template <typename T>
T* valueOf(PyObject* o, PyTypeObject* type) noexcept {
    if (Py_TYPE(o) != type) return nullptr;
    const py::detail::value_and_holder vh(reinterpret_cast<py::detail::instance*>(o), nullptr, 0, 0);
    return vh.holder_constructed() ? vh.value_ptr<std::remove_const_t<T>>() : nullptr;
}

/// Gives back the object that the last cast began to make, if the cast never finished it (see trackedAlloc).
inline void releaseObjectInMaking() noexcept;

/// Sets the Python error of the C++ exception being handled, through the module's exception translators as for
/// a bound method. Call only inside a catch block.
inline void setPythonError() {
    releaseObjectInMaking();
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

/// The new reference `make()` returns, for a slot: NULL with the Python error set when it throws, as the bound
/// method would raise it.
template <typename Make>
PyObject* newReferenceOrError(Make&& make) {
    try {
        return make().release().ptr();
    } catch (...) {
        setPythonError();
        return nullptr;
    }
}

// --- Entry -------------------------------------------------------------------------------------------------------
//
// A thread's first C++ throw, std::bad_alloc included, needs thread-local blocks that glibc allocates lazily and
// whose allocation failing ends the process. So every call from Python into the module first makes sure the calling
// thread has taken them (threadLocalStorageClaimed(): a pthread key read once it has), and raises MemoryError
// without running anything when there is no room for them.

/// The signature of pybind11's dispatcher, called as kDispatchFlags says.
using FastDispatch = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// The calling convention of pybind11's dispatcher, the only one guardedDispatch can stand in for.
inline constexpr int kDispatchFlags = METH_FASTCALL | METH_KEYWORDS;

/// The dispatcher pybind11 gives each function it binds, as found on the module's functions.
inline FastDispatch boundDispatch = nullptr;

/// The dispatcher of the module's functions: pybind11's, once the calling thread has its storage.
extern "C" inline PyObject* guardedDispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* names) {
    if (!threadLocalStorageClaimed()) {
        PyErr_SetString(PyExc_MemoryError, kNoThreadStorage);
        return nullptr;
    }
    // pybind11 sets up a constructed object after its handlers: what that throws would cross CPython's frames.
    try {
        PyObject* result = boundDispatch(self, args, nargsf, names);
        if (result == nullptr) releaseObjectInMaking();
        return result;
    } catch (...) {
        setPythonError();
        return nullptr;
    }
}

/// Whether a direct slot may run C++ code on the calling thread; sets MemoryError when it may not.
inline bool enterSlot() noexcept {
    if (threadLocalStorageClaimed()) return true;
    PyErr_SetString(PyExc_MemoryError, kNoThreadStorage);
    return false;
}

namespace entry_detail {

/// The qualified names of the classes whose objects pybind11 must not keep alive itself.
using ClassNames = std::vector<std::string>;

/// The attribute of a scope being guarded, named only in an import's error.
struct Attribute {
    const std::string& scope;
    py::handle name;

    std::string text() const { return scope + "." + std::string(py::str(name)); }
};

// Whether the annotation `text` names the class `name` (and not a longer name that starts with it).
inline bool names(std::string_view text, std::string_view name) {
    const auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; };
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !partOfName(text[at - 1])) && (end == text.size() || !partOfName(text[end]))) return true;
    }
    return false;
}

// A function that returns an object of a bound class under reference_internal, which def_property and
// def_readwrite give their getters unasked, has pybind11 keep its object alive (see keepAlive).
inline void refusePybindKeepAlive(const py::detail::function_record* record, const Attribute& where,
                                  const ClassNames& classes) {
    for (; record != nullptr; record = record->next) {
        if (record->policy != py::return_value_policy::reference_internal || record->signature == nullptr) continue;
        const std::string_view signature(record->signature);
        const auto arrow = signature.rfind(") -> ");
        if (arrow == std::string_view::npos) continue;
        const std::string_view returned = signature.substr(arrow + 5);
        for (const std::string& name : classes)
            if (names(returned, name))
                throw std::logic_error("guardEntries: " + where.text() + " returns " + std::string(returned) +
                                       " under return_value_policy::reference_internal, which pybind11 keeps alive "
                                       "by its own keep-alive: return a reference through referenceInto, a value "
                                       "with return_value_policy::move");
    }
}

inline void guardFunction(PyObject* f, const Attribute& where, const ClassNames& classes) {
    if (f == nullptr || !PyCFunction_Check(f)) return;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (self == nullptr || !py::detail::is_function_record_PyObject(self)) return;
    auto* def = const_cast<PyMethodDef*>(reinterpret_cast<PyCFunctionObject*>(f)->m_ml);
    // Another convention would hand guardedDispatch arguments it reads as something else.
    if (def->ml_flags != kDispatchFlags)
        throw std::logic_error(std::string("guardEntries: pybind11 dispatches ") + def->ml_name + " with flags " +
                               std::to_string(def->ml_flags) + ", not METH_FASTCALL | METH_KEYWORDS (" +
                               std::to_string(kDispatchFlags) + "): the module is built against another pybind11");
    const auto dispatch = reinterpret_cast<FastDispatch>(reinterpret_cast<void (*)()>(def->ml_meth));
    const auto guarded = reinterpret_cast<FastDispatch>(&guardedDispatch);
    if (dispatch == guarded) return;  // an overload chain met again under another name
    refusePybindKeepAlive(py::detail::function_record_ptr_from_PyObject(self), where, classes);
    if (boundDispatch == nullptr) boundDispatch = dispatch;
    if (dispatch != boundDispatch) throw std::logic_error("guardEntries: a bound function with another dispatcher");
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guardedDispatch));
}

// The functions behind a class attribute: methods, static and class methods, and the accessors of properties.
inline void guardAttribute(py::handle value, const Attribute& where, const ClassNames& classes) {
    PyObject* v = value.ptr();
    if (PyInstanceMethod_Check(v)) return guardFunction(PyInstanceMethod_GET_FUNCTION(v), where, classes);
    if (PyObject_TypeCheck(v, &PyStaticMethod_Type) || PyObject_TypeCheck(v, &PyClassMethod_Type))
        return guardFunction(value.attr("__func__").ptr(), where, classes);
    if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        // An accessor made with py::is_method is an instance method, as a method is.
        for (const char* accessor : {"fget", "fset", "fdel"}) guardAttribute(value.attr(accessor), where, classes);
        return;
    }
    guardFunction(v, where, classes);
}

inline void guardScope(py::handle scope, const std::string& prefix, const ClassNames& classes,
                       std::unordered_set<PyObject*>& seen) {
    if (!seen.insert(scope.ptr()).second) return;
    const py::dict members =
        PyType_Check(scope.ptr())
            ? py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(scope.ptr())->tp_dict)
            : py::reinterpret_borrow<py::dict>(PyModule_GetDict(scope.ptr()));
    const std::string scopeName = py::str(scope.attr("__name__"));
    for (const auto item : members) {
        const py::handle value = item.second;
        const bool inner = (PyType_Check(value.ptr()) || PyModule_Check(value.ptr())) && py::hasattr(value, "__name__");
        if (inner) {
            const py::object owner = PyModule_Check(value.ptr()) ? value.attr("__name__") : value.attr("__module__");
            const std::string name = py::str(owner);
            if (name == prefix || name.rfind(prefix + ".", 0) == 0) guardScope(value, prefix, classes, seen);
            continue;
        }
        guardAttribute(value, {scopeName, item.first}, classes);
    }
}

}  // namespace entry_detail

/// Makes every function bound in module `m` (its functions, its classes' methods, static methods and properties,
/// its submodules and their classes), and in the classes `types` (those the module registered, wherever they are
/// reachable from), take the calling thread's storage before pybind11 dispatches a call. Call once, after every
/// registration. Throws std::logic_error (the import fails, with its message) when pybind11 dispatches otherwise:
/// with another calling convention, or through another dispatcher; and when one of these functions returns an
/// object of one of `types` under return_value_policy::reference_internal, whose keep-alive is pybind11's own
/// rather than keepAlive.
inline void guardEntries(const py::module_& m, const std::vector<PyTypeObject*>& types) {
    std::unordered_set<PyObject*> seen;
    const std::string name = py::str(m.attr("__name__"));
    entry_detail::ClassNames classes;
    for (PyTypeObject* type : types) classes.emplace_back(type->tp_name);
    entry_detail::guardScope(m, name, classes, seen);
    for (PyTypeObject* type : types) entry_detail::guardScope(reinterpret_cast<PyObject*>(type), name, classes, seen);
    if (boundDispatch == nullptr) throw std::logic_error("guardEntries: no bound function found");
}

/// Every Python class registered with the binding layer so far, by any module sharing it.
inline std::vector<PyTypeObject*> registeredTypes() {
    std::vector<PyTypeObject*> types;
    for (const auto& entry : py::detail::get_internals().registered_types_py) types.push_back(entry.first);
    return types;
}

/// The type object of a bound class.
inline PyTypeObject* typeOf(const py::handle& cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

/// Puts `slot` in the `member` slot of `type` and returns the slot it replaces.
template <typename Slot>
Slot replaceSlot(PyTypeObject* type, Slot PyTypeObject::*member, Slot slot) {
    const Slot replaced = type->*member;
    type->*member = slot;
    PyType_Modified(type);
    return replaced;
}

// --- Creation ----------------------------------------------------------------------------------------------------
//
// pybind11 makes an object in two steps: its creation slot allocates it through the class's allocation slot and
// lays out its value-and-holder records (make_new_instance), and once a constructor or a cast has set the value,
// the class's set-up (type_info::init_instance) enters it in the registry of instances and makes its holder.
// Either step may meet a failed allocation, which pybind11 does not check or does not undo; what follows does both
// for the module's classes and for Python subclasses of them.

/// The allocation slot pybind11 leaves to the bound classes (CPython's generic one), as found on them.
inline allocfunc boundAlloc = nullptr;

namespace creation_detail {

// Frees an object that its class's allocation slot made and nothing touched since, giving back what CPython's
// generic allocation took with it: the garbage collector's link and a reference to a heap class.
inline void freeUnbuilt(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) Py_DECREF(type);
}

// The object that trackedAlloc made last, with a reference of its own, until the object's set-up takes it back.
// A cast lays out the value records of the object it allocated before anyone holds it, and that layout allocates
// for a class with a holder too large to sit in the object (a smart holder): when it fails, this reference is the
// object's only trace. Read and written under the GIL, which every allocation of a Python object holds.
inline PyObject* objectInMaking = nullptr;

// Takes back the reference of trackedAlloc to `object`, if it holds one.
inline void takeBack(PyObject* object) noexcept {
    if (objectInMaking != object) return;
    objectInMaking = nullptr;
    Py_DECREF(object);
}

inline void release(PyObject* object) noexcept {
    auto* inst = reinterpret_cast<py::detail::instance*>(object);
    // Records never laid out: the layout failed and nobody else has the object, which is freed as allocated.
    if (!inst->simple_layout && inst->nonsimple.values_and_holders == nullptr) {
        freeUnbuilt(object);
        return;
    }
    const py::error_scope callError;  // the error of the call that ended, which a deallocation must not see
    Py_DECREF(object);
}

}  // namespace creation_detail

inline void releaseObjectInMaking() noexcept {
    if (creation_detail::objectInMaking != nullptr)
        creation_detail::release(std::exchange(creation_detail::objectInMaking, nullptr));
}

/// The allocation slot of checkAllocation: the class's own, throwing std::bad_alloc where it would return NULL.
inline PyObject* checkedAlloc(PyTypeObject* type, Py_ssize_t items) {
    PyObject* object = boundAlloc(type, items);
    if (object == nullptr) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return object;
}

/// checkedAlloc for a class whose value records pybind11 allocates apart, keeping a reference to the object until
/// its set-up: an object whose cast fails before it hands the object on is freed when the call ends in the error,
/// or when the next such object is made.
inline PyObject* trackedAlloc(PyTypeObject* type, Py_ssize_t items) {
    releaseObjectInMaking();
    PyObject* object = checkedAlloc(type, items);
    Py_INCREF(object);
    creation_detail::objectInMaking = object;
    return object;
}

/// Makes a failed allocation of an object of `type` a std::bad_alloc (checkedAlloc, or trackedAlloc when pybind11
/// lays the value records out apart). pybind11 makes every instance through the class's allocation slot and uses
/// the block unchecked, so a cast that found no memory would write through NULL; it is called only from C++
/// (pybind11's casts and newInstance, inside the module's calls and slots), where the exception becomes a
/// MemoryError. Call once per class, after it is registered; throws std::logic_error for a class that allocates
/// otherwise.
inline void checkAllocation(PyTypeObject* type) {
    if (boundAlloc == nullptr) boundAlloc = type->tp_alloc;
    if (type->tp_alloc != boundAlloc) throw std::logic_error("checkAllocation: a class with another allocation slot");
    const py::detail::type_info* info = py::detail::get_type_info(type);
    const bool recordsApart =
        info == nullptr || info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs();
    replaceSlot(type, &PyTypeObject::tp_alloc, recordsApart ? &trackedAlloc : &checkedAlloc);
}

namespace creation_detail {

// pybind11 caches the bound bases of a Python class when it lays out the class's first object: an entry in its
// registry of Python types, filled, then a weak reference to the class that removes the entry with it. When an
// allocation fails on the way, the entry stays, empty or without its weak reference: every later object of the
// class then fails as having no bound base, or a later class at the same address inherits the entry. This makes
// the entry whole or leaves none. Only an allocation can fail there, which pybind11 reports as a RuntimeError when
// it is Python's: the failure is a std::bad_alloc.
inline void cacheBoundBases(PyTypeObject* type) {
    using py::detail::internals;
    const bool cached = py::detail::with_internals(
        [type](internals& registry) { return registry.registered_types_py.count(type) != 0; });
    if (cached) return;
    try {
        (void)py::detail::all_type_info(type);
    } catch (...) {
        py::detail::with_internals([type](internals& registry) { registry.registered_types_py.erase(type); });
        throw std::bad_alloc();
    }
}

}  // namespace creation_detail

/// The creation slot of refuseBareNew, inherited by Python subclasses: pybind11's own steps, entered as a call is
/// (enterSlot), each failed allocation a MemoryError. A Python subclass allocates through CPython's generic slot,
/// which returns NULL rather than throwing; laying out the value records of a class with several bound bases or a
/// large holder allocates too, and frees the object when it fails.
extern "C" inline PyObject* newInstance(PyTypeObject* type, PyObject*, PyObject*) {
    if (!enterSlot()) return nullptr;
    try {
        if (type->tp_alloc != &checkedAlloc && type->tp_alloc != &trackedAlloc) creation_detail::cacheBoundBases(type);
        // The object is laid out here, and freed here when that fails: no need for trackedAlloc's reference.
        PyObject* self = type->tp_alloc == &trackedAlloc ? checkedAlloc(type, 0) : type->tp_alloc(type, 0);
        if (self == nullptr) {
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return nullptr;
        }
        try {
            reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
        } catch (...) {
            creation_detail::freeUnbuilt(self);
            throw;
        }
        return self;
    } catch (...) {
        setPythonError();
        return nullptr;
    }
}

/// The signature of a class's set-up, pybind11's type_info::init_instance.
using SetUpFunction = void (*)(py::detail::instance*, const void*);

namespace setup_detail {

struct SetUp {
    const py::detail::type_info* type = nullptr;
    SetUpFunction bound = nullptr;
};

// pybind11 calls a set-up without saying for which class: on an object of a Python class with two bound bases,
// each base's constructor calls its own. So each class gets a slot function of its own, which knows it.
inline constexpr std::size_t kSlotCount = 256;
inline std::array<SetUp, kSlotCount> setUps{};
inline std::size_t slotsUsed = 0;

// pybind11's set-up, leaving the object clean when it throws. The set-up registers the object (one entry per
// address its value answers to), then makes the holder (which needs a control block for a smart holder) or moves
// in the one it was handed. When it throws, the value is set and the holder unmade, and pybind11's deallocation
// would free an owned value's memory without running its destructor, so that what the value holds (the container
// of an iterator, say) is never released. So a failed set-up takes back whatever registration it made, and:
// - a holder handed in keeps the value (moving it in comes after the registration and cannot throw);
// - a holder made from the value took it and destroyed it when it failed;
// - a value the object does not own is never its to destroy;
// - an owned value whose registration failed gets its holder all the same, from a second pass of the set-up that
//   finds the object marked as registered and skips to the holder, so that the object's deallocation destroys the
//   value through it. Should that holder fail too, it destroyed the value as it failed.
// The object is then left unregistered, with its value either in a holder or cleared.
inline void checkedSetUp(const SetUp& setUp, py::detail::instance* inst, const void* holder) {
    creation_detail::takeBack(reinterpret_cast<PyObject*>(inst));  // the cast that made it holds it now
    try {
        setUp.bound(inst, holder);
    } catch (...) {
        auto v_h = inst->get_value_and_holder(setUp.type, /*throw_if_missing=*/false);
        if (v_h && !v_h.holder_constructed()) {
            // Erases only what was entered: a registration that failed half-way, under several addresses, too.
            py::detail::deregister_instance(inst, v_h.value_ptr(), setUp.type);
            const bool holderFailed = v_h.instance_registered();
            v_h.set_instance_registered(false);
            if (!holderFailed && holder == nullptr && inst->owned) {
                v_h.set_instance_registered(true);
                try {
                    setUp.bound(inst, nullptr);
                } catch (...) {
                    // A holder that fails destroys the value it was given before it throws.
                }
                v_h.set_instance_registered(false);
            }
            if (!v_h.holder_constructed()) v_h.value_ptr() = nullptr;
        }
        throw;
    }
}

template <std::size_t I>
void setUpSlot(py::detail::instance* inst, const void* holder) {
    checkedSetUp(setUps[I], inst, holder);
}

template <std::size_t... I>
constexpr std::array<SetUpFunction, sizeof...(I)> slotTable(std::index_sequence<I...>) {
    return {&setUpSlot<I>...};
}

inline constexpr std::array<SetUpFunction, kSlotCount> slots = slotTable(std::make_index_sequence<kSlotCount>{});

}  // namespace setup_detail

/// Makes the objects of `type` set up through checkedSetUp: an allocation failing while pybind11 sets one up (which
/// it does inside the module's calls, after a constructor or in a cast) is a MemoryError, and no value is freed
/// twice. Call once per class, after it is registered; throws std::logic_error past 256 classes.
inline void checkInstanceSetUp(PyTypeObject* type) {
    using namespace setup_detail;
    py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr) return;
    if (std::find(slots.begin(), slots.begin() + slotsUsed, info->init_instance) != slots.begin() + slotsUsed) return;
    if (slotsUsed == kSlotCount) throw std::logic_error("checkInstanceSetUp: more classes than set-up slots");
    setUps[slotsUsed] = {info, info->init_instance};
    info->init_instance = slots[slotsUsed++];
}

/// Lets objects of `type` come into being only through its constructors (or as results of the core).
/// `X.__new__(X)` on a bound class resolves to pybind11's base __new__, which makes an object whose C++ value was
/// never constructed; every member called on it would read raw memory. A creation slot of the class's own (which
/// does what the base one does) makes CPython refuse that call with a TypeError, for the class and for its Python
/// subclasses, while X(...) works as before. Call once per class.
inline void refuseBareNew(PyTypeObject* type) { replaceSlot(type, &PyTypeObject::tp_new, &newInstance); }

/// A Python object of T's bound class that signatures show as that class (a py::object would show "object").
template <typename T>
class ObjectOf : public py::object {
public:
    explicit ObjectOf(py::object&& o) : py::object(std::move(o)) {}
};

/// Objects of the bound class of T made straight from a C++ value, for results that hand out many objects
/// (samples, the items of sample lists). pybind11's generic cast looks the value up in its registry of instances,
/// moves it into a new heap value, gives it a holder whose deleter takes a heap block of its own, looks the class
/// up twice (to lay the object out, and again to free it) and enters the object in that registry. Here the object
/// is one block of Python's small-object allocator that holds the instance, its value-and-holder record and the
/// value itself, built once in place; its holder owns nothing (a smart holder without control block, or a
/// std::unique_ptr that is released), and a deallocator of the class's own destroys the value and frees the block
/// for exactly these objects, handing every other object of the class to pybind11's. Each figure with the objects
/// freed again, for the generic cast, then a value in a heap block of its own outside the registry, then one block:
/// SVDistribution.sample(10**6) 0.90 -> 0.45 -> 0.19 s (the last figure with a vector's one component and up to 8
/// noise tags kept inline, which alone give 0.35 s), SourceSampler.generate_separated_samples(10**5) 30 -> 22 ->
/// 15 ms, list() of a BSSamples of 2 * 10^5 states 110 -> 26 -> 13 ms, StateVector.samples(10**6) 0.68 -> 0.19 s.
///
/// The objects are not entered in pybind11's registry of instances. Its upkeep, an insertion and an erasure in a
/// hash map as large as the number of live objects, is half of what the generic path costs per object, and
/// pybind11 reads it for one thing only: to hand back the existing object when a binding returns a reference or
/// pointer to a value that a Python object owns. So a class made here never returns a reference to its own value:
/// its in-place operators take and return a `SelfObject<T>`, the very object they were called on. Since the
/// holder owns nothing, a binding that asked for the value as a std::shared_ptr or std::unique_ptr would get
/// pybind11's error for a non-owning holder; none does.
///
/// Only a class that pybind11 lays out plainly fits in such a block: one bound C++ type, no instance dictionary,
/// no garbage collection. bind() refuses any other.
template <typename T, typename Holder = py::smart_holder>
class DirectObjects {
    static_assert(std::is_same_v<Holder, py::smart_holder> || std::is_same_v<Holder, std::unique_ptr<T>>,
                  "a smart holder or a std::unique_ptr");
    static_assert(alignof(T) <= 16, "Python's allocators align blocks to 16 bytes");

public:
    /// Call once, after the class is registered. Throws std::logic_error (the import fails) for a class that
    /// pybind11 lays out otherwise.
    template <typename... Options>
    static void bind(const py::class_<T, Options...>& cls) {
        static_assert(std::is_same_v<typename py::class_<T, Options...>::holder_type, Holder>,
                      "the holder of the bound class");
        type_ = typeOf(cls);
        checkLayout();
        boundDealloc_ = replaceSlot(type_, &PyTypeObject::tp_dealloc, &dealloc);
    }

    /// The bytes an object made here takes in Python's allocator, which hands out blocks in steps of 16 bytes;
    /// heap blocks that the value owns apart.
    static constexpr std::size_t objectBytes() { return (kObjectSize + 15) / 16 * 16; }

    /// A new object of the class holding T(args...). Throws std::bad_alloc or what T's constructor throws.
    template <typename... Args>
    static ObjectOf<T> make(Args&&... args) {
        if (type_ == nullptr) throw std::logic_error("DirectObjects: the class is not bound yet");
        auto* block = static_cast<char*>(PyObject_Malloc(kObjectSize));
        if (block == nullptr) throw std::bad_alloc();
        T* value = reinterpret_cast<T*>(block + kValueOffset);
        try {
            new (value) T(std::forward<Args>(args)...);
        } catch (...) {
            PyObject_Free(block);
            throw;
        }
        std::memset(block, 0, sizeof(py::detail::instance));
        PyObject* raw = PyObject_Init(reinterpret_cast<PyObject*>(block), type_);  // a new reference to the type
        auto* inst = reinterpret_cast<py::detail::instance*>(raw);
        inst->owned = true;
        if constexpr (kSimple) {
            inst->simple_layout = true;
            inst->simple_value_holder[0] = value;
            constructHolder(&inst->simple_value_holder[1], value);
            inst->simple_holder_constructed = true;
        } else {
            auto** record = reinterpret_cast<void**>(block + kRecordOffset);
            record[0] = value;
            constructHolder(&record[1], value);
            inst->nonsimple.values_and_holders = record;
            inst->nonsimple.status = reinterpret_cast<std::uint8_t*>(&record[1 + kHolderPointers]);
            *inst->nonsimple.status = py::detail::instance::status_holder_constructed;
        }
        return ObjectOf<T>(py::reinterpret_steal<py::object>(raw));
    }

private:
    // The block: the instance, then (pybind11's non-simple layout) the record [value*][holder][status], then the
    // value. The record, or in the simple layout the value, starts 8 bytes past a multiple of 16: a block that
    // pybind11 allocates for either is aligned to 16, so the address tells these objects from pybind11's own.
    static constexpr std::size_t kHolderPointers = py::detail::size_in_ptrs(sizeof(Holder));
    static constexpr bool kSimple = kHolderPointers <= py::detail::instance_simple_holder_in_ptrs();
    // The first offset past the instance that is 8 past a multiple of 16: the record's, or the simple value's.
    static constexpr std::size_t kRecordOffset = (sizeof(py::detail::instance) + 7) / 16 * 16 + 8;
    static constexpr std::size_t kRecordBytes = (2 + kHolderPointers) * sizeof(void*);  // value*, holder, status
    static constexpr std::size_t kValueOffset =
        kSimple ? kRecordOffset : (kRecordOffset + kRecordBytes + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::size_t kObjectSize = kValueOffset + sizeof(T);
    static_assert(!kSimple || alignof(T) <= 8, "the value of the simple layout starts 8 past a multiple of 16");

    // Throws std::logic_error unless pybind11 lays the objects of type_ out as the block above expects.
    static void checkLayout() {
        const auto& bases = py::detail::all_type_info(type_);
        const bool plain = bases.size() == 1 && (type_->tp_flags & Py_TPFLAGS_HAVE_GC) == 0 &&
                           type_->tp_dictoffset == 0 && type_->tp_itemsize == 0 &&
                           type_->tp_basicsize == static_cast<Py_ssize_t>(sizeof(py::detail::instance)) &&
                           type_->tp_free == &PyObject_Free && (type_->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 &&
                           bases.front()->holder_size_in_ptrs == kHolderPointers;
        if (!plain) throw std::logic_error("DirectObjects: pybind11 lays the class out otherwise");
    }

    static void constructHolder(void* at, T* value) noexcept {
        if constexpr (std::is_same_v<Holder, py::smart_holder>) {
            auto* holder = new (at) py::smart_holder();
            holder->vptr = std::shared_ptr<void>(std::shared_ptr<void>(), value);  // no control block: owns nothing
            holder->vptr_is_using_noop_deleter = true;
            holder->is_populated = true;
        } else {
            new (at) Holder(value);
        }
    }

    // True for the objects that make() laid out.
    static bool isDirect(py::detail::instance* inst) noexcept {
        const char* block = reinterpret_cast<const char*>(inst);
        if constexpr (kSimple) {
            return inst->simple_layout && inst->simple_value_holder[0] == block + kValueOffset;
        } else {
            return !inst->simple_layout &&
                   reinterpret_cast<const char*>(inst->nonsimple.values_and_holders) == block + kRecordOffset;
        }
    }

    // The one direct slot without the entry check: a deallocation cannot refuse, and this one runs destructors
    // only, which neither throw nor touch thread-local storage; other objects go to pybind11's deallocation.
    static void dealloc(PyObject* self) {
        auto* inst = reinterpret_cast<py::detail::instance*>(self);
        if (Py_TYPE(self) != type_ || !isDirect(inst)) {
            boundDealloc_(self);
            return;
        }
        char* block = reinterpret_cast<char*>(self);
        void* holder = kSimple ? &inst->simple_value_holder[1] : &reinterpret_cast<void**>(block + kRecordOffset)[1];
        if constexpr (std::is_same_v<Holder, py::smart_holder>) {
            static_cast<Holder*>(holder)->~Holder();
        } else {
            static_cast<Holder*>(holder)->release();  // the value is not a heap block
            static_cast<Holder*>(holder)->~Holder();
        }
        reinterpret_cast<T*>(block + kValueOffset)->~T();
        if (inst->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
        if (inst->has_patients) py::detail::clear_patients(self);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    static inline PyTypeObject* type_ = nullptr;
    static inline destructor boundDealloc_ = nullptr;
};

/// The `self` of a method that returns its own object (the in-place operators): it loads what a `T&` parameter
/// loads and shows as T's class in signatures, and it is handed back as the very object whether or not pybind11's
/// registry of instances knows its value.
template <typename T>
class SelfObject {
public:
    SelfObject() = default;
    SelfObject(py::object&& o, T& value) : object_(std::move(o)), value_(&value) {}

    T& value() const { return *value_; }
    const py::object& object() const { return object_; }

private:
    py::object object_;
    T* value_ = nullptr;
};

// --- Keeping objects alive --------------------------------------------------------------------------------------
//
// pybind11 keeps one object alive for another (py::keep_alive, return_value_policy::reference_internal) in three
// steps: it marks the keeping object, takes a reference to the kept one, then records the pair in its registry of
// kept objects, which allocates. When that allocation fails, the object stays marked with no record, and freeing it
// ends the process ("Invalid clear_patients() call"); the reference taken is never given back. Every keep-alive of
// the bindings goes through keepAlive instead, which records first and marks last: the whole of it or nothing. Its
// two forms: the call policy KeepAlive for def(), and referenceInto for a getter that returns a reference into its
// object. guardEntries refuses a function that pybind11 would have keep its object alive, and the tests refuse
// py::keep_alive in the binding files.

/// Makes `nurse` keep `patient` alive until nurse is freed, as pybind11's keep-alive does; a patient kept already
/// is kept once. Throws std::bad_alloc (or Python's error) with nothing changed when memory runs out.
inline void keepAlive(py::handle nurse, py::handle patient) {
    if (!nurse || !patient) throw std::logic_error("keepAlive: no object");
    if (nurse.is_none() || patient.is_none()) return;
    if (py::detail::all_type_info(Py_TYPE(nurse.ptr())).empty()) {
        // An object of no bound class: pybind11 ties the reference to a weak reference to nurse, which it makes
        // before it takes the reference.
        py::detail::keep_alive_impl(nurse, patient);
        return;
    }
    const bool recorded = py::detail::with_internals([&](py::detail::internals& registry) {
        const auto [entry, added] = registry.patients.try_emplace(nurse.ptr());
        std::vector<PyObject*>& kept = entry->second;
        if (std::find(kept.begin(), kept.end(), patient.ptr()) != kept.end()) return false;
        try {
            kept.push_back(patient.ptr());
        } catch (...) {
            if (added) registry.patients.erase(entry);
            throw;
        }
        return true;
    });
    if (!recorded) return;
    reinterpret_cast<py::detail::instance*>(nurse.ptr())->has_patients = true;
    Py_INCREF(patient.ptr());
}

/// The call policy of keepAlive, in place of py::keep_alive: `def(..., KeepAlive<Nurse, Patient>())` keeps the
/// argument Patient alive while the argument Nurse lives, both counted as py::keep_alive counts them (1 is self, or
/// the object a constructor makes; 0 is the result). Like every call policy, it takes effect in def() and
/// py::cpp_function, not as an extra of def_property, which hands its extras to functions made already.
template <std::size_t Nurse, std::size_t Patient>
struct KeepAlive {};

namespace keep_alive_detail {

inline py::handle argument(const py::detail::function_call& call, std::size_t n, py::handle result) {
    if (n == 0) return result;
    if (n == 1 && call.init_self) return call.init_self;
    return n <= call.args.size() ? call.args[n - 1] : py::handle();
}

// A policy naming the result runs once the result is made: when it fails, the call raises, and the result, a new
// reference that nobody else will see, is given back.
inline void keepAliveAfter(const py::detail::function_call& call, std::size_t nurse, std::size_t patient,
                           py::handle result) {
    if (!result) return;  // the call failed; its error is set
    try {
        keepAlive(argument(call, nurse, result), argument(call, patient, result));
    } catch (...) {
        result.dec_ref();
        throw;
    }
}

}  // namespace keep_alive_detail

/// `value`, a C++ value that `owner` holds, as an object of its bound class that refers to it (not a copy) and
/// keeps owner alive: for a getter whose result is a part of its object.
template <typename T>
ObjectOf<std::remove_const_t<T>> referenceInto(T& value, py::handle owner) {
    ObjectOf<std::remove_const_t<T>> result(py::cast(value, py::return_value_policy::reference));
    keepAlive(result, owner);
    return result;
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
        std::uint64_t v = 0;
        if (!answer<noexcept(s->hash())>([s] { return s->hash(); }, v)) return -1;
        // What hash() makes of the unsigned value __hash__ returns: the value itself while it fits Py_hash_t,
        // else the hash of that int, its residue modulo 2^61 - 1.
        if (v <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return static_cast<Py_hash_t>(v);
        return static_cast<Py_hash_t>(v % ((std::uint64_t{1} << 61) - 1));
    }

    static Py_ssize_t length(PyObject* self) {
        const State* s = valueOf<const State>(self, type);
        if (s == nullptr) return boundLength(self);
        int m = 0;
        return answer<noexcept(s->m())>([s] { return s->m(); }, m) ? static_cast<Py_ssize_t>(m) : -1;
    }

    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        if (op == Py_EQ || op == Py_NE) {
            const State* a = valueOf<const State>(self, type);
            const State* b = valueOf<const State>(other, type);
            bool equal = false;
            if (a != nullptr && b != nullptr)
                return answer<noexcept(*a == *b)>([a, b] { return *a == *b; }, equal)
                           ? PyBool_FromLong(equal == (op == Py_EQ))
                           : nullptr;
        }
        return boundCompare(self, other, op);
    }

private:
    // Sets `out` to f() and returns true, or sets the Python error and returns false. Only an f that may throw
    // (annotated states match their groups in a scratch vector) takes the entry check: the others run no code
    // that throws or uses thread-local storage, and a state's hash and equality are the hottest calls there are.
    template <bool NoThrow, typename F, typename R>
    static bool answer(F f, R& out) {
        if constexpr (NoThrow) {
            out = f();
            return true;
        } else {
            if (!enterSlot()) return false;
            try {
                out = f();
                return true;
            } catch (...) {
                setPythonError();
                return false;
            }
        }
    }
};

/// Installs StateSlots<State> on `cls`, after its __hash__, __eq__, __ne__ and __len__ are registered.
template <typename State>
void installStateSlots(const py::handle& cls) {
    using Slots = StateSlots<State>;
    Slots::type = typeOf(cls);
    Slots::boundHash = replaceSlot(Slots::type, &PyTypeObject::tp_hash, &Slots::hash);
    Slots::boundCompare = replaceSlot(Slots::type, &PyTypeObject::tp_richcompare, &Slots::compare);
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
        if (!enterSlot()) return nullptr;
        return newReferenceOrError([it] { return Next(*it); });  // NULL without an error set: the end
    }
};

/// Installs NextSlot on `cls`, after its __next__ is registered; its __iter__ becomes the identity slot.
template <auto Next, typename Iterator>
void installNextSlot(const py::handle& cls) {
    using Slot = NextSlot<Next, Iterator>;
    Slot::type = typeOf(cls);
    Slot::bound = replaceSlot(Slot::type, &PyTypeObject::tp_iternext, &Slot::call);
    replaceSlot(Slot::type, &PyTypeObject::tp_iter, &PyObject_SelfIter);
}

/// iter() of a container class: `Make(py::handle self)` returns the iterator object's C++ value: iter(s) on a
/// FockState 208 -> 139 ns.
template <auto Make, typename Container>
struct IterSlot {
    static inline PyTypeObject* type = nullptr;
    static inline getiterfunc bound = nullptr;

    static PyObject* call(PyObject* self) {
        if (valueOf<Container>(self, type) == nullptr) return bound(self);
        if (!enterSlot()) return nullptr;
        return newReferenceOrError([self] { return py::cast(Make(py::handle(self))); });
    }
};

/// Installs IterSlot on `cls`, after its __iter__ is registered.
template <auto Make, typename Container>
void installIterSlot(const py::handle& cls) {
    using Slot = IterSlot<Make, Container>;
    Slot::type = typeOf(cls);
    Slot::bound = replaceSlot(Slot::type, &PyTypeObject::tp_iter, &Slot::call);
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
            if (callee != nullptr && arg != nullptr && threadLocalStorageClaimed()) {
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
    Slot::type = typeOf(cls);
    Slot::argType = typeOf(py::type::of<Arg>());
    Slot::bound = replaceSlot(Slot::type, &PyTypeObject::tp_call, &Slot::call);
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

template <std::size_t Nurse, std::size_t Patient>
struct process_attribute<pybind_internals::KeepAlive<Nurse, Patient>>
    : process_attribute_default<pybind_internals::KeepAlive<Nurse, Patient>> {
    // Between two arguments before the call, as py::keep_alive: a constructor's object keeps its arguments alive
    // before its value is made.
    static void precall(function_call& call) {
        if constexpr (Nurse != 0 && Patient != 0)
            pybind_internals::keepAlive(pybind_internals::keep_alive_detail::argument(call, Nurse, handle()),
                                        pybind_internals::keep_alive_detail::argument(call, Patient, handle()));
    }
    static void postcall(function_call& call, handle result) {
        if constexpr (Nurse == 0 || Patient == 0)
            pybind_internals::keep_alive_detail::keepAliveAfter(call, Nurse, Patient, result);
    }
};

template <typename T>
struct handle_type_name<pybind_internals::ObjectOf<T>> {
    static constexpr auto name = make_caster<T>::name;
};

template <typename Name>
struct handle_type_name<pybind_internals::NamedObject<Name>> {
    static constexpr auto name = const_name(Name::name);
};

template <typename T>
struct type_caster<pybind_internals::SelfObject<T>> {
    PYBIND11_TYPE_CASTER(pybind_internals::SelfObject<T>, make_caster<T>::name);

    bool load(handle src, bool convert) {
        make_caster<T> self;
        if (!self.load(src, convert)) return false;
        value = pybind_internals::SelfObject<T>(reinterpret_borrow<object>(src), cast_op<T&>(self));
        return true;
    }

    static handle cast(const pybind_internals::SelfObject<T>& src, return_value_policy, handle) {
        return src.object().inc_ref();
    }
};

}  // namespace pybind11::detail
