#pragma once
// The fixed failures that several back-ends (and the simulators that drive them) share, each message kept in one
// place.
#include "runtime/busy_flag.h"

namespace backend_errors {

/// The object that a back-end's busy refusal names: "{call}: the back-end is already running a computation
/// (called again from a progress callback or from another thread)" (std::runtime_error).
inline constexpr const char* kBusyObject = "back-end";

/// Throws the busy refusal for `call` while a computation holds `computing`, unless that computation makes the
/// call itself (BusyFlag::refuseWhileBusy). Every call that changes a back-end or computes on it checks first, so
/// that nothing changes under the computation that claimed it.
inline void refuseWhileComputing(const BusyFlag& computing, const char* call) {
    computing.refuseWhileBusy(call, kBusyObject);
}

/// std::runtime_error "Matrix/input state sizes mismatch": the unitary does not fit the input state's modes.
[[noreturn]] void sizesMismatch();
/// std::runtime_error "Matrix is too big for the given circuit": a feed-forward block reaches beyond the modes.
[[noreturn]] void matrixTooBig();
/// std::runtime_error "Feed-forward modes must not be negative".
[[noreturn]] void negativeFeedForwardModes();
/// std::runtime_error "Input should have size [N,N]": a permanent of a matrix that is not square.
[[noreturn]] void notSquare();

}  // namespace backend_errors
