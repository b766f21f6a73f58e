#include "fockspace/counting.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

int64_t binomialCoefficient(uint32_t n, uint32_t k) {
    if (n < k) return 0;
    int64_t r = 1;
    int64_t c = n;
    const uint32_t steps = std::min(k, n - k);
    // After step i, r = C(n, i); dividing whichever factor i divides keeps every step exact.
    for (uint32_t i = 1; i <= steps; ++i, --c) {
        const int64_t d = i;
        if (c % d == 0) r *= c / d;
        else if (r % d == 0) r = (r / d) * c;
        else r = (r * c) / d;
    }
    return r;
}

int partitionCount(int n, int k) {
    if (n < 0 || k == 0) return 0;
    if (k == 1) return 1;
    return partitionCount(n - k, k) + partitionCount(n, k - 1);
}

uint64_t checkedTableAdd(uint64_t a, uint64_t b, int m, int max_n) {
    if (a > std::numeric_limits<uint64_t>::max() - b)
        throw std::overflow_error(
            fmt::format("Type {} (m={} max_n={}): cannot compute {} + {}", typeid(uint64_t).name(), m, max_n, a, b));
    return a + b;
}

std::vector<uint64_t> placementTable(int m, int max_n) {
    std::vector<uint64_t> table;
    if (m <= 0 || max_n <= 0) return table;
    const size_t rows = static_cast<size_t>(m);
    const size_t cols = static_cast<size_t>(max_n);
    table.assign(rows * cols, 0);
    auto T = [&](size_t i, size_t k) -> uint64_t& { return table[i * cols + k]; };
    for (size_t i = 0; i < rows; ++i) T(i, 0) = 1;
    for (size_t k = 0; k < cols; ++k) T(rows - 1, k) = k + 1;
    for (size_t i = rows - 1; i-- > 0;)
        for (size_t k = 1; k < cols; ++k) T(i, k) = checkedTableAdd(T(i + 1, k), T(i, k - 1), m, max_n);
    return table;
}

std::vector<uint64_t> rankTable(int m, int max_n) {
    std::vector<uint64_t> q;
    if (m <= 0 || max_n <= 0) return q;
    const size_t modes = static_cast<size_t>(m);
    const size_t cols = static_cast<size_t>(max_n);
    // sequences[L] = the non-decreasing sequences of L modes, all from mode v up, for v = m-1 down to 0: those
    // whose first mode is v plus those above v. They are also the sequences of L + 1 modes that begin with v.
    std::vector<uint64_t> sequences(cols, 1);
    std::vector<uint64_t> from(modes * cols);  // from[v][L]
    for (size_t v = modes; v-- > 0;) {
        if (v + 1 < modes)
            for (size_t L = 1; L < cols; ++L) sequences[L] += sequences[L - 1];
        else
            for (size_t L = 0; L < cols; ++L) sequences[L] = 1;
        std::copy(sequences.begin(), sequences.end(), from.begin() + v * cols);
    }
    q.assign((modes + 1) * cols, 0);
    for (size_t v = 1; v <= modes; ++v)
        for (size_t L = 0; L < cols; ++L) q[v * cols + L] = q[(v - 1) * cols + L] + from[(v - 1) * cols + L];
    return q;
}
