#include "runtime/thread_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/thread_storage.h"

namespace {

/// Address space mapped without access and given back when the object goes.
class AddressRoom {
public:
    explicit AddressRoom(std::size_t size)
        : size_(size), start_(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~AddressRoom() {
        if (start_ != MAP_FAILED) munmap(start_, size_);
    }
    AddressRoom(const AddressRoom&) = delete;
    AddressRoom& operator=(const AddressRoom&) = delete;

    bool held() const noexcept { return start_ != MAP_FAILED; }

private:
    std::size_t size_;
    void* start_;
};

/// Held while the pool grows and given back after it: when thread stacks exhaust an address-space limit, the work
/// itself still finds room for its own memory.
constexpr std::size_t kHeadroom = std::size_t{32} << 20;

/// Room a new stack must leave free: the few MiB that one thread's storage claim asks to find spare, with margin
/// for the claims of the threads already starting, each of which takes far less than it asks.
constexpr std::size_t kClaimRoom = std::size_t{8} << 20;

/// The address space a new thread's stack takes: the default stack size and its guard.
std::size_t stackRoom() noexcept {
    std::size_t stack = std::size_t{8} << 20, guard = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    return stack + guard;
}

constexpr const char* kNoStorageRoom = "no room for its thread-local storage";

}  // namespace

/// The threads of one growth start one after the other without waiting for each other; each takes its thread-local
/// storage as soon as it runs and reports, and the starting thread waits for all the reports at the end. It maps a
/// stack only while the room beyond it holds a claim with margin: a stack mapped between a running thread's check
/// for room and its allocation never leaves it none, which glibc would answer by ending the process.
class ThreadPool::WorkerStarts {
public:
    /// Starts a growth of the pool; every worker of an earlier growth has reported. Under an address-space limit
    /// the claims take turns: a thread's first allocation may map a malloc arena, 128 MiB wide for a moment, which
    /// could leave another claim, between its check for room and its allocation, none.
    void reset() noexcept {
        rlimit limit{};
        oneAtATime_ = getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
        reported_.store(0, std::memory_order_relaxed);
        refused_.store(false, std::memory_order_relaxed);
    }

    /// A worker's start-up, on its own thread: takes the thread's storage, reports whether it could, returns that.
    bool claim(unsigned slot) noexcept {
        bool ready = false;
        if (oneAtATime_) {
            const std::lock_guard lock(claiming_);
            ready = threadLocalStorageClaimed();
        } else {
            ready = threadLocalStorageClaimed();
        }
        ready_[slot] = ready;
        if (!ready) refused_.store(true, std::memory_order_relaxed);
        reported_.fetch_add(1, std::memory_order_release);
        // The object lives as long as the pool, so a notification that comes after the starting thread moved on
        // is harmless: a waiter looks at the count again.
        reported_.notify_one();
        return ready;
    }

    /// Whether a worker of this growth could not take its storage: the growth starts no more.
    bool refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

    /// Waits until the `started` workers of this growth have all reported.
    void waitFor(unsigned started) noexcept {
        for (unsigned n = reported_.load(std::memory_order_acquire); n != started;
             n = reported_.load(std::memory_order_acquire))
            reported_.wait(n, std::memory_order_acquire);
    }

    /// Whether the worker in `slot` took its storage; read after waitFor().
    bool ready(unsigned slot) const noexcept { return ready_[slot]; }

private:
    bool oneAtATime_ = true;  // set before the growth starts a thread
    std::mutex claiming_;
    std::atomic<unsigned> reported_{0};
    std::atomic<bool> refused_{false};
    std::array<bool, maxWorkers> ready_{};
};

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

ThreadPool::ThreadPool(unsigned workers) : starts_(std::make_unique<WorkerStarts>()) {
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

ThreadPool& ThreadPool::shared(std::size_t queued) {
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
    p->reserve(static_cast<unsigned>(std::min<std::size_t>(queued, effectiveThreadCount())));
    return *p;
}

void ThreadPool::reserve(unsigned workers) {
    if (workers > maxWorkers) workers = maxWorkers;
    std::lock_guard lock(mutex_);
    if (workers_.size() >= workers) return;
    const AddressRoom headroom(kHeadroom);
    WorkerStarts& starts = *starts_;
    starts.reset();
    const std::size_t first = workers_.size();
    const std::size_t stack = stackRoom();
    // Why the growth ended early. What a thread that could not start threw is kept past its exception.
    const char* stuck = nullptr;
    std::array<char, 160> startError{};
    while (workers_.size() < workers) {
        if (starts.refused()) break;
        if (!AddressRoom(stack + kClaimRoom).held()) {
            stuck = "no room for its stack and thread-local storage";
            break;
        }
        try {
            const auto slot = static_cast<unsigned>(workers_.size() - first);
            workers_.emplace_back([this, slot] { workerLoop(*starts_, slot); });  // capacity reserved
        } catch (const std::exception& e) {
            std::snprintf(startError.data(), startError.size(), "%s", e.what());
            stuck = startError.data();
            break;
        }
    }
    starts.waitFor(static_cast<unsigned>(workers_.size() - first));
    // The threads that could not take their storage have ended: they are joined, and the others close up.
    std::size_t kept = first;
    for (std::size_t k = first; k < workers_.size(); ++k) {
        if (!starts.ready(static_cast<unsigned>(k - first))) workers_[k].join();
        else if (k != kept) workers_[kept++] = std::move(workers_[k]);
        else ++kept;
    }
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(kept), workers_.end());
    if (workers_.size() < workers) warnStuck(workers, stuck != nullptr ? stuck : kNoStorageRoom);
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

void ThreadPool::workerLoop(WorkerStarts& starts, unsigned slot) {
    if (!starts.claim(slot)) return;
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
