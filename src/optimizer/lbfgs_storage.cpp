#include "optimizer/lbfgs_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/memory.h"

namespace Circuit {

namespace {

// The doubles NLopt's L-BFGS spreads over its past steps when left to choose (10 MiB).
constexpr unsigned kDefaultDoubles = 1310720;

std::mutex& allocationLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

unsigned lbfgsVectorStorage(unsigned n, int32_t maxEval) {
    const unsigned storage = std::max(kDefaultDoubles / n, 10u);
    if (maxEval != 0 && static_cast<int64_t>(maxEval) <= static_cast<int64_t>(storage))
        return static_cast<unsigned>(std::max(maxEval, int32_t{1}));
    return storage;
}

std::uint64_t lbfgsWorkBytes(unsigned n, unsigned storage) {
    const std::uint64_t vectors = n;
    const std::uint64_t steps = storage;
    return 8 * (4 * vectors + 2 * std::max(vectors, vectors * steps) + 2 * std::max(vectors, steps));
}

LbfgsReservation::LbfgsReservation(unsigned n, unsigned storage) : lock_(allocationLock()) {
    const std::uint64_t bytes = lbfgsWorkBytes(n, storage);
    // Stored in a volatile so that the compiler keeps the allocation it would otherwise pair off with the free.
    void* volatile probe = std::malloc(static_cast<std::size_t>(2 * bytes));
    if (probe == nullptr)
        throw ResultTooLarge(
            fmt::format("Circuit optimizer: L-BFGS needs {} bytes of working storage for {} "
                        "parameters and {} steps, which memory cannot hold",
                        bytes, n, storage));
    std::free(probe);
}

void LbfgsReservation::release() noexcept {
    if (lock_.owns_lock()) lock_.unlock();
}

}  // namespace Circuit
