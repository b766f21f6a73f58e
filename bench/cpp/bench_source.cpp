// The source kernels without Python: generate_separated_samples(10^5) on |1,1,1,1,0,0,0,0>, then arrangements per
// second of a full pass of SimpleSourceIterator with one photon per mode, for the source of the bench workload
// (g2 0.02, indistinguishability 0.92, losses 0.2). Run by bench/bench_source.py; on its own:
// bench_source [n ...] (iterator sizes, default 8 12).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "source/simple_source_iterator.h"
#include "source/source.h"
#include "source/source_sampler.h"

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {8, 12};
    const Source source(1.0, 0.02, 0.92, 0.2, true);
    const SourceSampler sampler = source.create_sampler(FockState(std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}), 0);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const auto samples = sampler.generate_separated_samples(100000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
        if (samples.size() != 100000) return 1;
    }
    std::printf("separated %.6f s\n", best);
    for (int n : sizes) {
        const auto start = std::chrono::steady_clock::now();
        const SimpleSourceIterator table = source.create_simple_iterator(FockState(std::vector<int>(n, 1)), 0);
        long long arrangements = 0;
        double total = 0.0;
        std::size_t groups = 0;
        for (auto it = table.begin(); it != table.end(); ++it) {
            ++arrangements;
            total += it->second;
            groups += it->first.size();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "n=%-3d %12lld arrangements %8.3f s %10.3g arrangements/s  (sum of probabilities %.15f, %zu groups)\n", n,
            arrangements, seconds, arrangements / seconds, total, groups);
    }
}
