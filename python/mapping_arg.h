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

namespace pybind11::detail {

template <typename K>
struct type_caster<MappingOf<K>> {
    PYBIND11_TYPE_CASTER(MappingOf<K>, const_name("dict[") + make_caster<K>::name + const_name(", float]"));

    bool load(handle src, bool convert) {
        if (!PyDict_Check(src.ptr())) {
            if (!convert || PyUnicode_Check(src.ptr()) || !hasattr(src, "items")) return false;
        }
        const object items = src.attr("items")();
        const auto iterator = reinterpret_steal<object>(PyObject_GetIter(items.ptr()));
        if (!iterator) {
            PyErr_Clear();  // items() gave something that is not iterable: not a mapping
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
