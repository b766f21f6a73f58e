#include "states/basic_state.h"

#include "states/ket_reader.h"
#include "states/state_kinds.h"

// Both operands widened to the wider of their kinds (state_kinds.h); std::visit throws std::bad_variant_access
// for a valueless operand.
BasicState merge(const BasicState& left, const BasicState& right) {
    return std::visit([](const auto& a, const auto& b) -> BasicState { return state_kinds::merged(a, b); }, left,
                      right);
}

BasicState operator*(const BasicState& left, const BasicState& right) {
    return std::visit([](const auto& a, const auto& b) -> BasicState { return state_kinds::product(a, b); }, left,
                      right);
}

BasicState parseBasicState(std::string_view text) {
    const ParsedBasicState parsed(text);
    if (parsed.is_noisy()) return NoisyFockState(parsed);
    if (parsed.is_annotated()) return AnnotatedFockState(parsed);
    return FockState(parsed.get_fs_vect());
}
