#include "runtime/thread_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/random.h"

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

ThreadPool::ThreadPool(unsigned workers) { reserve(workers); }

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
    p->reserve(effectiveThreadCount());
    return *p;
}

void ThreadPool::reserve(unsigned workers) {
    if (workers > maxWorkers) workers = maxWorkers;
    std::lock_guard lock(mutex_);
    if (workers_.size() >= workers) return;
    {
        const Headroom headroom;
        while (workers_.size() < workers) {
            try {
                workers_.emplace_back([this] { workerLoop(); });
            } catch (const std::exception& e) {
                // Out of threads or address space: the work runs on the workers there are, and on the threads
                // that wait for it. Said once for each size the pool is stuck at.
                const auto have = static_cast<unsigned>(workers_.size());
                if (have != warnedAt_) {
                    warnedAt_ = have;
                    Logging::warn(Logging::Channel::General,
                                  "Thread pool: could not start worker thread {} of {} ({}); running on {} worker "
                                  "threads and the calling thread",
                                  have + 1, workers, e.what(), have);
                }
                break;
            }
        }
    }
    // The new workers make their own first allocations here, with the headroom given back, before the caller
    // queues its work, and not in the middle of a task's: work that checks what memory can give (L-BFGS's
    // storage) still finds it there when it allocates.
    const auto count = static_cast<unsigned>(workers_.size());
    for (unsigned s = started_.load(std::memory_order_acquire); s < count; s = started_.load(std::memory_order_acquire))
        started_.wait(s, std::memory_order_acquire);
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

void ThreadPool::workerLoop() {
    // The thread-local blocks of a dynamically loaded library are allocated on first use, and glibc aborts the
    // process when that fails: taken now, an exception thrown on this thread when memory runs out later (the
    // C++ runtime's exception globals) reaches its caller as an error. The call is declared pure: without the
    // volatile, the compiler drops it.
    [[maybe_unused]] const volatile int pending = std::uncaught_exceptions();
    random_engine();
    started_.fetch_add(1, std::memory_order_release);
    started_.notify_all();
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
