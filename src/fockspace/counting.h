#pragma once
// Counting functions of Fock spaces and the "no such index" value.
#include <cstdint>
#include <limits>

/// The index that means "no such index": returned by look-ups that find nothing.
inline constexpr uint64_t npos = std::numeric_limits<uint64_t>::max();

/// C(n, k), computed exactly step by step; 0 when n < k. The 64-bit products are not tested for overflow.
int64_t binomialCoefficient(uint32_t n, uint32_t k);

/// The number of partitions of n into parts no larger than k (0 when n < 0 or k = 0). k must not be negative.
int partitionCount(int n, int k);
