#pragma once
// The two containers of sampling results: the ordered list of sampled states and the count of each state.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "states/fock_state.h"
#include "states/state_printer.h"

/// Sampled output states, in the order they were drawn.
using BSSamples = std::vector<FockState>;

/// How many times each output state was observed (an unordered map; its iteration order is its own,
/// and its == compares entries whatever their order).
using BSCount = std::unordered_map<FockState, std::uint64_t>;

/// The sum of all counts, modulo 2^64.
std::uint64_t totalCount(const BSCount& counts);

/// Adds `value` to the count of `fs`; a value of 0 changes nothing and creates no entry.
void addCount(BSCount& counts, const FockState& fs, std::uint64_t value);

/// The refusals of values given for a BSSamples or a BSCount by a caller that may hand over any value (Python),
/// each with its fixed message. A sample and a BSCount key are FockStates, a count is an integer from 0 to
/// 2^64-1.
namespace bs_errors {

/// ArgumentTypeError "BSSamples items must be FockState, not <type>".
[[noreturn]] void itemNotFockState(std::string_view type);
/// ArgumentTypeError "BSCount keys must be FockState, not <type>".
[[noreturn]] void keyNotFockState(std::string_view type);
/// ArgumentTypeError "BSCount: the count of <fs> must be an integer, not <type>".
[[noreturn]] void countNotInteger(const FockState& fs, std::string_view type);
/// std::invalid_argument "BSCount: the count of <fs> must be from 0 to 2**64-1, not <value>", `value` being the
/// integer's decimal text.
[[noreturn]] void countOutOfRange(const FockState& fs, std::string_view value);

}  // namespace bs_errors

/// "{\n", then "  <ket>: <count>\n" per entry in the map's order, then "}".
template <>
struct fmt::formatter<BSCount> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const BSCount& counts, FormatContext& ctx) const -> decltype(ctx.out()) {
        auto out = fmt::format_to(ctx.out(), "{{\n");
        for (const auto& [state, count] : counts) out = fmt::format_to(out, "  {}: {}\n", state, count);
        return fmt::format_to(out, "}}");
    }
};

/// "[ " and the kets of the first 11 samples joined by ", ", then ", ... (size=N)" when some were left out,
/// then " ]". The format string may be empty or a run of digits, which does not change the output.
template <>
struct fmt::formatter<BSSamples> {
    static constexpr std::size_t kShown = 11;

    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it < '0' || *it > '9') state_printer::badSpecification("BSSamples", ctx.begin(), ctx.end());
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const BSSamples& samples, FormatContext& ctx) const -> decltype(ctx.out()) {
        auto out = fmt::format_to(ctx.out(), "[ ");
        const std::size_t shown = samples.size() < kShown ? samples.size() : kShown;
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) out = fmt::format_to(out, ", ");
            out = state_printer::writeKet(samples[i], out);
        }
        if (shown < samples.size()) out = fmt::format_to(out, ", ... (size={})", samples.size());
        return fmt::format_to(out, " ]");
    }
};
