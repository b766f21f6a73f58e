#pragma once
// The run loop of the parallel algorithms: a fixed set of tasks on the shared pool, the calling thread watching
// them, and the first error once every task has ended.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

/// What the calling thread does while the tasks of a parallel run go on.
struct RunWatch {
    /// Time between two calls of `poll`; zero or less calls it again as soon as the previous call returned.
    std::chrono::milliseconds interval{1000};
    /// Called on the calling thread once all tasks are queued, then once per interval until every task ended.
    /// What it throws ends the polling, sets the run's stop request and is rethrown after the tasks' own errors.
    std::function<void()> poll;
};

/// A watch that reports a run's progress: report(0) at the first poll, then report(progress()) once per
/// `interval` while no stop is asked (`stop` or Ctrl-C). A report returning true sets `stop`: the stop is the run's
/// own, and other computations polling the interrupt flag go on.
RunWatch progressWatch(std::chrono::milliseconds interval, std::function<bool(double)> report,
                       std::function<double()> progress, std::atomic<bool>& stop);

/// How far one call of a task may go. A pool worker runs a task to its end in one call; the calling thread of a
/// watched run works on a task that no worker could take in slices, polling between two of them.
struct TaskSlice {
    using Clock = std::chrono::steady_clock;
    /// The task's first call: it sets itself up first (reseeds its thread's engine, say).
    bool first = true;
    /// When the slice ends; Clock::time_point::max() for a task run to its end.
    Clock::time_point until = Clock::time_point::max();

    /// Whether the task may have to return before its end.
    bool bounded() const noexcept { return until != Clock::time_point::max(); }
    /// Whether the slice is over. A task asks after each unit of its work, so that every call makes progress.
    bool over() const noexcept { return bounded() && Clock::now() >= until; }
};

/// One task of a parallel run: works on task i and returns true at its end, or false once `slice` is over, to be
/// called again with `first` false. A task that cannot stop early ignores the slice and returns true.
using SlicedTask = std::function<bool(std::size_t i, const TaskSlice& slice)>;

/// Runs task(i) for i = 0 .. count-1 as tasks of ThreadPool::shared(), which starts no more workers than the run
/// queues tasks (nor more than the configured thread count), and returns once every one of them ended.
///
/// `stop` is the run's own stop request, which the tasks poll: it is set here when a task or the watch throws,
/// and the caller may set it from the watch. Without a watch the calling thread runs task 0 and then every task
/// that no worker has started, so a run always ends. With one it polls while the pool's workers run the tasks,
/// and takes over in slices, between polls, each task that no worker has started soon after it was queued (the
/// workers all busy, say with another run's tasks): a run makes progress, and keeps polling, however busy the pool
/// is. A task run on the calling thread leaves that thread's random engine as it found it, between two slices too.
/// Rethrows the first exception in task order, else the watch's. Call it from outside the pool's workers.
void runParallel(std::size_t count, const SlicedTask& task, std::atomic<bool>& stop, const RunWatch* watch = nullptr);
