#pragma once
#include <atomic>
#include <csignal>
#include <exception>
#include <string>

/// Process-wide cancellation request: false means run, true means stop. Set by SIGINT while an entry point is
/// armed; cleared when an entry point arms. A progress callback that asks to stop sets its own call's stop
/// request instead, which leaves computations on other threads running.
extern std::atomic<bool> interrupt_requested;

/// The SIGINT handler: sets interrupt_requested for signal 2 and ignores every other number.
extern "C" void on_interrupt_signal(int signal_number);

/// True once a stop was requested. Cheap enough for every step of a kernel.
inline bool interruptRequested() { return interrupt_requested.load(); }

/// Asks every computation polling the flag to stop, as a Ctrl-C does.
inline void requestInterrupt() { interrupt_requested.exchange(true); }

/// Clears the flag without touching the SIGINT handler.
inline void clearInterrupt() { interrupt_requested.exchange(false); }

/// What a computation stopped by Ctrl-C says, unless its own interface words it otherwise.
inline constexpr const char* kInterruptedByUser = "Process interrupted by user.";

/// Thrown by a computation that saw the flag; reaches Python as KeyboardInterrupt.
class KeyboardInterruptException : public std::exception {
public:
    explicit KeyboardInterruptException(std::string&& message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

/// Arms a long-running entry point for its own duration: clears the flag and installs on_interrupt_signal for
/// SIGINT. When the last armed call still running ends, whichever way and in whichever order (calls that release
/// the GIL may overlap on several threads), the handler that was there before the first of them is put back.
class ArmedInterrupt {
public:
    ArmedInterrupt();
    ~ArmedInterrupt();
    ArmedInterrupt(const ArmedInterrupt&) = delete;
    ArmedInterrupt& operator=(const ArmedInterrupt&) = delete;
};
