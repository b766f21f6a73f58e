// Per-state cost of the FockState kernels while walking a Fock space in natural order, and the heap
// allocations they make. Run by bench/bench_states.py; on its own: bench_fock_state [max_states].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_set>
#include <vector>

#include "states/fock_state.h"

namespace {
// Counts every call of the replaced operator new below, for the whole process; measure() reads it
// before and after a round, so each Figure's allocations are the difference across one round.
std::atomic<long long> allocations{0};
}

// Replaces the global allocator so that each heap allocation made by a kernel, a vector or the
// hash set adds one to the count; a request of zero bytes asks malloc for one byte, because
// operator new must return a distinct non-null pointer.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the single form, so each array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Every delete form, sized ones included, goes to std::free, matching the std::malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReps = 5;

template <typename T>
void keep(const T& value) {
    // The empty asm takes the value's address and clobbers memory, so the compiler must assume the
    // value is read and cannot drop the timed loop that made it.
    asm volatile("" : : "g"(&value) : "memory");
}

struct Figure {
    double ns;
    long long allocs;
};

// Best of `reps` rounds of `body`, per item; the allocations are those of one round.
template <typename F>
Figure measure(long long count, int reps, F&& body) {
    Figure best{1e300, 0};
    for (int r = 0; r < reps; ++r) {
        const long long before = allocations.load();
        const auto start = Clock::now();
        body();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // The time is the minimum over rounds, but allocs is overwritten each round, so it is the
        // count of the last round.
        best = {std::min(best.ns, ns / static_cast<double>(count)), allocations.load() - before};
    }
    return best;
}

void run(int m, int n, long long limit) {
    // The states, as owned (or inline) copies, in natural order.
    std::vector<FockState> states;
    FockState s(static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
    long long total = 1;  // C(m + n - 1, n) states
    // Each step leaves total at C(m - 1 + k, k), so the division is exact; for m=12, n=6 it runs
    // 12, 78, 364, 1365, 4368, 12376.
    for (int k = 1; k <= n; ++k) total = total * (m - 1 + k) / k;
    long long steps = 0;
    // The whole space, once only when it is large.
    const Figure next = measure(1, total > limit ? 1 : kReps, [&] {
        do ++steps;
        while (s.next());
    });
    FockState w(static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
    states.reserve(static_cast<std::size_t>(std::min(total, limit)));
    // Only the first min(total, limit) states are kept, so the other kernels time at most limit
    // states.
    for (long long i = 0; i < std::min(total, limit); ++i, w.next()) states.push_back(w);
    const long long count = static_cast<long long>(states.size());

    std::uint64_t h = 0;
    const Figure hash = measure(count, kReps, [&] {
        for (const auto& x : states) h += x.hash();
    });
    keep(h);
    long long equal = 0, less = 0;  // summed over the rounds
    // Adjacent pairs give count - 1 comparisons per round, hence the per-item divisor.
    const Figure eq = measure(count - 1, kReps, [&] {
        for (long long i = 1; i < count; ++i) equal += (states[i] == states[i - 1]);
    });
    const Figure lt = measure(count - 1, kReps, [&] {
        for (long long i = 1; i < count; ++i) less += (states[i - 1] < states[i]);
    });
    keep(equal);
    FockState sink;
    const Figure copy = measure(count, kReps, [&] {
        for (const auto& x : states) {
            sink = x;
            keep(sink);
        }
    });
    // Reserving once and clearing per round keeps the buckets, so the insert rounds count node
    // allocations rather than rehashing.
    std::unordered_set<FockState> set;
    set.reserve(states.size());
    const Figure insert = measure(count, kReps, [&] {
        set.clear();  // frees the nodes, keeps the buckets
        for (const auto& x : states) set.insert(x);
    });
    // Pairs (0,1), (2,3), ... give count / 2 products; an odd last state is left out.
    const Figure product = measure(count / 2, kReps, [&] {
        for (long long i = 1; i < count; i += 2) {
            FockState p = states[i - 1] * states[i];
            keep(p);
        }
    });
    // steps sums over every round of the next() walk, so any whole multiple of total passes.
    if (steps % total != 0) std::printf("  next() stepped through %lld states, not %lld\n", steps, total);
    std::printf("space m=%d n=%d: %lld states (%s), %lld timed\n", m, n, total,
                n <= 8 ? "inline codes" : "owned heap codes", count);
    std::printf("  next()          %7.2f ns/state   %lld allocations (whole space)\n", next.ns / total, next.allocs);
    std::printf("  hash            %7.2f ns/state   %lld allocations\n", hash.ns, hash.allocs);
    std::printf("  ==              %7.2f ns/state   %lld allocations\n", eq.ns, eq.allocs);
    std::printf("  <               %7.2f ns/state   %lld allocations   (%s)\n", lt.ns, lt.allocs,
                less == kReps * (count - 1) ? "ascending" : "NOT ASCENDING");
    std::printf("  copy            %7.2f ns/state   %lld allocations\n", copy.ns, copy.allocs);
    std::printf("  hash-set insert %7.2f ns/state   %lld allocations   (%zu distinct)\n", insert.ns, insert.allocs,
                set.size());
    std::printf("  tensor product  %7.2f ns/pair    %lld allocations\n", product.ns, product.allocs);
}

}  // namespace

int main(int argc, char** argv) {
    const long long limit = argc > 1 ? std::atoll(argv[1]) : 4000000;
    run(12, 6, limit);
    run(24, 12, limit);
    return 0;
}
