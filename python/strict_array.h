#pragma once
// The rules of NumPy array arguments that the overload resolution cannot express (the number of dimensions, a
// writeable buffer), refused as pybind11 refuses an argument that matches no overload.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <string_view>

namespace py = pybind11;

namespace strict_array {

/// The dimensions an argument may have.
enum class Dimensions { oneOrTwo, two };

/// The rules of one array argument of one function: `function` and `name` as the refusal gives them.
struct Rule {
    const char* function;
    const char* name;
    Dimensions dimensions;
    bool writeable = false;
};

/// Raises TypeError "<function>(): incompatible function arguments: <name> <what>", the text pybind11 gives an
/// argument that matches no overload.
[[noreturn]] inline void refuse(const Rule& rule, std::string_view what) {
    throw py::type_error(fmt::format("{}(): incompatible function arguments: {} {}", rule.function, rule.name, what));
}

/// Checks `a` against `rule`: a writeable buffer when asked, then the number of dimensions.
inline void check(const py::array& a, const Rule& rule) {
    if (rule.writeable && !a.writeable()) refuse(rule, "must be writeable");
    switch (rule.dimensions) {
        case Dimensions::oneOrTwo:
            if (a.ndim() != 1 && a.ndim() != 2) refuse(rule, "must have one or two dimensions");
            break;
        case Dimensions::two:
            if (a.ndim() != 2) refuse(rule, "must have two dimensions");
            break;
    }
}

}  // namespace strict_array
