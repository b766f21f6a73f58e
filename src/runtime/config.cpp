/*
 * Keeps the single process-wide Config, checks its unitary tolerance, and turns the thread-count
 * setting into a positive thread count.
 */
#include "runtime/config.h"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

Config& config() {
    static Config instance;
    return instance;
}

void setUnitaryCheckPrecision(double precision) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(precision >= 0))
        throw std::invalid_argument(
            fmt::format("unitary_check_precision must be a non-negative number, not {}", precision));
    config().unitary_check_precision = precision;
}

unsigned hardwareThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

unsigned effectiveThreadCount(uint32_t requested) {
    // For example, -1 stored as 4294967295 reads back as -1 when signed.
    if (requested == 0 || static_cast<int32_t>(requested) < 0) return hardwareThreadCount();
    return requested;
}

unsigned effectiveThreadCount() { return effectiveThreadCount(config().compute_max_thread_count); }
