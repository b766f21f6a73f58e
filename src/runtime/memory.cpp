#include "runtime/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pageBytes() {
    const long bytes = sysconf(_SC_PAGE_SIZE);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// The machine's physical memory, unbounded when the system does not say.
std::uint64_t physicalBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (pages <= 0 || pageBytes() == 0) return kUnbounded;
    return static_cast<std::uint64_t>(pages) * pageBytes();
}

// The soft limit on the address space, unbounded when none is set.
std::uint64_t addressSpaceLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
    return limit.rlim_cur;
}

// The address space this process has mapped, 0 when the system does not say (statm starts with it, in pages).
std::uint64_t mappedBytes() {
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return std::uint64_t{pages} * pageBytes();
}

std::uint64_t less(std::uint64_t total, std::uint64_t held) { return total > held ? total - held : 0; }

}  // namespace

std::uint64_t memoryBudget() { return std::min(physicalBytes(), addressSpaceLimit()); }

std::uint64_t memoryHeadroom() {
    // Physical memory, which other processes share, gives a ceiling rather than a count of what is free, so what
    // this process holds there is not subtracted either. The address space is its own: statm is read only when
    // it is limited.
    std::uint64_t headroom = physicalBytes();
    if (const std::uint64_t limit = addressSpaceLimit(); limit != kUnbounded)
        headroom = std::min(headroom, less(limit, mappedBytes()));
    return less(headroom, kAllocatorSlack);
}
