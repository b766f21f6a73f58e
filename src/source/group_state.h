#pragma once
// The photon groups that the source's samplers and iterators hand out are built straight from photon codes.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "states/fock_state.h"

/// The state of `m` modes whose photons sit in the modes code[0 .. n), already ascending.
inline FockState stateFromCode(int m, const std::uint8_t* code, std::uint32_t n) {
    if (n == 0) return FockState(m, CodeBuffer());  // an empty list's data may be null: nothing to copy from it
    if (n <= CodeBuffer::kInlineCapacity) return FockState(m, CodeBuffer::borrow(code, n));  // copied inline
    CodeBuffer buffer(n, 0);
    std::copy(code, code + n, buffer.data());
    return FockState(m, std::move(buffer));
}
