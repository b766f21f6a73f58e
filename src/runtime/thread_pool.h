#pragma once
// A persistent pool of worker threads for the parallel algorithms.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace detail {

/// One queued unit of work. Whoever claims it first (a worker, or a thread waiting for its result) runs it.
class PoolTask {
public:
    virtual ~PoolTask() = default;

    /// Runs the task unless another thread claimed it; returns whether this call ran it.
    bool tryRun();
    /// Blocks until the task has run; runs it on the calling thread when nobody has claimed it yet.
    void wait();
    /// Whether the task has finished (without waiting or running it).
    bool done() const { return state_.load(std::memory_order_acquire) == Done; }

protected:
    virtual void execute() noexcept = 0;

private:
    enum : int { Queued = 0, Running = 1, Done = 2 };
    std::atomic<int> state_{Queued};
};

template <class R>
class ResultTask final : public PoolTask {
public:
    template <class F>
    explicit ResultTask(F&& f) : fn_(std::forward<F>(f)) {}

    R take() {
        wait();
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    void execute() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) fn_();
            else value_.emplace(fn_());
        } catch (...) {
            error_ = std::current_exception();
        }
        fn_ = nullptr;  // drop captured state on the worker, not at collection
    }

    std::function<R()> fn_;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value_{};
    std::exception_ptr error_;
};

}  // namespace detail

/// The result of a task submitted to a ThreadPool. get() waits for it (running it on the calling thread when no
/// worker has started it yet, so a task never waits for a free worker) and rethrows the task's exception.
/// Destroying an uncollected handle waits for the task, so no task outlives the scope that started it.
template <class R>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::ResultTask<R>> task) : task_(std::move(task)) {}
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept {
        if (task_) task_->wait();
        task_ = std::move(other.task_);
        return *this;
    }
    ~TaskHandle() {
        if (task_) task_->wait();
    }

    /// The task's result; rethrows what the task threw. Call once.
    R get() {
        auto task = std::move(task_);
        return task->take();
    }

    /// Blocks until the task has finished, without collecting it.
    void wait() {
        if (task_) task_->wait();
    }

    /// Whether the task has finished, for callers that poll while the workers run.
    bool ready() const { return !task_ || task_->done(); }

private:
    std::shared_ptr<detail::ResultTask<R>> task_;
};

/// Worker threads that live as long as the pool and take tasks in submission order. Threads that wait for a
/// result help by running the awaited task themselves if it has not started, so nested use cannot deadlock.
class ThreadPool {
public:
    explicit ThreadPool(unsigned workers = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// The process-wide pool, grown for a call that queues `queued` tasks for the workers (those it does not run
    /// on the calling thread: count - 1 for map) to as many workers, at most effectiveThreadCount() (and
    /// maxWorkers). Never shrunk: a later call finds the workers of an earlier one. After a fork the child gets a
    /// fresh pool, since the parent's workers do not exist there. The calling thread takes its thread-local storage
    /// at its first call, as the workers do when they start.
    static ThreadPool& shared(std::size_t queued);

    /// Grows the pool to at least `workers` threads (capped at maxWorkers); tasks beyond that queue. The new
    /// threads are all started before any is waited for; each takes its thread-local storage (see
    /// claimThreadLocalStorage) before it takes any task, one at a time under an address-space limit, and
    /// reserve() returns once every one has reported. A
    /// thread that cannot start (its stack would leave less than 8 MiB free for the threads' storage, say), or
    /// cannot take its storage, ends the growth: the threads that could not are joined and not counted, and a
    /// warning on the General channel names the threads the pool has (once per size); the next call tries again.
    /// Never throws for a thread that cannot start. While it grows, 32 MiB of address space are held back, so
    /// that stacks and thread-local blocks never take the last of it.
    void reserve(unsigned workers);
    unsigned size() const;

    /// The most workers a pool starts.
    static constexpr unsigned maxWorkers = 256;

    /// Queues f() and returns the handle of its result.
    template <class F>
    auto submit(F&& f) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<detail::ResultTask<R>>(std::forward<F>(f));
        enqueue(task);
        return TaskHandle<R>(std::move(task));
    }

    /// Runs body(i) for i = 0 .. count-1 as tasks and returns the results in task order. Task 0 runs on the
    /// calling thread. Every task has finished before this returns; the first exception in task order is
    /// rethrown after all of them ended.
    template <class F>
    auto map(std::size_t count, F body) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
        using R = std::invoke_result_t<F&, std::size_t>;
        std::vector<TaskHandle<R>> handles;
        handles.reserve(count);
        for (std::size_t i = 1; i < count; ++i) handles.push_back(submit([&body, i] { return body(i); }));
        std::vector<R> results;
        results.reserve(count);
        std::exception_ptr first;
        if (count > 0) {
            try {
                results.push_back(body(0));
            } catch (...) {
                first = std::current_exception();
            }
        }
        for (auto& h : handles) {
            try {
                if (first) h.wait();
                else results.push_back(h.get());
            } catch (...) {
                first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
        return results;
    }

private:
    /// The start-up reports of the workers that one reserve() starts.
    class WorkerStarts;

    void enqueue(std::shared_ptr<detail::PoolTask> task);
    void workerLoop(WorkerStarts& starts, unsigned slot);
    // Logs that the pool could not grow to `workers`, once for each size it is stuck at. Called with mutex_ held.
    void warnStuck(unsigned workers, const char* reason);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::PoolTask>> queue_;
    std::vector<std::thread> workers_;
    // Used by one reserve() at a time; a member, so that it outlives every report of the workers it starts.
    std::unique_ptr<WorkerStarts> starts_;
    unsigned warnedAt_ = ~0u;  // the size at which the last failure to grow was logged
    bool stopping_ = false;
};
