#include "runtime/busy_flag.h"

#include <fmt/format.h>

#include <stdexcept>

BusyScope::BusyScope(BusyFlag& flag, const char* call, const char* object) : flag_(flag) {
    if (flag_.on_.exchange(true))
        throw std::runtime_error(fmt::format(
            "{}: the {} is already running a computation (called again from a progress callback or from another "
            "thread)",
            call, object));
}
