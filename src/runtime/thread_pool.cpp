#include "runtime/thread_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/thread_storage.h"

namespace {

/// Address space held back while the pool grows and given back after it: when thread stacks exhaust an
/// address-space limit, the work itself still finds room for its own memory.
class Headroom {
public:
    Headroom() : start_(mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~Headroom() {
        if (start_ != MAP_FAILED) munmap(start_, kSize);
    }
    Headroom(const Headroom&) = delete;
    Headroom& operator=(const Headroom&) = delete;

private:
    static constexpr std::size_t kSize = std::size_t{32} << 20;
    void* start_;
};

}  // namespace

namespace detail {

bool PoolTask::tryRun() {
    int expected = Queued;
    if (!state_.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) return false;
    execute();
    state_.store(Done, std::memory_order_release);
    state_.notify_all();
    return true;
}

void PoolTask::wait() {
    if (tryRun()) return;
    for (int s = state_.load(std::memory_order_acquire); s != Done; s = state_.load(std::memory_order_acquire))
        state_.wait(s, std::memory_order_acquire);
}

}  // namespace detail

ThreadPool::ThreadPool(unsigned workers) {
    workers_.reserve(maxWorkers);
    reserve(workers);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    // Tasks still queued are run by whoever waits for them.
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: workers may still be parked when the interpreter exits, and joining them from a static
    // destructor could race with the module being unloaded.
    static std::atomic<ThreadPool*> pool{nullptr};
    static std::atomic<pid_t> owner{0};
    static std::mutex creation;
    const pid_t pid = getpid();
    ThreadPool* p = pool.load(std::memory_order_acquire);
    if (p == nullptr || owner.load(std::memory_order_acquire) != pid) {
        std::lock_guard lock(creation);
        p = pool.load(std::memory_order_acquire);
        if (p == nullptr || owner.load(std::memory_order_acquire) != pid) {
            p = new ThreadPool(0);  // a forked child's inherited pool has no threads behind it: leak it
            pool.store(p, std::memory_order_release);
            owner.store(pid, std::memory_order_release);
        }
    }
    // The calling thread runs tasks too, and may meet the end of memory there; tried again while it had no room.
    (void)threadLocalStorageClaimed();
    p->reserve(effectiveThreadCount());
    return *p;
}

void ThreadPool::reserve(unsigned workers) {
    if (workers > maxWorkers) workers = maxWorkers;
    std::lock_guard lock(mutex_);
    if (workers_.size() >= workers) return;
    const Headroom headroom;
    while (workers_.size() < workers) {
        // A worker takes its thread-local storage before it counts: the workers that could not are ended.
        WorkerStart start;
        std::thread worker;
        try {
            worker = std::thread([this, &start] { workerLoop(start); });
        } catch (const std::exception& e) {
            warnStuck(workers, e.what());
            return;
        }
        if (!start.wait()) {
            worker.join();
            warnStuck(workers, "no room for its thread-local storage");
            return;
        }
        workers_.push_back(std::move(worker));  // capacity reserved: never throws
    }
}

void ThreadPool::warnStuck(unsigned workers, const char* reason) {
    // Out of threads or address space: the work runs on the workers there are, and on the threads that wait for
    // it. Said once for each size the pool is stuck at.
    const auto have = static_cast<unsigned>(workers_.size());
    if (have == warnedAt_) return;
    warnedAt_ = have;
    Logging::warn(Logging::Channel::General,
                  "Thread pool: could not start worker thread {} of {} ({}); running on {} worker threads and the "
                  "calling thread",
                  have + 1, workers, reason, have);
}

unsigned ThreadPool::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(workers_.size());
}

void ThreadPool::enqueue(std::shared_ptr<detail::PoolTask> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPool::workerLoop(WorkerStart& start) {
    const bool ready = claimThreadLocalStorage();
    start.report(ready);  // `start` is gone once reported
    if (!ready) return;
    for (;;) {
        std::shared_ptr<detail::PoolTask> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping with nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task->tryRun();
    }
}
