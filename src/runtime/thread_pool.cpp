#include "runtime/thread_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/thread_storage.h"

namespace {

/// Address space mapped without access and given back when the object goes.
class AddressRoom {
public:
    explicit AddressRoom(std::size_t size)
        : size_(size), start_(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~AddressRoom() { release(); }
    AddressRoom(const AddressRoom&) = delete;
    AddressRoom& operator=(const AddressRoom&) = delete;

    void release() noexcept {
        if (start_ != MAP_FAILED) munmap(start_, size_);
        start_ = MAP_FAILED;
    }

private:
    std::size_t size_;
    void* start_;
};

/// Held while the pool grows and given back after it: when thread stacks exhaust an address-space limit, the work
/// itself still finds room for its own memory.
constexpr std::size_t kHeadroom = std::size_t{32} << 20;

/// Held while the new threads' stacks are mapped and given back before the threads take their thread-local
/// storage: the last stacks never leave the claims nothing, and the claims, each asking for a few MiB of spare
/// room, find it for as many threads as the pool starts at once.
constexpr std::size_t kClaimRoom = std::size_t{16} << 20;

}  // namespace

/// The threads of one growth start together but take their thread-local storage only once every stack is
/// mapped (the gate): a stack mapped between one thread's check for room and its allocation could leave it none,
/// which glibc answers by ending the process. Each worker then reports whether it took its storage.
class ThreadPool::WorkerStarts {
public:
    /// Starts a growth of the pool; no worker of an earlier growth still reads the gate or its slot.
    void reset() noexcept {
        gate_.store(0, std::memory_order_relaxed);
        started_ = 0;
        reported_.store(0, std::memory_order_relaxed);
    }

    /// The slot of the next worker; counted by started() once its thread exists.
    unsigned nextSlot() const noexcept { return started_; }
    void started() noexcept { ++started_; }

    /// A worker's start-up, on its own thread: waits at the gate, takes the thread's storage, reports whether it
    /// could. Returns that.
    bool claim(unsigned slot) noexcept {
        gate_.wait(0, std::memory_order_acquire);
        const unsigned all = started_;  // read before the report: once all reported, the next growth resets it
        const bool ready = claimThreadLocalStorage();
        ready_[slot] = ready;
        if (reported_.fetch_add(1, std::memory_order_acq_rel) + 1 == all) reported_.notify_one();
        return ready;
    }

    /// Lets every started worker take its storage and waits for all their reports.
    void openAndWait() noexcept {
        gate_.store(1, std::memory_order_release);
        gate_.notify_all();
        for (unsigned n = reported_.load(std::memory_order_acquire); n != started_;
             n = reported_.load(std::memory_order_acquire))
            reported_.wait(n, std::memory_order_acquire);
    }

    /// Whether the worker in `slot` took its storage; read after openAndWait().
    bool ready(unsigned slot) const noexcept { return ready_[slot]; }

private:
    std::atomic<unsigned> gate_{0};
    unsigned started_ = 0;  // written before the gate opens, read by the workers after it
    std::atomic<unsigned> reported_{0};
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
    static thread_local bool claimed = false;
    if (!claimed) claimed = claimThreadLocalStorage();
    p->reserve(static_cast<unsigned>(std::min<std::size_t>(queued, effectiveThreadCount())));
    return *p;
}

void ThreadPool::reserve(unsigned workers) {
    if (workers > maxWorkers) workers = maxWorkers;
    std::lock_guard lock(mutex_);
    if (workers_.size() >= workers) return;
    const AddressRoom headroom(kHeadroom);
    AddressRoom claimRoom(kClaimRoom);
    WorkerStarts& starts = *starts_;
    starts.reset();
    const std::size_t first = workers_.size();
    // What a thread that could not start threw, kept past its exception for the warning; empty when all started.
    std::array<char, 160> startError{};
    while (workers_.size() < workers) {
        try {
            const unsigned slot = starts.nextSlot();
            workers_.emplace_back([this, slot] { workerLoop(*starts_, slot); });  // capacity reserved
            starts.started();
        } catch (const std::exception& e) {
            std::snprintf(startError.data(), startError.size(), "%s", e.what());
            break;
        }
    }
    claimRoom.release();
    starts.openAndWait();
    // The threads that could not take their storage have ended: they are joined, and the others close up.
    std::size_t kept = first;
    for (std::size_t k = first; k < workers_.size(); ++k) {
        if (!starts.ready(static_cast<unsigned>(k - first))) workers_[k].join();
        else if (k != kept) workers_[kept++] = std::move(workers_[k]);
        else ++kept;
    }
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(kept), workers_.end());
    if (workers_.size() < workers)
        warnStuck(workers, startError[0] != '\0' ? startError.data() : "no room for its thread-local storage");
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
