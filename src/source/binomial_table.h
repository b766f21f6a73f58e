#pragma once
// Multinomial weights of the source's outcome tables without factorials: n! overflows a double from n = 171,
// while an expected input may hold 256 photons and no multinomial coefficient of 256 exceeds 5^256 < 1e180.
#include <cstddef>
#include <vector>

/// The binomial coefficients C(k, i), 0 <= i <= k <= n, as doubles from Pascal's triangle: exact below 2^53,
/// each larger one within a few roundings.
class BinomialTable {
public:
    explicit BinomialTable(int n) : rows_(static_cast<std::size_t>(n + 1) * (n + 2) / 2) {
        for (int k = 0; k <= n; ++k) {
            double* row = &rows_[start(k)];
            row[0] = row[k] = 1.0;
            const double* above = k > 0 ? &rows_[start(k - 1)] : nullptr;
            for (int i = 1; i < k; ++i) row[i] = above[i - 1] + above[i];
        }
    }

    double operator()(int k, int i) const { return rows_[start(k) + static_cast<std::size_t>(i)]; }

    /// k! / (c[0]! ... c[count-1]! (k - sum c)!) as a product of binomials.
    double multinomial(int k, const int* c, int count) const {
        double result = 1.0;
        for (int j = 0; j < count; ++j) {
            result *= (*this)(k, c[j]);
            k -= c[j];
        }
        return result;
    }

private:
    static std::size_t start(int k) { return static_cast<std::size_t>(k) * (k + 1) / 2; }

    std::vector<double> rows_;
};
