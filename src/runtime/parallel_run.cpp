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

using Clock = TaskSlice::Clock;

// How long the polling caller leaves queued tasks to the pool's workers before it takes over those that none has
// started: idle workers start a task within microseconds, so a task still queued then waits for busy ones.
constexpr std::chrono::milliseconds kWorkersHeadStart{2};

/// Counts the tasks still running and wakes the polling caller when the last one ends.
class EndCounter {
public:
    explicit EndCounter(std::size_t count) : running_(count) {}

    void taskEnded() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) allEnded_.notify_all();
    }
    /// Waits until every task ended or `deadline` passed; true when every task ended.
    bool waitUntil(Clock::time_point deadline) {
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

/// One task of a run: whoever takes it first (a pool worker or the calling thread) runs it.
struct TaskState {
    std::atomic<bool> taken{false};
    std::exception_ptr error;
};

/// The tasks of one run and the bookkeeping around each call of one of them.
class Run {
public:
    Run(std::size_t count, const SlicedTask& task, std::atomic<bool>& stop)
        : task_(task), stop_(stop), states_(count), ends_(count) {}

    bool take(std::size_t i) { return !states_[i].taken.exchange(true); }

    /// A pool worker's part: task i to its end, unless the calling thread took it first.
    void onWorker(std::size_t i) {
        if (take(i)) call(i, TaskSlice{});
    }

    /// The calling thread's part: one slice of task i, ending at `until`, whose engine between slices `engine`
    /// keeps (empty before the first slice); the caller's own engine is put back afterwards. True at the task's end.
    bool onCaller(std::size_t i, Clock::time_point until, std::optional<std::mt19937>& engine) {
        const TaskSlice slice{!engine.has_value(), until};
        struct Swap {
            std::optional<std::mt19937>& task;
            std::mt19937 caller = random_engine();
            explicit Swap(std::optional<std::mt19937>& t) : task(t) {
                if (task) random_engine() = *task;
            }
            ~Swap() {
                task = random_engine();
                random_engine() = caller;
            }
        } swap(engine);
        return call(i, slice);
    }

    /// Task i to its end on the calling thread.
    void toEndOnCaller(std::size_t i) {
        std::optional<std::mt19937> engine;
        onCaller(i, Clock::time_point::max(), engine);
    }

    /// The last task that no one has taken, taken now by the caller; count() when there is none.
    std::size_t takeUnstarted() {
        for (std::size_t i = states_.size(); i-- > 0;)
            if (take(i)) return i;
        return states_.size();
    }

    std::size_t count() const { return states_.size(); }
    EndCounter& ends() { return ends_; }

    /// The first error in task order, if any.
    std::exception_ptr firstError() const {
        for (const auto& s : states_)
            if (s.error) return s.error;
        return nullptr;
    }

private:
    bool call(std::size_t i, const TaskSlice& slice) {
        bool ended = true;
        try {
            ended = task_(i, slice);
        } catch (...) {
            states_[i].error = std::current_exception();
            stop_.store(true);
        }
        if (ended) ends_.taskEnded();
        return ended;
    }

    const SlicedTask& task_;
    std::atomic<bool>& stop_;
    std::vector<TaskState> states_;
    EndCounter ends_;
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

void runParallel(std::size_t count, const SlicedTask& task, std::atomic<bool>& stop, const RunWatch* watch) {
    if (count == 0) return;
    const bool polling = watch != nullptr && watch->poll;
    // Unwatched, the calling thread runs task 0; watched, it polls and every task is queued.
    ThreadPool& pool = ThreadPool::shared(polling ? count : count - 1);

    Run run(count, task, stop);
    const std::thread::id caller = std::this_thread::get_id();
    // A queued task that the calling thread ends up running (collecting its handle) keeps the caller's engine.
    auto queued = [&run, caller](std::size_t i) {
        if (std::this_thread::get_id() == caller) {
            if (run.take(i)) run.toEndOnCaller(i);
        } else {
            run.onWorker(i);
        }
    };

    std::vector<TaskHandle<void>> handles;
    handles.reserve(count);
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
        if (!polling) run.take(0);  // the caller's own
        for (std::size_t i = polling ? 0 : 1; i < count; ++i)
            handles.push_back(pool.submit([&queued, i] { queued(i); }));
    }

    if (polling) {
        const auto interval = std::max(watch->interval, std::chrono::milliseconds::zero());
        const auto takeOverAt = Clock::now() + kWorkersHeadStart;
        std::size_t held = count;  // the task the caller works on in slices, count() for none
        std::optional<std::mt19937> heldEngine;
        callWatch();
        auto nextPoll = Clock::now() + interval;
        while (!watchError) {
            if (held == count && Clock::now() >= takeOverAt) {
                held = run.takeUnstarted();
                heldEngine.reset();
            }
            if (held < count) {
                if (run.onCaller(held, nextPoll, heldEngine)) held = count;
            } else {
                const auto until = Clock::now() < takeOverAt ? std::min(nextPoll, takeOverAt) : nextPoll;
                if (run.ends().waitUntil(until)) break;
            }
            if (run.ends().allEnded()) break;
            if (Clock::now() < nextPoll) continue;
            callWatch();
            nextPoll = Clock::now() + interval;
        }
        // The watch threw: the stop is set, and the task in hand ends at its next look.
        if (held < count) run.onCaller(held, Clock::time_point::max(), heldEngine);
    } else {
        run.toEndOnCaller(0);
    }

    // Tasks no one has started yet run here, on the calling thread; then every worker's task is waited for.
    for (std::size_t i = 0; i < count; ++i)
        if (run.take(i)) run.toEndOnCaller(i);
    for (auto& handle : handles) handle.get();
    if (const auto error = run.firstError()) std::rethrow_exception(error);
    if (watchError) std::rethrow_exception(watchError);
}
