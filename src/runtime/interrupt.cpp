/*
 * Routes SIGINT into interrupt_requested while entry points are armed. A count guarded by a mutex
 * lets overlapping ArmedInterrupt scopes save the earlier handler once and restore it once.
 */
#include "runtime/interrupt.h"

#include <mutex>

std::atomic<bool> interrupt_requested{false};

extern "C" void on_interrupt_signal(int signal_number) {
    if (signal_number == SIGINT) interrupt_requested.exchange(true);
}

namespace {
using Handler = void (*)(int);
std::mutex armingMutex;
int armedCalls = 0;                 // guarded by armingMutex
Handler handlerBeforeArming = nullptr;  // guarded by armingMutex; valid while armedCalls > 0
}  // namespace

ArmedInterrupt::ArmedInterrupt() {
    clearInterrupt();
    const std::lock_guard lock(armingMutex);
    const Handler previous = std::signal(SIGINT, on_interrupt_signal);
    // Later scopes get back on_interrupt_signal itself, so only the first scope's result is kept.
    if (armedCalls++ == 0) handlerBeforeArming = previous;
}

ArmedInterrupt::~ArmedInterrupt() {
    const std::lock_guard lock(armingMutex);
    if (--armedCalls == 0 && handlerBeforeArming != SIG_ERR) std::signal(SIGINT, handlerBeforeArming);
}
