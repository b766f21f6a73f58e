#pragma once
// Results that hand out many Python objects, or one object holding a large C++ value: every binding returning
// such a result converts it here. A list is checked first: memoryHeadroom() must hold the objects it becomes
// (requireRoomForValues, which throws ResultTooLarge), and only then is each object made straight into its slot.
// A Python allocation that fails on the way throws std::bad_alloc and frees what was built. Either is a
// MemoryError: never pybind11's cast failures (TypeError "Unable to convert function return value", RuntimeError
// "Could not allocate list object!"). Objects of bound classes are made by DirectObjects, which checks its
// allocation, or by pybind11's cast, whose allocation the module checks (pybind_internals::checkAllocation); a
// single object, whose C++ value exists already, needs no headroom check.
//
// The costs per value are those of runtime/memory.h, which the core counts when it plans a result; the
// static_asserts below hold the objects made here to them.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bs_samples_types.h"
#include "python/pybind_internals.h"
#include "runtime/memory.h"
#include "states/fock_state.h"

namespace large_results {

/// What one object of T's class made by DirectObjects takes in a list: its slot and its block.
template <typename T, typename Holder = py::smart_holder>
constexpr std::uint64_t directItemBytes() {
    return kListSlotBytes + pybind_internals::DirectObjects<T, Holder>::objectBytes();
}

/// What one object of T's class made by pybind11's generic cast takes in a list: its slot, the instance, the
/// value-and-holder record and the holder's control block, each a block of its own (twice kBoundObjectBytes),
/// and the value in a heap block.
template <typename T>
constexpr std::uint64_t castItemBytes() {
    return kListSlotBytes + 2 * kBoundObjectBytes + sizeof(T);
}

/// What a tuple of two items takes (24 bytes, two slots and the collector's 16-byte header), its items apart.
inline constexpr std::uint64_t kPairBytes = 64;

static_assert(pybind_internals::DirectObjects<FockState>::objectBytes() <= kBoundObjectBytes + sizeof(FockState),
              "runtime/memory.h counts a state object as kBoundObjectBytes beside its value");
static_assert(BSSamplesObjects::objectBytes() <= kBoundObjectBytes + sizeof(BSSamples),
              "runtime/memory.h counts a vector's object as kBoundObjectBytes beside its value");
static_assert(sizeof(PyObject*) == kListSlotBytes, "runtime/memory.h counts a list's slot as a pointer");

namespace detail {

/// `o`, a new reference from a constructor of Python's C API; std::bad_alloc (its MemoryError cleared) when NULL.
inline PyObject* created(PyObject* o) {
    if (o == nullptr) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return o;
}

/// A new list of `size` empty slots, which its deallocation skips until they are filled.
template <typename List>
List emptyList(std::size_t size) {
    return py::reinterpret_steal<List>(created(PyList_New(static_cast<Py_ssize_t>(size))));
}

inline PyObject* numberObject(double x) { return PyFloat_FromDouble(x); }
inline PyObject* numberObject(const std::complex<double>& z) { return PyComplex_FromDoubles(z.real(), z.imag()); }
inline PyObject* numberObject(std::int32_t k) { return PyLong_FromLong(k); }
inline PyObject* numberObject(std::uint64_t k) { return PyLong_FromUnsignedLongLong(k); }

}  // namespace detail

/// A list of `size` items, item i the object `objectAt(i)` returns (DirectObjects<T>::make for objects of bound
/// classes), each put straight into its slot; `itemBytes` is what one item takes, its slot included. Throws
/// ResultTooLarge before building anything when memoryHeadroom() cannot hold the items, std::bad_alloc when a
/// Python allocation fails while they are built, and what objectAt throws; the objects built so far are freed.
template <typename Item, typename ObjectAt>
py::typing::List<Item> listOf(std::size_t size, std::uint64_t itemBytes, ObjectAt&& objectAt) {
    requireRoomForValues(size, itemBytes);
    auto out = detail::emptyList<py::typing::List<Item>>(size);
    for (std::size_t i = 0; i < size; ++i) {
        py::object item = objectAt(i);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return out;
}

/// A Python number (float, complex or int). Throws std::bad_alloc when Python cannot allocate it.
template <typename T>
py::object number(const T& value) {
    return py::reinterpret_steal<py::object>(detail::created(detail::numberObject(value)));
}

/// A list of Python numbers (float, complex or int), one per value, as pybind11's list conversion makes it.
/// Throws as listOf.
template <typename T>
py::typing::List<T> numberList(const std::vector<T>& values) {
    requireRoomForValues(values.size(), kListSlotBytes + kNumberObjectBytes);
    auto out = detail::emptyList<py::typing::List<T>>(values.size());
    PyObject* list = out.ptr();
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), detail::created(detail::numberObject(values[i])));
    return out;
}

/// A list of BSSamples objects, each vector moved into its object (the splits of a partition); a plain list in
/// signatures, which the states' class precedes. Throws as listOf.
inline py::list samplesList(std::vector<BSSamples>&& lists) {
    return listOf<BSSamples>(lists.size(), directItemBytes<BSSamples, std::unique_ptr<BSSamples>>(),
                             [&](std::size_t i) { return BSSamplesObjects::make(std::move(lists[i])); });
}

/// A tuple of the two objects. Throws std::bad_alloc when Python cannot allocate it.
inline py::tuple pair(py::object first, py::object second) {
    auto out = py::reinterpret_steal<py::tuple>(detail::created(PyTuple_New(2)));
    PyTuple_SET_ITEM(out.ptr(), 0, first.release().ptr());
    PyTuple_SET_ITEM(out.ptr(), 1, second.release().ptr());
    return out;
}

/// A BSSamples object holding `samples`, moved in (its states stay in the one C++ vector until read). Throws
/// std::bad_alloc when Python cannot allocate it.
inline pybind_internals::ObjectOf<BSSamples> samplesObject(BSSamples&& samples) {
    return BSSamplesObjects::make(std::move(samples));
}

}  // namespace large_results
