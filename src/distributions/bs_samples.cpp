#include "distributions/bs_samples.h"

std::uint64_t totalCount(const BSCount& counts) {
    std::uint64_t sum = 0;
    for (const auto& entry : counts) sum += entry.second;
    return sum;
}

void addCount(BSCount& counts, const FockState& fs, std::uint64_t value) {
    if (value != 0) counts[fs] += value;
}
