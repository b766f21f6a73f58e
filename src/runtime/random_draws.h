#pragma once
// The random draws of the module, taken from a 32-bit Mersenne Twister so that a seeded thread repeats them
// exactly on every machine: a uniform index, a uniform double in [0, 1), a draw over non-negative weights and a
// binomial variate.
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

/// Turns weights w[0 .. count) (count >= 1, none negative) into their cumulative normalised sums, dividing them
/// by their sum unless it is exactly 1. Returns false, leaving them unchanged, when the sum is zero or not finite.
inline bool cumulateWeights(double* w, uint32_t count) {
    double sum = 0.0;
    for (uint32_t j = 0; j < count; ++j) sum += w[j];
    if (!(sum > 0.0) || !std::isfinite(sum)) return false;
    if (sum != 1.0)
        for (uint32_t j = 0; j < count; ++j) w[j] /= sum;
    for (uint32_t j = 1; j < count; ++j) w[j] += w[j - 1];
    return true;
}

/// A draw from cumulative sums made by cumulateWeights: the first j <= count - 2 whose sum is >= u (one
/// uniformDouble) and positive, so that u = 0 never picks a leading weight of 0; else count - 1.
inline uint32_t drawCumulative(std::mt19937& engine, const double* cumulative, uint32_t count) {
    const double u = uniformDouble(engine);
    for (uint32_t j = 0; j + 1 < count; ++j)
        if (cumulative[j] >= u && cumulative[j] > 0.0) return j;
    return count - 1;
}

/// A draw over weights w[0 .. count) (count >= 1, none negative), overwriting them with their cumulative
/// normalised sums (cumulateWeights, then drawCumulative). Returns noWeight, without drawing, when the sum is zero
/// or not finite.
inline uint32_t weightedIndex(std::mt19937& engine, double* w, uint32_t count) {
    if (!cumulateWeights(w, count)) return noWeight;
    return drawCumulative(engine, w, count);
}

/// A binomial variate B(n, p), drawn by inversion with one uniformDouble per try: from 0 upwards when n·min(p,
/// 1 - p) < 30, otherwise outwards from the mode, alternately above and below it, which keeps the search to a few
/// standard deviations. A try that rounding leaves past every outcome is drawn again. 0 without drawing when
/// n = 0 or p <= 0 (or NaN), n when p >= 1; p > 1/2 draws n - B(n, 1 - p).
inline uint32_t binomial(std::mt19937& engine, uint32_t n, double p) {
    if (n == 0 || !(p > 0.0)) return 0;
    if (p >= 1.0) return n;
    if (p > 0.5) return n - binomial(engine, n, 1.0 - p);
    const double q = 1.0 - p;
    const double ratio = p / q;
    const double dn = static_cast<double>(n);
    if (dn * p < 30.0) {
        const double first = std::pow(q, dn);
        for (;;) {
            double u = uniformDouble(engine);
            double f = first;
            for (uint32_t x = 0;; ++x) {
                if (u < f) return x;
                u -= f;
                if (x == n) break;
                f *= ratio * (dn - x) / (x + 1.0);
                if (f == 0.0) break;
            }
        }
    }
    const auto mode = static_cast<uint32_t>(std::floor((dn + 1.0) * p));
    const double dm = static_cast<double>(mode);
    const double atMode = std::exp(std::lgamma(dn + 1.0) - std::lgamma(dm + 1.0) - std::lgamma(dn - dm + 1.0) +
                                   dm * std::log(p) + (dn - dm) * std::log(q));
    for (;;) {
        double u = uniformDouble(engine);
        if (u < atMode) return mode;
        u -= atMode;
        double up = atMode, down = atMode;
        uint32_t high = mode, low = mode;
        while ((high < n && up > 0.0) || (low > 0 && down > 0.0)) {
            if (high < n) {
                up *= ratio * (dn - high) / (high + 1.0);
                ++high;
                if (u < up) return high;
                u -= up;
            }
            if (low > 0) {
                down *= low / (ratio * (dn - low + 1.0));
                --low;
                if (u < down) return low;
                u -= down;
            }
        }
    }
}

}  // namespace draws
