#pragma once
// Progress reports of a long computation: nested ranges of overall progress, a rate-limited callback, and the
// cancellation point of the strong simulator.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// A progress callback: (progress in [0, 1], message) -> true to ask the computation to stop.
using ProgressCallback = std::function<bool(double, std::string)>;

/// Whole milliseconds for a callback interval given in seconds, truncated toward zero. Throws
/// std::invalid_argument "Invalid callback interval: {}" for NaN, an infinity or a count beyond 64 bits.
int64_t callbackIntervalMs(double seconds);

/// Maps the fraction of work done in the innermost active range to overall progress, calls the callback at most
/// once per interval, and turns an interrupt request or a callback that asks to stop into
/// KeyboardInterruptException "Cancel requested.". Used on one thread at a time.
class ProgressTracker {
public:
    /// Closes the range that created it when it goes out of scope, also when an exception leaves the scope.
    class RangeGuard {
    public:
        explicit RangeGuard(ProgressTracker* tracker) : tracker_(tracker) {}
        RangeGuard(const RangeGuard&) = delete;
        RangeGuard& operator=(const RangeGuard&) = delete;
        ~RangeGuard() {
            tracker_->range_starts.pop_back();
            tracker_->range_ends.pop_back();
        }

    private:
        ProgressTracker* tracker_;
    };

    /// No callback, interval 1000 ms, the interval clock started now.
    ProgressTracker();

    /// Opens a nested range [start, end] of overall progress (0 <= start <= end <= 1, not tested).
    [[nodiscard]] RangeGuard pushRange(double start, double end) {
        range_starts.push_back(start);
        range_ends.push_back(end);
        return RangeGuard(this);
    }

    /// Reports that a fraction x of the innermost range's work is done. Throws KeyboardInterruptException
    /// "Cancel requested." when an interrupt was requested or the callback returned true; whatever the callback
    /// throws passes through.
    void report(double x, std::string message);

    ProgressCallback callback;
    int64_t interval_ms = 1000;
    std::vector<double> range_starts;
    std::vector<double> range_ends;
    /// Time of the last callback call, in 100-ns ticks of the wall clock since 1970-01-01.
    int64_t last_report;
};
