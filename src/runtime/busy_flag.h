#pragma once
// The refusal of a second computation on an object that is running one: called again from a progress callback,
// or from another thread while a callback lets it run.
#include <atomic>
#include <thread>

/// Whether an object is running a computation. A copy starts idle: only the object a computation started on is
/// busy.
class BusyFlag {
public:
    BusyFlag() = default;
    BusyFlag(const BusyFlag&) noexcept {}
    BusyFlag& operator=(const BusyFlag&) noexcept { return *this; }

    bool busy() const noexcept { return on_.load(); }

    /// Throws the refusal of BusyScope for `call` on `object` while a computation holds the flag, unless the
    /// computation makes the call itself: on the thread of one of its Acting scopes on this flag.
    void refuseWhileBusy(const char* call, const char* object) const;

    /// Lets the computation that holds `flag` call the object's refused operations on the calling thread for the
    /// duration of the scope. The scope must not span code that the computation hands control to (a progress
    /// callback): that code stays refused.
    class Acting {
    public:
        explicit Acting(BusyFlag& flag) noexcept
            : flag_(flag), previous_(flag.actor_.exchange(std::this_thread::get_id())) {}
        ~Acting() { flag_.actor_.store(previous_); }
        Acting(const Acting&) = delete;
        Acting& operator=(const Acting&) = delete;

    private:
        BusyFlag& flag_;
        std::thread::id previous_;
    };

private:
    friend class BusyScope;
    std::atomic<bool> on_{false};
    std::atomic<std::thread::id> actor_{};  // the thread of the current Acting scope; none outside one
};

/// Holds an object's BusyFlag for the duration of one computation.
class BusyScope {
public:
    /// Throws std::runtime_error "{call}: the {object} is already running a computation (called again from a
    /// progress callback or from another thread)" when the flag is held already.
    BusyScope(BusyFlag& flag, const char* call, const char* object);
    ~BusyScope() { flag_.on_.store(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    BusyFlag& flag_;
};
