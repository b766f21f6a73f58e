// Core cost of the StateVector kernels, without the Python conversions: the tensor product of two vectors of
// `size` components, normalising the product, and drawing `draws` samples from a vector of 10 * `size`
// components. Run by bench/bench_state_vector.py; on its own: bench_state_vector [size draws].
#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "distributions/state_vector.h"

namespace {

using bench::bestMs;

// The first `count` states of m modes and n photons, each with a random complex amplitude.
StateVector randomVector(std::uint32_t m, std::uint32_t n, std::size_t count, std::mt19937& engine) {
    std::normal_distribution<double> normal;
    StateVector v;
    FockState s(m, n);
    for (std::size_t i = 0; i < count; ++i) {
        v += StateVector(BasicState(s)) * std::complex<double>(normal(engine), normal(engine));
        if (!s.next()) break;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::uint64_t draws = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    std::mt19937 engine(7);
    const StateVector a = randomVector(9, 5, size, engine);
    const StateVector b = randomVector(9, 5, size, engine);

    StateVector product;
    const double tensor = bestMs(3, [&] { product = a * b; });
    const double normalise = bestMs(3, [&] {
        product *= std::complex<double>(2.0, 0.0);
        product.normalize();
    });
    StateVector many = randomVector(15, 5, 10 * size, engine);
    std::size_t drawn = 0;
    const double sampling = bestMs(3, [&] { drawn = many.samples(draws).size(); });

    std::printf("core (C++, no Python objects):\n");
    std::printf("  tensor product %zu x %zu -> %zu  %10.2fms\n", a.size(), b.size(), product.size(), tensor);
    std::printf("  scale and normalise %zu        %10.2fms\n", product.size(), normalise);
    std::printf("  samples %zu of %zu          %10.2fms\n", drawn, many.size(), sampling);
    return 0;
}
