/*
 * Exercises ProgressTracker: ranges pushed with pushRange rescale a reported fraction before the
 * callback sees it, interval_ms limits callbacks by time since last_report, and report is where
 * cancellation surfaces, from the global interrupt flag or from a callback that returns true. Each
 * test uses a tracker whose callback records every call into a Calls record and returns that
 * record's answer. The guards that pushRange returns pop the range stacks when they end, even
 * while an exception unwinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/interrupt.h"
#include "simulators/progress_tracker.h"

namespace {

struct Calls {
    std::vector<std::pair<double, std::string>> seen;
    bool answer = false;
};

// Returns by value a tracker whose callback captures calls by reference, so calls must outlive
// every report on it or on its copies.
ProgressTracker recordingTracker(Calls& calls, int64_t interval_ms = 0) {
    ProgressTracker t;
    t.interval_ms = interval_ms;
    t.callback = [&calls](double x, std::string message) {
        calls.seen.emplace_back(x, std::move(message));
        return calls.answer;
    };
    return t;
}

// Reports once and returns the cancellation text, or "no exception" when report returns normally;
// other exception types pass through.
std::string cancelMessage(ProgressTracker& t) {
    try {
        t.report(0.5, "step");
    } catch (const KeyboardInterruptException& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(ProgressTracker, NestedRangesMapProgress) {
    Calls calls;
    auto t = recordingTracker(calls);
    {
        const auto outer = t.pushRange(0, 0.9);
        {
            const auto inner = t.pushRange(0, 0.5);
            // 0.5 of the inner [0, 0.5] is 0.25, and 0.25 of the outer [0, 0.9] is 0.225.
            t.report(0.5, "first");
        }
        const auto inner = t.pushRange(0.5, 1);
        // 1.0 is the end of the inner [0.5, 1], which maps to the end of the outer range, 0.9.
        t.report(1.0, "second");
    }
    // With every guard gone, the value reaches the callback unchanged.
    t.report(0.3, "bare");
    ASSERT_EQ(calls.seen.size(), 3u);
    EXPECT_DOUBLE_EQ(calls.seen[0].first, 0.225);
    EXPECT_EQ(calls.seen[0].second, "first");
    EXPECT_DOUBLE_EQ(calls.seen[1].first, 0.9);
    EXPECT_DOUBLE_EQ(calls.seen[2].first, 0.3);
    EXPECT_TRUE(t.range_starts.empty());
}

TEST(ProgressTracker, IntervalLimitsCalls) {
    for (int64_t interval : {0, -5}) {
        Calls calls;
        auto t = recordingTracker(calls, interval);
        // Zero and negative intervals throttle nothing: four reports give four calls.
        for (int i = 0; i < 4; ++i) t.report(0.1 * i, "x");
        EXPECT_EQ(calls.seen.size(), 4u) << interval;
    }
    Calls calls;
    auto t = recordingTracker(calls, 60'000);
    t.report(0.1, "x");  // a fresh tracker's clock started less than a minute ago
    EXPECT_TRUE(calls.seen.empty());
    // The step back is meant to cover the whole 60 000 ms interval, so the next report is due.
    t.last_report -= 600'000'000;  // as if created a minute ago
    t.report(0.1, "x");
    // The report at 0.1 reset last_report, so this one falls inside the interval and is dropped.
    t.report(0.2, "x");
    EXPECT_EQ(calls.seen.size(), 1u);
    // With the largest interval and last_report at zero, the elapsed time never reaches the
    // interval, so nothing is reported.
    t.interval_ms = std::numeric_limits<int64_t>::max();
    t.last_report = 0;
    t.report(0.3, "x");
    EXPECT_EQ(calls.seen.size(), 1u);
}

TEST(ProgressTracker, CancellationPoints) {
    ProgressTracker silent;
    // A tracker without a callback reports nothing, yet it still checks the interrupt flag below.
    EXPECT_NO_THROW(silent.report(0.5, "x"));
    requestInterrupt();
    EXPECT_EQ(cancelMessage(silent), "Cancel requested.");
    clearInterrupt();

    Calls calls;
    auto t = recordingTracker(calls);
    calls.answer = true;
    {
        const auto outer = t.pushRange(0, 0.9);
        const auto inner = t.pushRange(0.5, 1);
        // The callback's true answer cancels, and the exception passes through both guards, which
        // still pop their ranges.
        EXPECT_EQ(cancelMessage(t), "Cancel requested.");
    }
    EXPECT_TRUE(t.range_starts.empty());
    EXPECT_TRUE(t.range_ends.empty());
    // Cancelling from the callback does not leave the global flag raised.
    EXPECT_FALSE(interruptRequested());

    t.callback = [](double, std::string) -> bool { throw std::domain_error("from callback"); };
    // An exception from the callback propagates with its own type.
    EXPECT_THROW(t.report(0.0, "x"), std::domain_error);
}

TEST(ProgressTracker, CopiesCarryEverything) {
    Calls calls;
    auto t = recordingTracker(calls, 7);
    const auto range = t.pushRange(0.2, 0.4);
    ProgressTracker copy = t;
    EXPECT_EQ(copy.interval_ms, 7);
    EXPECT_EQ(copy.last_report, t.last_report);
    EXPECT_EQ(copy.range_starts, std::vector<double>{0.2});
    copy.interval_ms = 0;
    // The copy shares the callback and the range [0.2, 0.4], so 0.5 maps to 0.2 + 0.5 * 0.2 = 0.3.
    copy.report(0.5, "copy");
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_DOUBLE_EQ(calls.seen[0].first, 0.3);
}

TEST(ProgressTracker, IntervalConversion) {
    EXPECT_EQ(callbackIntervalMs(1.0), 1000);
    // Seconds become milliseconds truncated toward zero: 1.5 gives 1, 2.9 gives 2 and -0.9 gives
    // 0.
    EXPECT_EQ(callbackIntervalMs(0.0015), 1);
    EXPECT_EQ(callbackIntervalMs(0.0029), 2);
    EXPECT_EQ(callbackIntervalMs(-0.0009), 0);
    EXPECT_EQ(callbackIntervalMs(-2.5), -2500);
    // NaN and the infinities are refused, and so is 1e17 s, whose 1e20 ms lies beyond int64_t's
    // range of about 9.2e18.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e17, -1e17})
        EXPECT_THROW(callbackIntervalMs(bad), std::invalid_argument) << bad;
}
