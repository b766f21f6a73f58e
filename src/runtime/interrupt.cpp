#include "runtime/interrupt.h"

std::atomic<bool> interrupt_requested{false};

extern "C" void on_interrupt_signal(int signal_number) {
    if (signal_number == SIGINT) interrupt_requested.exchange(true);
}

ArmedInterrupt::ArmedInterrupt() {
    clearInterrupt();
    previous_ = std::signal(SIGINT, on_interrupt_signal);
}

ArmedInterrupt::~ArmedInterrupt() {
    if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
}
