#pragma once
// The fixed failures shared by the state constructors and operations, each message kept in one place.

#include <cstdint>

namespace state_errors {

/// std::invalid_argument "a state holds at most 8191 photons, not <photons>".
[[noreturn]] void codeTooLong(std::uint64_t photons);
/// std::invalid_argument "slice step must be at least 1".
[[noreturn]] void sliceStepBelowOne();
/// std::runtime_error "set_slice does not support step!=1".
[[noreturn]] void setSliceStep();
/// std::runtime_error "Can't inject annotation in a NoisyFockState".
[[noreturn]] void annotationInNoisyState();
/// std::runtime_error "Fock state size is capped from 0 to 256 modes".
[[noreturn]] void tooManyModes();
/// std::runtime_error "Fock state number of photons is capped to 256".
[[noreturn]] void tooManyPhotons();
/// std::overflow_error: a photon would land in a mode that a code byte cannot hold.
[[noreturn]] void photonBeyondModeLimit();
/// std::overflow_error: a mode count beyond the signed 32-bit range.
[[noreturn]] void modeCountOverflow();

}  // namespace state_errors
