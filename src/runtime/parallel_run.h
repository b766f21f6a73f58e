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

/// Runs task(i) for i = 0 .. count-1 as tasks of ThreadPool::shared() and returns once every one of them ended.
///
/// `stop` is the run's own stop request, which the tasks poll: it is set here when a task or the watch throws,
/// and the caller may set it from the watch. With a watch the calling thread polls while the pool's workers run
/// the tasks; without one, or when the pool has no worker at all, the calling thread runs task 0 and then every
/// task that no worker has started, so a run always ends. A task that runs on the calling thread leaves that
/// thread's random engine as it found it. Rethrows the first exception in task order, else the watch's.
/// Call it from outside the pool's workers.
void runParallel(std::size_t count, const std::function<void(std::size_t)>& task, std::atomic<bool>& stop,
                 const RunWatch* watch = nullptr);
