/*
 * Refuses a second computation on a busy object. BusyScope claims the flag atomically, and a
 * guarded call is refused unless it runs on the holder's Acting thread.
 */
#include "runtime/busy_flag.h"

#include <fmt/format.h>

#include <stdexcept>

namespace {

[[noreturn]] void refuse(const char* call, const char* object) {
    throw std::runtime_error(fmt::format(
        "{}: the {} is already running a computation (called again from a progress callback or from another thread)",
        call, object));
}

}  // namespace

void BusyFlag::refuseWhileBusy(const char* call, const char* object) const {
    if (on_.load() && actor_.load() != std::this_thread::get_id()) refuse(call, object);
}

BusyScope::BusyScope(BusyFlag& flag, const char* call, const char* object) : flag_(flag) {
    // The exchange sets and tests in one step, so of two simultaneous entries only one sees false.
    if (flag_.on_.exchange(true)) refuse(call, object);
}
