#pragma once
// Timing helper of the C++ kernel benchmarks.
#include <algorithm>
#include <chrono>

namespace bench {

/// The best wall time of `reps` runs of `body`, in milliseconds.
template <typename F>
double bestMs(int reps, F&& body) {
    using Clock = std::chrono::steady_clock;
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace bench
