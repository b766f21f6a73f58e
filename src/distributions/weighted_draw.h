#pragma once
// Repeated draws over fixed weights: cumulative sums once, then a guide table so that each draw costs one
// uniform double and a short forward scan.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/random_draws.h"

namespace weighted_draw {

/// The discrete distribution over non-negative weights w[0 .. N) (N >= 1): the weights divided by their sum unless
/// it is exactly 1, then cumulative sums c; a draw takes one draws::uniformDouble u and gives the first i <= N - 2
/// with c_i >= u, else N - 1. A guide table of K >= N entries (a power of two) holds, for each j, the first i with
/// c_i·K >= j, where the draw's scan starts for u·K in [j, j + 1): every earlier c_i is below u.
class Table {
public:
    explicit Table(std::vector<double> weights) : cumulative_(std::move(weights)) {
        const std::size_t n = cumulative_.size();
        double sum = 0.0;
        for (const double w : cumulative_) sum += w;
        if (sum != 1.0) {
            for (double& w : cumulative_) w /= sum;
        }
        for (std::size_t i = 1; i < n; ++i) cumulative_[i] += cumulative_[i - 1];
        std::size_t k = 1;
        while (k < n) k *= 2;
        scale_ = static_cast<double>(k);
        guide_.resize(k);
        std::size_t i = 0;
        for (std::size_t j = 0; j < k; ++j) {
            while (i + 1 < n && !(cumulative_[i] * scale_ >= static_cast<double>(j))) ++i;
            guide_[j] = static_cast<std::uint32_t>(i);
        }
    }

    /// One draw from `engine`.
    std::size_t draw(std::mt19937& engine) const {
        const double u = draws::uniformDouble(engine);
        std::size_t i = guide_[static_cast<std::size_t>(u * scale_)];
        const std::size_t last = cumulative_.size() - 1;
        while (i < last && !(cumulative_[i] >= u)) ++i;
        return i;
    }

private:
    std::vector<double> cumulative_;
    std::vector<std::uint32_t> guide_;
    double scale_ = 1.0;
};

}  // namespace weighted_draw
