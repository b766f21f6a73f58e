#pragma once
// The refusal of a second computation on an object that is running one: called again from a progress callback,
// or from another thread while a callback lets it run.
#include <atomic>

/// Whether an object is running a computation. A copy starts idle: only the object a computation started on is
/// busy.
class BusyFlag {
public:
    BusyFlag() = default;
    BusyFlag(const BusyFlag&) noexcept {}
    BusyFlag& operator=(const BusyFlag&) noexcept { return *this; }

    bool busy() const noexcept { return on_.load(); }

private:
    friend class BusyScope;
    std::atomic<bool> on_{false};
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
