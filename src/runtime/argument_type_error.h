#pragma once
// The failure of an argument whose value is of a kind the operation does not take at all, for callers that may
// hand over any value (Python).
#include <stdexcept>

/// A std::invalid_argument that reaches Python as TypeError rather than ValueError: a key that is not a state, a
/// count that is not an integer.
class ArgumentTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
