// The parallel run loop: every task ends before the call returns, errors in task order, the watch and the stop, and
// the workers a run starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "runtime/parallel_run.h"
#include "runtime/random.h"
#include "runtime/thread_pool.h"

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

/// A task that runs until the run's stop request is set, or its slice is over (returns whether it ended).
bool untilStopped(const std::atomic<bool>& stop, const TaskSlice& slice = {}) {
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (slice.over()) return false;
    }
    return true;
}

}  // namespace

TEST_F(ParallelRunTest, FirstErrorInTaskOrderAfterEveryTaskEnded) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> ran(6);
    std::atomic<int> ended{0};
    try {
        runParallel(
            6,
            [&](std::size_t i, const TaskSlice&) {
                ran[i].fetch_add(1);
                if (i == 4) throw std::out_of_range("four");
                if (i == 2) throw std::length_error("two");
                untilStopped(stop);  // the others end only because a failing task set the stop request
                ended.fetch_add(1);
                return true;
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
    runParallel(
        3, [&](std::size_t, const TaskSlice& slice) { return untilStopped(stop, slice); }, stop, &watch);
    EXPECT_GE(polls, 3);  // a poll may come while the tasks notice the stop
}

TEST_F(ParallelRunTest, WatchErrorStopsTheTasksAndComesAfterTheirOwn) {
    RunWatch watch;
    watch.interval = std::chrono::milliseconds(1);
    watch.poll = [] { throw std::runtime_error("watch"); };
    std::atomic<bool> stop{false};
    EXPECT_THROW(runParallel(
                     2, [&](std::size_t, const TaskSlice& slice) { return untilStopped(stop, slice); }, stop, &watch),
                 std::runtime_error);

    stop = false;
    EXPECT_THROW(runParallel(
                     2,
                     [&](std::size_t i, const TaskSlice& slice) {
                         if (!untilStopped(stop, slice)) return false;
                         if (i == 1) throw std::out_of_range("task");
                         return true;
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
        [&](std::size_t, const TaskSlice&) {
            ranHere = std::this_thread::get_id() == caller;  // without a watch, task 0 runs here
            reseedRandomEngine(7);
            random_engine()();
            return true;
        },
        stop);
    EXPECT_TRUE(ranHere.load());
    EXPECT_EQ(random_engine()(), expected);
}

/// Holds every worker of the shared pool until released, as another run's long tasks would.
class BusyPool {
public:
    BusyPool() {
        ThreadPool& pool = ThreadPool::shared(4);
        std::atomic<unsigned> held{0};
        for (unsigned k = 0; k < pool.size(); ++k)
            blockers_.push_back(pool.submit([this, &held] {
                held.fetch_add(1);
                while (!released_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }));
        while (held.load() < pool.size()) std::this_thread::yield();
    }
    ~BusyPool() {
        released_ = true;
        for (auto& b : blockers_) b.get();
    }

private:
    std::atomic<bool> released_{false};
    std::vector<TaskHandle<void>> blockers_;
};

TEST_F(ParallelRunTest, WatchedRunWhoseTasksNoWorkerTakesRunsThemInSlicesBetweenPolls) {
    const BusyPool busy;
    const std::thread::id caller = std::this_thread::get_id();
    reseedRandomEngine(99);
    const std::mt19937 callerEngine = random_engine();

    // Each task draws 200 numbers from its own seed, one per unit of work.
    std::vector<std::vector<uint32_t>> draws(2);
    std::atomic<bool> stop{false};
    int polls = 0;
    bool callerEngineAtPolls = true;
    RunWatch watch;
    watch.interval = std::chrono::milliseconds(0);
    watch.poll = [&] {
        ++polls;
        callerEngineAtPolls = callerEngineAtPolls && random_engine() == callerEngine;
    };
    runParallel(
        2,
        [&](std::size_t i, const TaskSlice& slice) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            if (slice.first) reseedRandomEngine(static_cast<uint32_t>(i + 1));
            while (draws[i].size() < 200) {
                draws[i].push_back(static_cast<uint32_t>(random_engine()()));
                if (slice.over()) return false;
            }
            return true;
        },
        stop, &watch);

    EXPECT_GE(polls, 400);  // one poll after each unit of work, the interval being 0
    EXPECT_TRUE(callerEngineAtPolls);
    EXPECT_TRUE(random_engine() == callerEngine);
    for (std::size_t i = 0; i < draws.size(); ++i) {
        std::mt19937 alone(static_cast<uint32_t>(i + 1));
        for (const uint32_t d : draws[i]) EXPECT_EQ(d, alone());
    }
}

TEST_F(ParallelRunTest, WatchErrorEndsTheTaskTheCallerHolds) {
    const BusyPool busy;
    RunWatch watch;
    watch.interval = std::chrono::milliseconds(1);
    int polls = 0;
    watch.poll = [&] {
        if (++polls == 3) throw std::runtime_error("watch");
    };
    std::atomic<bool> stop{false};
    EXPECT_THROW(runParallel(
                     1, [&](std::size_t, const TaskSlice& slice) { return untilStopped(stop, slice); }, stop, &watch),
                 std::runtime_error);
    EXPECT_TRUE(stop.load());
}

/// A run in a fresh process (the shared pool has no workers yet) with 64 threads configured: the workers it leaves.
struct WorkerCase {
    const char* name;
    std::size_t tasks;
    bool watched;
    unsigned workers;  // the tasks it queues for the pool, up to the configured 64
};

class RunWorkersTest : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(RunWorkersTest, ARunStartsNoMoreWorkersThanItQueuesTasks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child that runs the test from the start, with no pool yet
    const WorkerCase c = GetParam();
    EXPECT_EXIT(
        {
            config().compute_max_thread_count = 64;
            std::atomic<bool> stop{false};
            RunWatch watch;
            watch.interval = std::chrono::milliseconds(1);
            watch.poll = [] {};
            runParallel(
                c.tasks, [](std::size_t, const TaskSlice&) { return true; }, stop, c.watched ? &watch : nullptr);
            std::_Exit(static_cast<int>(ThreadPool::shared(0).size()));
        },
        ::testing::ExitedWithCode(static_cast<int>(c.workers)), "");
}

INSTANTIATE_TEST_SUITE_P(ParallelRun, RunWorkersTest,
                         ::testing::Values(WorkerCase{"one_task", 1, false, 0},    // the calling thread runs it
                                           WorkerCase{"two_tasks", 2, false, 1},   // task 0 on the calling thread
                                           WorkerCase{"two_watched", 2, true, 2},  // the calling thread polls
                                           WorkerCase{"twelve_tasks", 12, false, 11},
                                           WorkerCase{"more_tasks_than_threads", 80, false, 64},
                                           WorkerCase{"more_watched_than_threads", 80, true, 64}),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) { return std::string(info.param.name); });
