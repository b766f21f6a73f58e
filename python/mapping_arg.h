#pragma once
// MappingOf<K>: a Python dict (in the converting pass, any object with items()) whose keys all load as K and whose
// values all load as float, read into a list of pairs. An overload taking it does not match a mapping with other
// keys, so that the next overload (a dict of another key type) gets its turn.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace py = pybind11;

template <typename K>
struct MappingOf {
    std::vector<std::pair<K, double>> items;
};

namespace mapping_arg {

/// After a look-up that failed: a MemoryError is raised, anything else cleared, which the caller takes for "not a
/// mapping". hasattr() and a failed iter() would take memory running out for an object of another kind.
inline void raiseMemoryErrorElseClear() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
}

/// Whether `src` has an attribute "items", as hasattr() tells, memory running out while looking raised.
inline bool hasItems(py::handle src) {
    if (py::reinterpret_steal<py::object>(PyObject_GetAttrString(src.ptr(), "items"))) return true;
    raiseMemoryErrorElseClear();
    return false;
}

}  // namespace mapping_arg

namespace pybind11::detail {

template <typename K>
struct type_caster<MappingOf<K>> {
    PYBIND11_TYPE_CASTER(MappingOf<K>, const_name("dict[") + make_caster<K>::name + const_name(", float]"));

    bool load(handle src, bool convert) {
        if (!PyDict_Check(src.ptr())) {
            if (!convert || PyUnicode_Check(src.ptr()) || !mapping_arg::hasItems(src)) return false;
        }
        const object items = src.attr("items")();
        const auto iterator = reinterpret_steal<object>(PyObject_GetIter(items.ptr()));
        if (!iterator) {
            mapping_arg::raiseMemoryErrorElseClear();  // items() gave something that is not iterable: not a mapping
            return false;
        }
        MappingOf<K> loaded;
        for (const handle item : iterator) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) return false;
            make_caster<K> key;
            make_caster<double> value;
            if (!key.load(PyTuple_GET_ITEM(item.ptr(), 0), convert) ||
                !value.load(PyTuple_GET_ITEM(item.ptr(), 1), convert)) {
                return false;
            }
            // A copy: the key caster of a bound class refers to the Python object's own value.
            loaded.items.emplace_back(K(cast_op<const K&>(key)), cast_op<double>(value));
        }
        this->value = std::move(loaded);
        return true;
    }
};

}  // namespace pybind11::detail
