#include "runtime/interrupt.h"

#include <signal.h>

#include <mutex>

std::atomic<bool> interrupt_requested{false};

extern "C" void on_interrupt_signal(int signal_number) {
    if (signal_number == SIGINT) interrupt_requested.exchange(true);
}

namespace {
std::mutex armingMutex;
int armedCalls = 0;                  // guarded by armingMutex
struct sigaction dispositionBefore;  // guarded by armingMutex; valid while armedCalls > 0
bool haveDispositionBefore = false;  // guarded by armingMutex
}  // namespace

ArmedInterrupt::ArmedInterrupt() {
    clearInterrupt();
    const std::lock_guard lock(armingMutex);
    // The whole disposition is kept, flags included: put back through signal() alone, the interpreter's handler
    // would come back with SA_RESTART, and a Ctrl-C during a blocking read would then wait for the read to end.
    if (armedCalls == 0) haveDispositionBefore = sigaction(SIGINT, nullptr, &dispositionBefore) == 0;
    ++armedCalls;
    std::signal(SIGINT, on_interrupt_signal);
}

ArmedInterrupt::~ArmedInterrupt() {
    const std::lock_guard lock(armingMutex);
    if (--armedCalls == 0 && haveDispositionBefore) sigaction(SIGINT, &dispositionBefore, nullptr);
}
