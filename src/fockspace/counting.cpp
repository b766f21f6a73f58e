#include "fockspace/counting.h"

#include <algorithm>

int64_t binomialCoefficient(uint32_t n, uint32_t k) {
    if (n < k) return 0;
    int64_t r = 1;
    int64_t c = n;
    const uint32_t steps = std::min(k, n - k);
    // After step i, r = C(n, i); dividing whichever factor i divides keeps every step exact.
    for (uint32_t i = 1; i <= steps; ++i, --c) {
        const int64_t d = i;
        if (c % d == 0)
            r *= c / d;
        else if (r % d == 0)
            r = (r / d) * c;
        else
            r = (r * c) / d;
    }
    return r;
}

int partitionCount(int n, int k) {
    if (n < 0 || k == 0) return 0;
    if (k == 1) return 1;
    return partitionCount(n - k, k) + partitionCount(n, k - 1);
}
