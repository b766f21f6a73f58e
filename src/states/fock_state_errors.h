#pragma once
// The fixed failures shared by the state constructors and operations, each message kept in one place.

namespace state_errors {

/// std::runtime_error "CodeBuffer limited to 0x1FF" (a code longer than 8191 bytes).
[[noreturn]] void codeTooLong();
/// std::runtime_error "Fock state size is capped from 0 to 256 modes".
[[noreturn]] void tooManyModes();
/// std::runtime_error "Fock state number of photons is capped to 256".
[[noreturn]] void tooManyPhotons();
/// std::overflow_error: a photon would land in a mode that a code byte cannot hold.
[[noreturn]] void photonBeyondModeLimit();
/// std::overflow_error: a mode count beyond the signed 32-bit range.
[[noreturn]] void modeCountOverflow();

}  // namespace state_errors
