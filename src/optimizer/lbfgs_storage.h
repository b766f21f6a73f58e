#pragma once
// The working storage of NLopt's L-BFGS: how many past steps it keeps, the one block they take, and a reservation
// that makes sure the block can be had before a run starts.
#include <cstdint>
#include <mutex>

namespace Circuit {

/// The number of past steps NLopt's L-BFGS keeps for `n` > 0 parameters under the evaluation cap `maxEval` when it
/// is left to choose: 10 MiB of vectors (1310720 doubles over n), at least 10; a nonzero cap that is no larger
/// replaces it, and a negative one, which NLopt otherwise takes as no cap, gives 1.
unsigned lbfgsVectorStorage(unsigned n, int32_t maxEval);

/// The bytes of the one block L-BFGS allocates for `n` parameters and `storage` steps:
/// 8 (4n + 2 max(n, n storage) + 2 max(n, storage)).
std::uint64_t lbfgsWorkBytes(unsigned n, unsigned storage);

/// NLopt takes L-BFGS's block with malloc and, when that fails, silently runs again with no past steps at all: a
/// different, slower fit. A reservation makes that fallback unreachable for the runs that hold one. It takes a
/// process-wide lock, shared by every L-BFGS run, and under it checks that twice the block can be allocated; the
/// run allocates its block before its first objective call, which releases the lock. The lock keeps the blocks of
/// runs on other threads out of that window, and the second block's worth absorbs the small allocations other
/// threads may still make in it.
class LbfgsReservation {
public:
    /// Takes the lock, waiting for the run that holds it to make its allocation. Throws ResultTooLarge, with the
    /// lock released, when memory cannot give twice the block for `n` parameters and `storage` steps.
    LbfgsReservation(unsigned n, unsigned storage);
    /// Lets the next run reserve; the lock goes at the end of the reservation otherwise. Idempotent.
    void release() noexcept;

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Circuit
