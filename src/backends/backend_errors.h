#pragma once
// The fixed failures that several back-ends (and the simulators that drive them) share, each message kept in one
// place.

namespace backend_errors {

/// std::runtime_error "Matrix/input state sizes mismatch": the unitary does not fit the input state's modes.
[[noreturn]] void sizesMismatch();
/// std::runtime_error "Matrix is too big for the given circuit": a feed-forward block reaches beyond the modes.
[[noreturn]] void matrixTooBig();
/// std::runtime_error "Feed-forward modes must not be negative".
[[noreturn]] void negativeFeedForwardModes();
/// std::runtime_error "Input should have size [N,N]": a permanent of a matrix that is not square.
[[noreturn]] void notSquare();

}  // namespace backend_errors
