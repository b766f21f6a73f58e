/*
 * Covers the runtime helpers: the per-thread random engine, the SIGINT flag and the ArmedInterrupt
 * guard that installs its handler, BusyFlag's refusal of reentrant or concurrent calls,
 * thread-count resolution, binomial and cumulative draws, memory headroom in an exhausted address
 * space, and thread-local storage claims. Several tests touch process-wide state, the interrupt
 * flag and the SIGINT handler, so each test that raises the flag or arms the guard clears the flag
 * before it ends.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/busy_flag.h"
#include "runtime/config.h"
#include "runtime/memory.h"
#include "runtime/thread_storage.h"
#include "runtime/interrupt.h"
#include "runtime/random.h"
#include "runtime/random_draws.h"

TEST(RandomEngine, SeedMatchesStandardEngineOnCallingThreadOnly) {
    std::mt19937 other_before;
    // The engine is per thread: a new thread sees a default-constructed engine, whatever the
    // calling thread has done.
    std::thread([&] { other_before = random_engine(); }).join();  // a fresh thread starts at 5489
    EXPECT_EQ(other_before, std::mt19937{});

    reseedRandomEngine(42);
    std::mt19937 reference(42);
    // After reseeding, the calling thread's sequence matches a standard engine with the same seed,
    // output for output.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(random_engine()(), reference());

    std::mt19937 other_after;
    // The reseed does not reach a thread started afterwards.
    std::thread([&] { other_after = random_engine(); }).join();
    EXPECT_EQ(other_after, std::mt19937{});
}

TEST(Interrupt, HandlerIgnoresOtherSignals) {
    clearInterrupt();
    // Only SIGINT raises the flag; SIGTERM leaves it clear.
    on_interrupt_signal(SIGTERM);
    EXPECT_FALSE(interruptRequested());
    on_interrupt_signal(SIGINT);
    EXPECT_TRUE(interruptRequested());
    clearInterrupt();
}

TEST(Interrupt, ExceptionKeepsItsMessage) {
    EXPECT_STREQ(KeyboardInterruptException("Process interrupted by user.").what(), "Process interrupted by user.");
    EXPECT_STREQ(KeyboardInterruptException("").what(), "");
}

namespace {
void previousHandler(int) {}
}  // namespace

TEST(Interrupt, ArmingClearsFlagAndRestoresPreviousHandlerOnEveryPath) {
    // Installs a known handler so the test can tell whether the guard restores it.
    std::signal(SIGINT, previousHandler);
    requestInterrupt();
    try {
        ArmedInterrupt armed;
        // Arming clears a flag that was raised before it.
        EXPECT_FALSE(interruptRequested());
        // raise runs the armed handler before it returns, and the handler sets the flag.
        std::raise(SIGINT);
        EXPECT_TRUE(interruptRequested());
        throw std::runtime_error("leaving by an exception");
    } catch (const std::runtime_error&) {
    }
    // std::signal returns the handler it replaces, so this line both reads and resets the
    // disposition.
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), &previousHandler);
    clearInterrupt();
}

TEST(Interrupt, OverlappingArmedCallsRestoreTheFirstHandlerWhenTheLastEnds) {
    std::signal(SIGINT, previousHandler);
    auto first = std::make_unique<ArmedInterrupt>();
    auto second = std::make_unique<ArmedInterrupt>();
    first.reset();  // ends before the call that armed after it
    // While the second guard lives, the handler in place is still on_interrupt_signal.
    EXPECT_EQ(std::signal(SIGINT, on_interrupt_signal), &on_interrupt_signal);
    second.reset();
    // Only when the last guard ends does the handler saved by the first one come back.
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), &previousHandler);
    clearInterrupt();
}

TEST(BusyFlag, RefusesEveryoneButTheComputationThatHoldsIt) {
    BusyFlag flag;
    // Returns whether refuseWhileBusy threw, and checks the message when it did.
    const auto refused = [&flag] {
        try {
            flag.refuseWhileBusy("Object.change", "object");
            return false;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Object.change: the object is already running a computation (called again from a progress "
                      "callback or from another thread)");
            return true;
        }
    };
    const auto refusedOnAnotherThread = [&refused] {
        bool result = false;
        std::thread([&] { result = refused(); }).join();
        return result;
    };
    EXPECT_FALSE(refused());
    {
        // While the scope holds the flag, every caller is refused, the holding thread included,
        // until Acting opens it.
        const BusyScope claim(flag, "Object.run", "object");
        EXPECT_TRUE(refused());  // as from the computation's progress callback
        EXPECT_TRUE(refusedOnAnotherThread());
        {
            const BusyFlag::Acting acting(flag);
            EXPECT_FALSE(refused());
            EXPECT_TRUE(refusedOnAnotherThread());  // the computation's own calls open it on its thread only
        }
        EXPECT_TRUE(refused());
    }
    EXPECT_FALSE(refused());
    EXPECT_FALSE(refusedOnAnotherThread());
}

TEST(Config, EffectiveThreadCount) {
    // Zero and the two tested values with the top bit set fall back to the hardware count, while 3
    // passes through.
    EXPECT_EQ(effectiveThreadCount(0), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(4294967295u), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(0x80000000u), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(3), 3u);
}

// Mean and variance of many variates against n p and n p (1 - p), within five standard errors, on both search
// paths (from 0 below a mean of 30, from the mode above) and on the mirrored p > 1/2.
TEST(Draws, BinomialMomentsOnEveryPath) {
    std::mt19937 engine(99);
    for (const auto& [n, p] :
         std::vector<std::pair<uint32_t, double>>{{20, 0.3}, {1000, 0.01}, {1000000, 0.3}, {5000, 0.9}, {7, 0.5}}) {
        const int draws = 20000;
        double sum = 0.0, squares = 0.0;
        for (int i = 0; i < draws; ++i) {
            const uint32_t x = draws::binomial(engine, n, p);
            ASSERT_LE(x, n);
            sum += x;
            squares += static_cast<double>(x) * x;
        }
        const double mean = sum / draws;
        // Population variance from the running sums.
        const double variance = squares / draws - mean * mean;
        const double expected = n * p * (1 - p);
        // For n = 20 and p = 0.3 the variance is 4.2, so the mean may stray by 5 * sqrt(4.2 /
        // 20000), about 0.072.
        EXPECT_NEAR(mean, n * p, 5 * std::sqrt(expected / draws)) << n << " " << p;
        // The sample variance has a standard error of about variance * sqrt(2 / draws).
        EXPECT_NEAR(variance, expected, 5 * expected * std::sqrt(2.0 / draws)) << n << " " << p;
    }
}

TEST(Draws, BinomialEdgesTakeNothingFromTheEngine) {
    std::mt19937 engine(5), fresh(5);
    EXPECT_EQ(draws::binomial(engine, 0, 0.5), 0u);
    EXPECT_EQ(draws::binomial(engine, 10, 0.0), 0u);
    EXPECT_EQ(draws::binomial(engine, 10, -1.0), 0u);
    EXPECT_EQ(draws::binomial(engine, 10, std::nan("")), 0u);
    EXPECT_EQ(draws::binomial(engine, 10, 1.0), 10u);
    EXPECT_EQ(draws::binomial(engine, 10, 1.5), 10u);
    // Degenerate n or p return at once, so the engine's next output still matches an engine with
    // the same seed.
    EXPECT_EQ(engine(), fresh());
}

TEST(Draws, CumulativeDrawSkipsLeadingZeroWeights) {
    double w[] = {0.0, 0.0, 2.0, 2.0};
    // The weights become normalized running sums, {0, 0, 0.5, 1}, so the last one is 1.
    ASSERT_TRUE(draws::cumulateWeights(w, 4));
    EXPECT_DOUBLE_EQ(w[3], 1.0);
    std::mt19937 engine(1);
    // Indices 0 and 1 have zero width and must never be drawn.
    for (int i = 0; i < 1000; ++i) EXPECT_GE(draws::drawCumulative(engine, w, 4), 2u);
    double none[] = {0.0, 0.0};
    // All-zero weights cannot be normalized, so cumulation reports failure.
    EXPECT_FALSE(draws::cumulateWeights(none, 2));
}

// Fills what an address-space limit leaves, mappings first and then the heap, and exits 0 when memoryHeadroom()
// still sees that nothing is left: the count of what is mapped must not need the heap.
[[noreturn]] void exhaustAndReadHeadroom() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    // The first statm field is the process size in pages, so the limit becomes that size plus 256
    // MiB.
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGE_SIZE)) + (rlim_t{256} << 20);
    // Exit code 2 separates a setrlimit failure from a wrong headroom reading.
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    // PROT_NONE and MAP_NORESERVE take address space without committing memory, and halving the
    // chunk fills the gaps down to 4 KiB.
    for (std::size_t chunk = std::size_t{1} << 20; chunk >= 4096; chunk /= 2)
        while (mmap(nullptr, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
        }
    // Every size of block, so that no bin keeps a freed one; volatile, so that no allocation is elided.
    for (std::size_t size = std::size_t{1} << 16; size >= 8; size -= 8)
        for (;;) {
            void* volatile block = std::malloc(size);
            if (block == nullptr) break;
        }
    // Exits 0 only if memoryHeadroom, read while the heap is full, reports less than 1 MiB.
    std::_Exit(memoryHeadroom() < (std::uint64_t{1} << 20) ? 0 : 1);
}

TEST(MemoryHeadroom, IsCountedWhenTheHeapHasNothingLeft) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator and shadow mappings do not exhaust as the C library's heap does";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT runs the call in a child process, so the lowered limit and the filled heap never
    // reach the test runner.
    EXPECT_EXIT(exhaustAndReadHeadroom(), testing::ExitedWithCode(0), "");
}

TEST(ThreadStorage, IsClaimedOnceOnEachThread) {
    // Repeated calls on one thread keep returning true, and so does a first call on another
    // thread.
    EXPECT_TRUE(threadLocalStorageClaimed());
    EXPECT_TRUE(threadLocalStorageClaimed());
    bool other = false;
    std::thread([&] { other = threadLocalStorageClaimed() && threadLocalStorageClaimed(); }).join();
    EXPECT_TRUE(other);
    EXPECT_TRUE(claimByTouching());
}
