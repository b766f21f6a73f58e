#pragma once
// BasicState: one state of any of the three kinds (plain, noisy, annotated), the key type of state vectors and
// of everything that accepts any kind of state.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "states/annotated_fock_state.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"
#include "states/state_printer.h"

/// A FockState (index 0), a NoisyFockState (1) or an AnnotatedFockState (2). Two BasicStates are equal when they
/// hold the same kind and that kind's equality holds: a plain state never equals a noisy or an annotated one.
using BasicState = std::variant<FockState, NoisyFockState, AnnotatedFockState>;

/// The photon positions of a state of any kind. Throws std::bad_variant_access for a valueless state.
inline const FockState& photonsOf(const BasicState& s) {
    return std::visit(
        [](const auto& state) -> const FockState& {
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, FockState>) {
                return state;
            } else {
                return state.fockState();
            }
        },
        s);
}

/// The mode count and the photon count of a state of any kind.
inline int modeCountOf(const BasicState& s) { return photonsOf(s).m(); }
inline int photonCountOf(const BasicState& s) { return photonsOf(s).n(); }

/// The hash of the held state's own kind (FockState::hash, NoisyFockState::hash or AnnotatedFockState::hash).
/// Throws std::bad_variant_access for a valueless state.
inline std::uint64_t hashOf(const BasicState& s) {
    return std::visit([](const auto& state) -> std::uint64_t { return state.hash(); }, s);
}

/// Hash functor for maps keyed by BasicState.
struct BasicStateHash {
    std::size_t operator()(const BasicState& s) const { return hashOf(s); }
};

/// Photon-wise merge of two states of equal m. The operand of the lower kind (plain < noisy < annotated) is
/// first promoted to the other's kind: plain photons get noise tag 0 or no annotation, a noise tag t becomes the
/// annotation "_" = t. Throws what the kind's merge throws ("Cannot merge fock states of different length", the
/// code-size limit) and std::bad_variant_access for a valueless operand.
BasicState merge(const BasicState& left, const BasicState& right);

/// Tensor product, `right`'s modes after `left`'s, with the same promotion as merge. Throws what the kind's
/// product throws and std::bad_variant_access for a valueless operand.
BasicState operator*(const BasicState& left, const BasicState& right);

/// Reads a ket text into the kind it describes: noisy when it lists a noise tag, else annotated when it lists an
/// annotation, else plain. Throws the reader's std::invalid_argument for bad syntax and the constructors' errors.
BasicState parseBasicState(std::string_view text);

/// The ket text of a state of any kind ("|1,0>", "|{0},{1}>", "|{a:1}>"); "{:h}" the plain ket of its photons.
/// Any other specification is a fmt::format_error.
template <>
struct fmt::formatter<BasicState> : state_printer::PlainSpecification {
    template <typename FormatContext>
    auto format(const BasicState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
        return std::visit(
            [&](const auto& state) {
                return plain ? fmt::format_to(ctx.out(), "{:h}", state) : fmt::format_to(ctx.out(), "{}", state);
            },
            s);
    }
};
