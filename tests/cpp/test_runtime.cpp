#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "runtime/config.h"
#include "runtime/interrupt.h"
#include "runtime/random.h"

TEST(RandomEngine, SeedMatchesStandardEngineOnCallingThreadOnly) {
    std::mt19937 other_before;
    std::thread([&] { other_before = random_engine(); }).join();  // a fresh thread starts at 5489
    EXPECT_EQ(other_before, std::mt19937{});

    reseedRandomEngine(42);
    std::mt19937 reference(42);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(random_engine()(), reference());

    std::mt19937 other_after;
    std::thread([&] { other_after = random_engine(); }).join();
    EXPECT_EQ(other_after, std::mt19937{});
}

TEST(Interrupt, HandlerIgnoresOtherSignals) {
    clearInterrupt();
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
    std::signal(SIGINT, previousHandler);
    requestInterrupt();
    try {
        ArmedInterrupt armed;
        EXPECT_FALSE(interruptRequested());
        std::raise(SIGINT);
        EXPECT_TRUE(interruptRequested());
        throw std::runtime_error("leaving by an exception");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), &previousHandler);
    clearInterrupt();
}

TEST(Interrupt, OverlappingArmedCallsRestoreTheFirstHandlerWhenTheLastEnds) {
    std::signal(SIGINT, previousHandler);
    auto first = std::make_unique<ArmedInterrupt>();
    auto second = std::make_unique<ArmedInterrupt>();
    first.reset();  // ends before the call that armed after it
    EXPECT_EQ(std::signal(SIGINT, on_interrupt_signal), &on_interrupt_signal);
    second.reset();
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), &previousHandler);
    clearInterrupt();
}

TEST(Config, EffectiveThreadCount) {
    EXPECT_EQ(effectiveThreadCount(0), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(4294967295u), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(0x80000000u), hardwareThreadCount());
    EXPECT_EQ(effectiveThreadCount(3), 3u);
}
