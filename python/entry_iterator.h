#pragma once
// Python iterators over the entries of the maps of StateVector, FSDistribution, FSFunction and SVDistribution.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "python/iterator_binding.h"

namespace py = pybind11;

namespace entry_iterator {

/// What one step yields.
enum class Part { items, keys, values };

/// An iteration over a container whose `entries()` is a ComponentMap: the container's Python object (kept
/// alive), a raw position and the revision it started from, so that a step after the set of keys changed raises
/// RuntimeError (`changed`) instead of reading stale positions. Keys are yielded as copies, which outlive whatever
/// later happens to the container and never change a stored key.
template <typename Container, Part P>
struct Iterator {
    py::object owner;
    const Container* container;
    const char* changed;
    std::size_t position = 0;
    std::uint64_t revision = 0;
    bool finished = false;
};

/// The next item, or an empty object at the end.
template <typename Container, Part P>
py::object next(Iterator<Container, P>& it) {
    if (it.finished) return py::object();
    const auto& map = it.container->entries();
    if (it.container->revision() != it.revision) throw std::runtime_error(it.changed);
    using Map = std::decay_t<decltype(map)>;
    while (it.position < map.rawSize() && Map::isHole(map.raw(it.position))) ++it.position;
    if (it.position >= map.rawSize()) {
        it.finished = true;
        return py::object();
    }
    const auto& e = map.raw(it.position++);
    using Key = typename Map::Key;
    if constexpr (P == Part::keys) return py::cast(Key(e.key()));
    if constexpr (P == Part::values) return py::float_(e.value());
    if constexpr (P == Part::items) return py::make_tuple(Key(e.key()), e.value());
}

/// Registers the module-local, unnamed iterator class of one part (Python only ever meets its instances).
template <typename Container, Part P>
void registerClass() {
    py::class_<Iterator<Container, P>> cls(py::handle(), "iterator", py::module_local());
    iterator_binding::defineNext<&next<Container, P>>(cls);
}

/// Registers the iterator classes of the parts a container hands out.
template <typename Container, Part... Parts>
void registerClasses() {
    (registerClass<Container, Parts>(), ...);
}

/// A new iteration over `c`, the value of the Python object `self` (which it keeps alive).
template <typename Container, Part P>
Iterator<Container, P> start(py::handle self, const Container& c, const char* changed) {
    return Iterator<Container, P>{py::reinterpret_borrow<py::object>(self), &c, changed, 0, c.revision(), false};
}

}  // namespace entry_iterator
