#pragma once
// What a computation may plan to hold in memory, and the failure it reports when a result would not fit.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

/// The bytes this process may hold at most: the machine's physical memory, or less under an address-space limit
/// (RLIMIT_AS). A result planned larger than this cannot be held.
std::uint64_t memoryBudget();

/// What a computation may still add to what the process holds: memoryBudget() less, under an address-space limit
/// (which counts every mapping), the address space already mapped, and less the allocator's slack: kAllocatorSlack,
/// or half of what is left when that is less, since a result no larger than that half needs no more slack than its
/// own size (so that a small result still fits a small room). A result planned larger than this would run out of
/// memory while it is built.
std::uint64_t memoryHeadroom();

/// What the allocator may map beyond the bytes asked of it while a large result is built: up to 2 MiB of
/// alignment beside each huge-page array, and the part of a 64 MiB arena heap not yet used (a thread other than
/// the main one takes its small blocks from such heaps, each mapped whole).
inline constexpr std::uint64_t kAllocatorSlack = std::uint64_t{64} << 20;

/// What the values of a result take once handed out to Python, one object each in a list, beside their C++
/// storage; a computation that plans a result counts these before it builds (the bindings convert through
/// python/large_results.h, which checks at compile time that its objects fit). Measured on CPython 3.11 with
/// pybind11 3, whose objects come from an allocator of 16-byte steps:
/// - kListSlotBytes: the list's pointer to the object;
/// - kNumberObjectBytes: a float (24 bytes), a complex (32) or an int below 2^60 (28 or 32);
/// - kBoundObjectBytes: an object of a bound class beside its C++ value: pybind11's instance (56 bytes), the
///   record of its value and holder (48) and the step's rounding.
inline constexpr std::uint64_t kListSlotBytes = 8;
inline constexpr std::uint64_t kNumberObjectBytes = 32;
inline constexpr std::uint64_t kBoundObjectBytes = 120;

/// Throws ResultTooLarge "a result of {count} values of {bytesEach} bytes each, which memory cannot hold" unless
/// memoryHeadroom() can hold `count` values of `bytesEach` bytes more. A result of at most kUncheckedResultBytes
/// is let through unchecked: reading what the process maps costs more than making it, and one that memory cannot
/// hold fails on its own allocations, as a std::bad_alloc.
void requireRoomForValues(std::uint64_t count, std::uint64_t bytesEach);

/// The size up to which requireRoomForValues checks nothing.
inline constexpr std::uint64_t kUncheckedResultBytes = std::uint64_t{1} << 20;

/// A result refused before it is built because memory cannot hold it: a std::bad_alloc (MemoryError in Python)
/// that says what was asked for.
class ResultTooLarge : public std::bad_alloc {
public:
    explicit ResultTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
