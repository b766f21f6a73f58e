#pragma once
// The random draws of the module, taken from a 32-bit Mersenne Twister so that a seeded thread repeats them
// exactly on every machine: a uniform index, a uniform double in [0, 1) and a draw over non-negative weights.
#include <cmath>
#include <cstdint>
#include <random>

namespace draws {

/// A uniform index below n (n >= 1): 32-bit outputs x are taken until x < n * floor(2^32 / n); the index is
/// x mod n.
inline uint32_t uniformIndex(std::mt19937& engine, uint32_t n) {
    const uint64_t limit = static_cast<uint64_t>(n) * ((uint64_t{1} << 32) / n);
    for (;;) {
        const uint32_t x = static_cast<uint32_t>(engine());
        if (x < limit) return x % n;
    }
}

/// (x1 + x2 * 2^32) / 2^64 from the next two outputs x1, x2; the largest double below 1 when that rounds up to 1.
inline double uniformDouble(std::mt19937& engine) {
    const double x1 = static_cast<double>(engine());
    const double x2 = static_cast<double>(engine());
    const double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

/// Outcome of weightedIndex when the weights cannot be normalised.
inline constexpr uint32_t noWeight = UINT32_MAX;

/// A draw over weights w[0 .. count) (count >= 1, none negative), overwriting them with their cumulative
/// normalised sums: the weights are divided by their sum unless it is exactly 1, and the result is the first
/// j <= count - 2 whose cumulative sum is >= u (one uniformDouble), else count - 1. Returns noWeight, without
/// drawing, when the sum is zero or not finite.
inline uint32_t weightedIndex(std::mt19937& engine, double* w, uint32_t count) {
    double sum = 0.0;
    for (uint32_t j = 0; j < count; ++j) sum += w[j];
    if (!(sum > 0.0) || !std::isfinite(sum)) return noWeight;
    if (sum != 1.0)
        for (uint32_t j = 0; j < count; ++j) w[j] /= sum;
    for (uint32_t j = 1; j < count; ++j) w[j] += w[j - 1];
    const double u = uniformDouble(engine);
    for (uint32_t j = 0; j + 1 < count; ++j)
        if (w[j] >= u) return j;
    return count - 1;
}

}  // namespace draws
