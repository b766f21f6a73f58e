#include "runtime/parallel_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "runtime/interrupt.h"
#include "runtime/random.h"
#include "runtime/thread_pool.h"

namespace {

/// Counts the tasks still running and wakes the polling caller when the last one ends.
class EndCounter {
public:
    explicit EndCounter(std::size_t count) : running_(count) {}

    void taskEnded() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) allEnded_.notify_all();
    }
    /// Waits until every task ended or `deadline` passed; true when every task ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return allEnded_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }
    bool allEnded() {
        std::lock_guard lock(mutex_);
        return running_ == 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable allEnded_;
    std::size_t running_;
};

}  // namespace

RunWatch progressWatch(std::chrono::milliseconds interval, std::function<bool(double)> report,
                       std::function<double()> progress, std::atomic<bool>& stop) {
    RunWatch watch;
    watch.interval = interval;
    watch.poll = [report = std::move(report), progress = std::move(progress), &stop, first = true]() mutable {
        if (first) {
            first = false;
            report(0.0);
        } else if (!interruptRequested() && !stop.load()) {
            if (report(progress())) stop.store(true);
        }
    };
    return watch;
}

void runParallel(std::size_t count, const std::function<void(std::size_t)>& task, std::atomic<bool>& stop,
                 const RunWatch* watch) {
    if (count == 0) return;
    ThreadPool& pool = ThreadPool::shared();
    pool.reserve(static_cast<unsigned>(std::min<std::size_t>(count, ThreadPool::maxWorkers)));
    const bool polling = watch != nullptr && watch->poll && pool.size() > 0;

    EndCounter ends(count);
    const std::thread::id caller = std::this_thread::get_id();
    auto run = [&](std::size_t i) {
        // Signals the end however the task leaves; the caller's waits stay alive until every handle is collected.
        struct Ended {
            EndCounter& ends;
            ~Ended() { ends.taskEnded(); }
        } ended{ends};
        // A task the calling thread runs may reseed that thread's engine: the caller's sequence goes on as if the
        // task had run elsewhere.
        std::optional<std::mt19937> callerEngine;
        if (std::this_thread::get_id() == caller) callerEngine.emplace(random_engine());
        struct Restore {
            std::optional<std::mt19937>& engine;
            ~Restore() {
                if (engine) random_engine() = *engine;
            }
        } restore{callerEngine};
        try {
            task(i);
        } catch (...) {
            stop.store(true);
            throw;
        }
    };

    std::vector<TaskHandle<void>> handles;
    handles.reserve(count);
    std::exception_ptr firstError;
    std::exception_ptr watchError;
    auto callWatch = [&] {
        try {
            watch->poll();
        } catch (...) {
            watchError = std::current_exception();
            stop.store(true);
        }
    };
    {
        // Should queueing fail, the tasks already queued are stopped before their handles wait for them.
        struct StopOnThrow {
            std::atomic<bool>& stop;
            int pending = std::uncaught_exceptions();
            ~StopOnThrow() {
                if (std::uncaught_exceptions() > pending) stop.store(true);
            }
        } guard{stop};
        for (std::size_t i = polling ? 0 : 1; i < count; ++i) handles.push_back(pool.submit([&run, i] { run(i); }));
    }

    if (polling) {
        callWatch();
        const auto interval = watch->interval;
        while (!watchError) {
            if (interval.count() > 0) {
                if (ends.waitUntil(std::chrono::steady_clock::now() + interval)) break;
            } else if (ends.allEnded()) {
                break;
            }
            callWatch();
        }
    } else {
        if (watch != nullptr && watch->poll) callWatch();
        try {
            run(0);
        } catch (...) {
            firstError = std::current_exception();
        }
    }

    // Collected in task order: a task no worker has started yet runs here.
    for (auto& handle : handles) {
        try {
            if (firstError) handle.wait();
            else handle.get();
        } catch (...) {
            firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
    if (watchError) std::rethrow_exception(watchError);
}
