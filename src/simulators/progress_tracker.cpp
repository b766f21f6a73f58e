#include "simulators/progress_tracker.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "runtime/interrupt.h"

namespace {

int64_t wallClockTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void cancel() { throw KeyboardInterruptException("Cancel requested."); }

}  // namespace

int64_t callbackIntervalMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // 2^63 is exact in double; anything at or beyond it (or NaN, failing both tests) has no int64 value.
    if (!(ms < 9223372036854775808.0 && ms >= -9223372036854775808.0))
        throw std::invalid_argument(fmt::format("Invalid callback interval: {}", seconds));
    return static_cast<int64_t>(ms);
}

ProgressTracker::ProgressTracker() : last_report(wallClockTicks()) {}

void ProgressTracker::report(double x, std::string message) {
    if (interruptRequested()) cancel();
    if (!callback) return;
    if (interval_ms > 0) {
        // An interval too long for the tick count is never over.
        if (interval_ms > INT64_MAX / 10000 || wallClockTicks() - last_report < interval_ms * 10000) return;
    }
    last_report = wallClockTicks();
    for (std::size_t k = range_starts.size(); k-- > 0;) x = (1.0 - x) * range_starts[k] + x * range_ends[k];
    if (callback(x, std::move(message))) cancel();
}
