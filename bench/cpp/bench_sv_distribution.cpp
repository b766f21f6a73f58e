// Core cost of the StateVectorDistribution kernels, without the Python conversions: the product of two
// distributions of 10^3 one-component keys, the source model's list product of 12 one-mode distributions, normalising
// 10^6 entries, and drawing the positions of 10^6 keys among 10^4. Run by bench/bench_sv_distribution.py.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "distributions/sv_distribution.h"

namespace {

using bench::bestMs;

// The first `count` states of m modes and n photons, each its own one-component key with a random probability.
StateVectorDistribution randomDistribution(std::uint32_t m, std::uint32_t n, std::size_t count, std::mt19937& engine) {
    std::uniform_real_distribution<double> uniform(0.01, 1.0);
    StateVectorDistribution d;
    FockState s(m, n);
    for (std::size_t i = 0; i < count; ++i) {
        d[BasicState(s)] = uniform(engine);
        if (!s.next()) break;
    }
    return d;
}

}  // namespace

int main() {
    std::mt19937 engine(7);
    const StateVectorDistribution a = randomDistribution(12, 4, 1000, engine);
    const StateVectorDistribution b = randomDistribution(12, 4, 1000, engine);
    StateVectorDistribution product;
    const double tensor = bestMs(3, [&] { product = a * b; });

    StateVectorDistribution one;
    one[BasicState(FockState(std::vector<int>{0}))] = 0.1;
    one[BasicState(FockState(std::vector<int>{1}))] = 0.8;
    one[parseBasicState("|{1}>")] = 0.1;
    const std::vector<const StateVectorDistribution*> ops(12, &one);
    StateVectorDistribution listed;
    const double list0 = bestMs(3, [&] { listed = StateVectorDistribution::list_tensor_product(ops, 0.0); });
    const std::size_t listedSize = listed.size();
    const double list6 = bestMs(3, [&] { listed = StateVectorDistribution::list_tensor_product(ops, 1e-6); });

    const double normalise = bestMs(3, [&] { product.normalize(); });

    const StateVectorDistribution keys = randomDistribution(16, 5, 10000, engine);
    std::size_t drawn = 0;
    const double positions = bestMs(3, [&] { drawn = keys.samplePositions(1000000).size(); });

    std::printf("core (C++, no Python objects):\n");
    std::printf("  d * e %zu x %zu -> %zu           %10.2fms\n", a.size(), b.size(), product.size(), tensor);
    std::printf("  list product 12 x 3 -> %zu, t=0  %10.2fms\n", listedSize, list0);
    std::printf("  list product 12 x 3, t=1e-06      %10.2fms\n", list6);
    std::printf("  normalize %zu                %10.2fms\n", product.size(), normalise);
    std::printf("  draw %zu positions of %zu     %10.2fms\n", drawn, keys.size(), positions);
    return 0;
}
