// The heap of failing_heap.h: malloc, calloc and realloc refuse as the last corvalith_heap_refuse() asked, and
// otherwise hand over to the C library's own.
#include "failing_heap.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// The C library's own allocators, declared here so that the replacements below can hand each
// allowed request to them.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

std::atomic<bool> failing{false};
std::atomic<bool> refusingOne{false};
std::atomic<std::size_t> refusedFrom{0};  // the smallest size refused
// Allocations still granted before refusing starts; every counted allocation lowers it, so it goes
// below zero once refusals begin.
std::atomic<long long> grantsLeft{0};
std::atomic<long long> refusals{0};

bool refuse(std::size_t size) noexcept {
    // Sizes under refusedFrom return before the counter is touched, so under Refusal::large small
    // blocks neither fail nor use up grants.
    if (!failing.load(std::memory_order_relaxed) || size < refusedFrom.load(std::memory_order_relaxed)) return false;
    // fetch_sub yields the count before this call: with grants = 2 the calls see 2 and 1 and are
    // served, and the third sees 0 and is refused.
    const long long left = grantsLeft.fetch_sub(1, std::memory_order_relaxed);
    // Past that point Refusal::one serves the calls that see -1, -2 and so on, while the other
    // kinds keep refusing.
    if (left > 0 || (left < 0 && refusingOne.load(std::memory_order_relaxed))) return false;
    refusals.fetch_add(1, std::memory_order_relaxed);
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] void* malloc(std::size_t size) noexcept {
    return refuse(size) ? nullptr : __libc_malloc(size);
}
extern "C" [[gnu::visibility("default")]] void* calloc(std::size_t count, std::size_t size) noexcept {
    // calloc is judged by its total byte count, count times size.
    return refuse(count * size) ? nullptr : __libc_calloc(count, size);
}
extern "C" [[gnu::visibility("default")]] void* realloc(void* block, std::size_t size) noexcept {
    return refuse(size) ? nullptr : __libc_realloc(block, size);
}

extern "C" [[gnu::visibility("default")]] void corvalith_heap_refuse(long long grants, int refusal) noexcept {
    const auto way = static_cast<Refusal>(refusal);
    refusals = 0;
    grantsLeft = grants;
    refusingOne = way == Refusal::one;
    // Only Refusal::large sets a floor; refuse() then lets blocks under 256 bytes through.
    refusedFrom = way == Refusal::large ? 256 : 0;
    failing = true;
}

extern "C" [[gnu::visibility("default")]] long long corvalith_heap_restore() noexcept {
    failing = false;
    // The refusal count is not cleared here; it is reset by the next corvalith_heap_refuse().
    return refusals.load();
}
