#pragma once
// Helpers of the operations that build photon codes, shared by the three state kinds.
#include <cstdint>
#include <limits>

#include "states/fock_state.h"
#include "states/fock_state_errors.h"

namespace code_ops {

struct Bounds {
    int start;
    int end;
};

/// Python's bounds: negative values count once from the end, then clamp at 0; only end is lowered to m.
inline Bounds pythonBounds(int start, int end, int m) {
    if (start < 0) start += m;
    if (start < 0) start = 0;
    if (end < 0) end += m;
    if (end < 0) end = 0;
    if (end > m) end = m;
    return {start, end};
}

/// The slice rule of every state kind: a step below 1 is refused whatever the range selects.
inline void checkSliceStep(std::int64_t step) {
    if (step < 1) state_errors::sliceStepBelowOne();
}

/// `length` as a code length. Throws std::invalid_argument (state_errors::codeTooLong) beyond 8191.
inline std::uint32_t checkedCodeLength(std::uint64_t length) {
    if (length > CodeBuffer::kMaxLength) state_errors::codeTooLong(length);
    return static_cast<std::uint32_t>(length);
}

/// `m` as a mode count. Throws std::overflow_error beyond the signed 32-bit range.
inline int checkedModeCount(std::int64_t m) {
    if (m > std::numeric_limits<std::int32_t>::max()) state_errors::modeCountOverflow();
    return static_cast<int>(m);
}

/// The highest byte of the sorted `code` of n photons, after adding `shift`, must still be a mode byte.
inline void checkShift(const std::uint8_t* code, int n, std::int64_t shift) {
    if (n > 0 && shift + code[n - 1] > FockState::kMaxModeIndex) state_errors::photonBeyondModeLimit();
}

/// out[i] = in[i] + shift for the n bytes (the caller has checked the shift with checkShift).
inline void copyShifted(std::uint8_t* out, const std::uint8_t* in, int n, int shift) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + shift);
}

}  // namespace code_ops
