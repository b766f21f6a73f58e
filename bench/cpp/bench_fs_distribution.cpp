// Core cost of the FockSpaceDistribution kernels, without the Python conversions: the product of two distributions
// of 10^3 entries, the pruned list product of 6 distributions of 10 entries, 10^6 draws from 10^5 entries, and the
// conversion of a function of 10^6 entries. Run by bench/bench_fs_distribution.py.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "distributions/fs_distribution.h"

namespace {

using bench::bestMs;

// The first `count` states of m modes and n photons in natural order, with random weights.
FockSpaceDistribution randomDistribution(std::uint32_t m, std::uint32_t n, std::size_t count, std::mt19937& engine) {
    std::uniform_real_distribution<double> uniform(0.01, 1.0);
    FockSpaceFunction f;
    FockState s(m, n);
    for (std::size_t i = 0; i < count; ++i) {
        f[s] = uniform(engine);
        if (!s.next()) break;
    }
    return FockSpaceDistribution(std::move(f), 0.0);
}

}  // namespace

int main() {
    std::mt19937 engine(7);
    const FockSpaceDistribution a = randomDistribution(12, 4, 1000, engine);
    const FockSpaceDistribution b = randomDistribution(12, 4, 1000, engine);
    FockSpaceDistribution product;
    const double tensor = bestMs(3, [&] { product = a * b; });

    std::vector<FockSpaceDistribution> ops;
    for (int i = 0; i < 6; ++i) ops.push_back(randomDistribution(3, 3, 10, engine));
    FockSpaceDistribution listed;
    const double list0 = bestMs(5, [&] { listed = FockSpaceDistribution::list_tensor_product(ops, false, 0.0); });
    const double list7 = bestMs(5, [&] { listed = FockSpaceDistribution::list_tensor_product(ops, false, 1e-7); });

    const FockSpaceDistribution big = randomDistribution(20, 6, 100000, engine);
    std::size_t drawn = 0;
    const double sampling = bestMs(3, [&] { drawn = big.sample(1000000, false).size(); });

    const FockSpaceFunction f(product);
    FockSpaceDistribution converted;
    const double conversion = bestMs(3, [&] { converted = FockSpaceDistribution(f, 0.0); });

    std::printf("core (C++, no Python objects):\n");
    std::printf("  d1 * d2 %zu x %zu -> %zu        %10.2fms\n", a.size(), b.size(), product.size(), tensor);
    std::printf("  list product 6 x 10, t=0      %10.2fms\n", list0);
    std::printf("  list product 6 x 10, t=1e-07  %10.2fms\n", list7);
    std::printf("  sample %zu of %zu        %10.2fms\n", drawn, big.size(), sampling);
    std::printf("  to distribution %zu         %10.2fms\n", converted.size(), conversion);
    return 0;
}
