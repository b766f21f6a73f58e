#include "runtime/memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pageBytes() {
    const long bytes = sysconf(_SC_PAGE_SIZE);
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// The machine's physical memory, unbounded when the system does not say. Read once: sysconf asks the kernel.
std::uint64_t physicalBytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        if (pages <= 0 || pageBytes() == 0) return kUnbounded;
        return static_cast<std::uint64_t>(pages) * pageBytes();
    }();
    return bytes;
}

// The soft limit on the address space, unbounded when none is set.
std::uint64_t addressSpaceLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnbounded;
    return limit.rlim_cur;
}

// The address space this process has mapped, 0 when the system does not say (statm starts with it, in pages).
// Read with plain system calls into a buffer on the stack: this runs when memory may be nearly gone, where a
// buffered stream could not allocate its buffer.
std::uint64_t mappedBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    std::uint64_t pages = 0;
    for (ssize_t k = 0; k < got && text[k] >= '0' && text[k] <= '9'; ++k) pages = pages * 10 + (text[k] - '0');
    return pages * pageBytes();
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
    return less(headroom, std::min(kAllocatorSlack, headroom / 2));
}

void requireRoomForValues(std::uint64_t count, std::uint64_t bytesEach) {
    // In floating point: a count near 2^64 times its size must not wrap into a small product.
    const double bytes = static_cast<double>(count) * static_cast<double>(bytesEach);
    if (bytes <= static_cast<double>(kUncheckedResultBytes)) return;
    if (bytes > static_cast<double>(memoryHeadroom()))
        throw ResultTooLarge(
            fmt::format("a result of {} values of {} bytes each, which memory cannot hold", count, bytesEach));
}
