#pragma once
// What a computation may plan to hold in memory, and the failure it reports when a result would not fit.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

/// The bytes this process may hold at most: the machine's physical memory, or less under an address-space limit
/// (RLIMIT_AS). A result planned larger than this cannot be held.
std::uint64_t memoryBudget();

/// A result refused before it is built because memory cannot hold it: a std::bad_alloc (MemoryError in Python)
/// that says what was asked for.
class ResultTooLarge : public std::bad_alloc {
public:
    explicit ResultTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
