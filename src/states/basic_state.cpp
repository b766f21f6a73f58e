#include "states/basic_state.h"

#include "states/ket_reader.h"

namespace {

// A state of kind `Kind` holding the photons of `s`, which is of that kind or a lower one.
template <typename Kind>
Kind promoted(const BasicState& s) {
    return std::visit(
        [](const auto& state) -> Kind {
            using Held = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<Held, Kind>) {
                return state;
            } else if constexpr (std::is_constructible_v<Kind, const Held&>) {
                return Kind(state);
            } else {
                throw std::bad_variant_access();  // never reached: callers promote upwards only
            }
        },
        s);
}

// Applies `op` to both operands promoted to the higher of their two kinds.
template <typename Op>
BasicState combined(const BasicState& left, const BasicState& right, Op op) {
    if (left.valueless_by_exception() || right.valueless_by_exception()) throw std::bad_variant_access();
    switch (std::max(left.index(), right.index())) {
        case 0: return op(std::get<FockState>(left), std::get<FockState>(right));
        case 1: {
            if (left.index() == 1 && right.index() == 1) {
                return op(std::get<NoisyFockState>(left), std::get<NoisyFockState>(right));
            }
            return op(promoted<NoisyFockState>(left), promoted<NoisyFockState>(right));
        }
        default: {
            if (left.index() == 2 && right.index() == 2) {
                return op(std::get<AnnotatedFockState>(left), std::get<AnnotatedFockState>(right));
            }
            return op(promoted<AnnotatedFockState>(left), promoted<AnnotatedFockState>(right));
        }
    }
}

}  // namespace

BasicState merge(const BasicState& left, const BasicState& right) {
    return combined(left, right, [](const auto& a, const auto& b) -> BasicState { return a.merge(b); });
}

BasicState operator*(const BasicState& left, const BasicState& right) {
    return combined(left, right, [](const auto& a, const auto& b) -> BasicState {
        auto product = a;
        product *= b;
        return product;
    });
}

BasicState parseBasicState(std::string_view text) {
    const ParsedBasicState parsed(text);
    if (parsed.is_noisy()) return NoisyFockState(parsed);
    if (parsed.is_annotated()) return AnnotatedFockState(parsed);
    return FockState(parsed.get_fs_vect());
}
