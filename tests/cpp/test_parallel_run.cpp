// The parallel run loop: every task ends before the call returns, errors in task order, the watch and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/parallel_run.h"
#include "runtime/random.h"

namespace {

/// Runs each test with four threads and puts the setting back afterwards.
class ParallelRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = config();
        config().compute_max_thread_count = 4;
    }
    void TearDown() override { config() = saved_; }

    Config saved_;
};

/// A task that runs until the run's stop request is set.
void untilStopped(const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

TEST_F(ParallelRunTest, FirstErrorInTaskOrderAfterEveryTaskEnded) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> ran(6);
    std::atomic<int> ended{0};
    try {
        runParallel(
            6,
            [&](std::size_t i) {
                ran[i].fetch_add(1);
                if (i == 4) throw std::out_of_range("four");
                if (i == 2) throw std::length_error("two");
                untilStopped(stop);  // the others end only because a failing task set the stop request
                ended.fetch_add(1);
            },
            stop);
        FAIL() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "two");
    }
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(ended.load(), 4);
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
}

TEST_F(ParallelRunTest, WatchPollsWhileTasksRunAndItsStopEndsThem) {
    std::atomic<bool> stop{false};
    int polls = 0;
    RunWatch watch;
    watch.interval = std::chrono::milliseconds(2);
    watch.poll = [&] {
        if (++polls == 3) stop = true;  // the tasks end on this stop only
    };
    std::vector<std::thread::id> threads(3);
    runParallel(
        3,
        [&](std::size_t i) {
            threads[i] = std::this_thread::get_id();
            untilStopped(stop);
        },
        stop, &watch);
    EXPECT_GE(polls, 3);  // a poll may come while the tasks notice the stop
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());  // the caller only polls
}

TEST_F(ParallelRunTest, WatchErrorStopsTheTasksAndComesAfterTheirOwn) {
    RunWatch watch;
    watch.interval = std::chrono::milliseconds(1);
    watch.poll = [] { throw std::runtime_error("watch"); };
    std::atomic<bool> stop{false};
    EXPECT_THROW(runParallel(
                     2, [&](std::size_t) { untilStopped(stop); }, stop, &watch),
                 std::runtime_error);

    stop = false;
    EXPECT_THROW(runParallel(
                     2,
                     [&](std::size_t i) {
                         untilStopped(stop);
                         if (i == 1) throw std::out_of_range("task");
                     },
                     stop, &watch),
                 std::out_of_range);
}

TEST_F(ParallelRunTest, TaskOnTheCallingThreadLeavesItsEngineAlone) {
    reseedRandomEngine(99);
    const auto expected = random_engine()();
    reseedRandomEngine(99);
    std::atomic<bool> stop{false};
    std::atomic<bool> ranHere{false};
    const auto caller = std::this_thread::get_id();
    runParallel(
        1,
        [&](std::size_t) {
            ranHere = std::this_thread::get_id() == caller;  // without a watch, task 0 runs here
            reseedRandomEngine(7);
            random_engine()();
        },
        stop);
    EXPECT_TRUE(ranHere.load());
    EXPECT_EQ(random_engine()(), expected);
}
