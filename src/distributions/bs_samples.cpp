/*
 * Sums and updates the per-state counts of a BSCount and raises the typed errors for bad items,
 * keys and counts.
 */
#include "distributions/bs_samples.h"

#include <stdexcept>

#include "runtime/argument_type_error.h"

std::uint64_t totalCount(const BSCount& counts) {
    std::uint64_t sum = 0;
    // Unsigned addition, so an overflowing total wraps.
    for (const auto& entry : counts) sum += entry.second;
    return sum;
}

void addCount(BSCount& counts, const FockState& fs, std::uint64_t value) {
    // Skipping 0 keeps zero-count entries out of the map.
    if (value != 0) counts[fs] += value;
}

namespace bs_errors {

void itemNotFockState(std::string_view type) {
    throw ArgumentTypeError(fmt::format("BSSamples items must be FockState, not {}", type));
}

void keyNotFockState(std::string_view type) {
    throw ArgumentTypeError(fmt::format("BSCount keys must be FockState, not {}", type));
}

void countNotInteger(const FockState& fs, std::string_view type) {
    throw ArgumentTypeError(fmt::format("BSCount: the count of {} must be an integer, not {}", fs.str(), type));
}

void countOutOfRange(const FockState& fs, std::string_view value) {
    throw std::invalid_argument(
        fmt::format("BSCount: the count of {} must be from 0 to 2**64-1, not {}", fs.str(), value));
}

}  // namespace bs_errors
