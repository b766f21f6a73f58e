#pragma once
// Text form of a FockState: the ket "|1,0,2>", through fmt and through streams.
#include <fmt/format.h>

#include <ostream>

#include "states/fock_state.h"
#include "states/photon_code.h"

namespace state_printer {

/// Throws fmt::format_error "invalid format for <type> " followed by the format string from `spec` on.
[[noreturn]] void badSpecification(const char* type, const char* spec, const char* end);

/// Writes the plain ket of `s`: "|", the per-mode photon counts joined by ",", ">".
template <typename Out>
Out writeKet(const FockState& s, Out out) {
    *out++ = '|';
    photon_code::forEachMode(s.code(), s.n(), s.m(), [&out](int mode, int first, int last) {
        const int count = last - first;
        if (mode > 0) *out++ = ',';
        if (count < 10) {
            *out++ = static_cast<char>('0' + count);
        } else {
            out = fmt::format_to(out, "{}", count);
        }
    });
    *out++ = '>';
    return out;
}

/// The format specification of the state kinds: empty, or one "h" asking for the plain ket of the photons;
/// anything else is a fmt::format_error naming FockState.
struct PlainSpecification {
    bool plain = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it != 'h' || plain) badSpecification("FockState", ctx.begin(), ctx.end());
            plain = true;
        }
        return it;
    }
};

}  // namespace state_printer

/// "{}" and "{:h}" (the same text) print the plain ket; any other specification is a fmt::format_error.
template <>
struct fmt::formatter<FockState> : state_printer::PlainSpecification {
    template <typename FormatContext>
    auto format(const FockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
        return state_printer::writeKet(s, ctx.out());
    }
};

std::ostream& operator<<(std::ostream& os, const FockState& s);
