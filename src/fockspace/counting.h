#pragma once
// Counting functions of Fock spaces and the "no such index" value.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

/// The index that means "no such index": returned by look-ups that find nothing.
inline constexpr uint64_t npos = std::numeric_limits<uint64_t>::max();

/// C(n, k), computed exactly step by step; 0 when n < k. The 64-bit products are not tested for overflow.
int64_t binomialCoefficient(uint32_t n, uint32_t k);

/// The number of partitions of n into parts no larger than k (0 when n < 0 or k = 0). k must not be negative.
int partitionCount(int n, int k);

/// T[i][k] = C(m - i + k, k), the ways to place at most k photons in the modes i to m - 1, for 0 <= i < m and
/// 0 <= k < max_n, row by row (empty when m or max_n is 0). Throws std::overflow_error
/// "Type {} (m={} max_n={}): cannot compute {} + {}" when an entry does not fit in 64 bits.
std::vector<uint64_t> placementTable(int m, int max_n);

/// a + b, or the std::overflow_error of placementTable (for the table of m modes and max_n photons).
uint64_t checkedTableAdd(uint64_t a, uint64_t b, int m, int max_n);

/// Q[v][L] = the number of non-decreasing sequences of L + 1 modes (of m) that begin below mode v, for
/// 0 <= v <= m and 0 <= L < max_n, row by row: rankCode's table for codes of up to max_n photons. Every entry is at
/// most C(m + max_n - 1, max_n), the caller's count of states, and is computed without overflow when that fits.
std::vector<uint64_t> rankTable(int m, int max_n);

/// Position in natural order, among the states of its m modes and n photons, of the sorted photon code `code`:
/// the codes below it are, for each photon j, those that agree before j and put photon j in a lower mode
/// (at least the mode of photon j - 1). Two table reads per photon, no branch on the data.
inline uint64_t rankCode(const uint64_t* q, size_t cols, const uint8_t* code, int n) {
    uint64_t index = 0;
    size_t previous = 0;
    for (int j = 0; j < n; ++j) {
        const size_t rest = static_cast<size_t>(n - 1 - j);
        index += q[code[j] * cols + rest] - q[previous * cols + rest];
        previous = code[j];
    }
    return index;
}
