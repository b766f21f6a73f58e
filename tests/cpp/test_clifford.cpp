// What Python cannot reach of the sampling back-end: progress callbacks, the runners and their draws, the pool,
// and the calls refused while the back-end samples or a sampling simulator's run claims it.
#include <gtest/gtest.h>

#include <Eigen/QR>

#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/clifford2017.h"
#include "backends/permanent_sub.h"
#include "runtime/random_draws.h"
#include "runtime/config.h"
#include "runtime/interrupt.h"
#include "runtime/random.h"
#include "simulators/sampling_simulator.h"
#include "source/source.h"

using namespace Backend;

namespace {

// Builds an m by m unitary from the Q factor of a Householder QR of a matrix whose entries have
// standard normal real and imaginary parts. The fixed seed makes each test's unitary the same from
// run to run.
ComplexMatrix haar(int m, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    ComplexMatrix z(m, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) z(i, j) = {normal(engine), normal(engine)};
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
    return Eigen::MatrixXcd(qr.householderQ());
}

/// Restores the global configuration and clears the interrupt flag after each test.
class CliffordTest : public ::testing::Test {
protected:
    // Tests change the global config() and some raise the interrupt flag. Saving the config and
    // clearing the flag here keeps one test's settings or a leftover flag from reaching the next.
    void SetUp() override {
        saved_ = config();
        clearInterrupt();
    }
    // Puts back the configuration saved in SetUp, so thread counts and precisions set by a test do
    // not leak into later tests.
    void TearDown() override {
        config() = saved_;
        clearInterrupt();
    }

    // Every caller passes one count per mode of u, and the returned back-end has both its unitary
    // and its input state set.
    static Clifford2017 sampler(const ComplexMatrix& u, const std::vector<int>& counts) {
        Clifford2017 c;
        c.set_unitary(u);
        c.set_input_state(FockState(counts));
        return c;
    }

    // One call of a progress callback: the fraction it was given and the message text.
    struct Report {
        double progress;
        std::string message;
    };

    Config saved_;
};

// With two threads, twelve photons over fourteen modes and a 5 ms interval, the callback must see
// 0.0 first and 1.0 last. Every report after the first says "Sampling...", never goes down and
// stays at or below 1.0. The first report's message is not checked.
TEST_F(CliffordTest, ProgressRunsFromZeroToOneWithReportsBetween) {
    config().compute_max_thread_count = 2;
    Clifford2017 c = sampler(haar(14, 1), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0});
    std::vector<Report> reports;
    c.setProgressCallback(
        [&](double p, const std::string& text) {
            reports.push_back({p, text});
            // Returning false lets the sampling continue; returning true asks it to stop.
            return false;
        },
        5);
    const auto result = c.samples(3000);
    EXPECT_EQ(result.size(), 3000u);
    // Two reports at least: the 0.0 at the start and the 1.0 at the end.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().progress, 0.0);
    EXPECT_EQ(reports.back().progress, 1.0);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].message, "Sampling...");
        EXPECT_GE(reports[i].progress, reports[i - 1].progress);
        EXPECT_LE(reports[i].progress, 1.0);
    }
}

// Asking for no samples still calls the callback twice, with 0.0 and 1.0. A callback returning
// true (stop) here must not raise the global interrupt flag.
TEST_F(CliffordTest, ProgressOfAnEmptyCountIsZeroThenOne) {
    Clifford2017 c = sampler(haar(3, 2), {1, 1, 0});
    std::vector<double> seen;
    c.setProgressCallback(
        [&](double p, const std::string&) {
            seen.push_back(p);
            return true;
        },
        10);
    EXPECT_TRUE(c.samples(0).empty());
    EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0}));
    EXPECT_FALSE(interruptRequested());
}

// The callback asks to stop on its second call, so samples() must return early with a non-empty,
// partial result.
TEST_F(CliffordTest, CallbackAskingToStopReturnsTheSamplesDrawnSoFar) {
    config().compute_max_thread_count = 2;
    std::vector<int> counts(64, 0);
    counts[0] = counts[1] = 1;  // two photons: the runners stop between samples, never inside a walk
    Clifford2017 c = sampler(haar(64, 3), counts);
    std::vector<double> seen;
    c.setProgressCallback(
        [&](double p, const std::string&) {
            seen.push_back(p);
            return seen.size() == 2;
        },
        20);
    // 4'000'000'000 is below 2^32 = 4'294'967'296, so it fits uint32_t. It is far more than the
    // test could draw, so only the stop request can end the call.
    const uint32_t count = 4'000'000'000u;
    const auto result = c.samples(count);
    EXPECT_GT(result.size(), 0u);
    EXPECT_LT(result.size(), count);
    EXPECT_FALSE(interruptRequested());  // the stop was this call's own
    ASSERT_EQ(seen.size(), 3u);          // the start, the report that asked to stop, the end
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
}

// The callback throws on its second call, and samples() must pass the std::length_error on to the
// caller without leaving the interrupt flag set.
TEST_F(CliffordTest, CallbackExceptionStopsTheTasksAndLeavesTheCall) {
    std::vector<int> counts(32, 0);
    counts[3] = counts[7] = 1;
    Clifford2017 c = sampler(haar(32, 4), counts);
    int calls = 0;
    c.setProgressCallback(
        [&](double, const std::string&) {
            if (++calls == 2) throw std::length_error("callback failed");
            return false;
        },
        10);
    EXPECT_THROW(c.samples(4'000'000'000u), std::length_error);  // returns once the tasks stopped, not hours later
    EXPECT_FALSE(interruptRequested());
}

// Intervals are in milliseconds: 0 and -5 both read back as 1000, while a positive value such as
// 250 is kept as given.
TEST_F(CliffordTest, IntervalOfZeroOrBelowBecomesOneSecond) {
    Clifford2017 c;
    for (int64_t interval : {0, -5}) {
        c.setProgressCallback([](double, const std::string&) { return false; }, interval);
        EXPECT_EQ(c.progressInterval(), 1000);
    }
    c.setProgressCallback([](double, const std::string&) { return false; }, 250);
    EXPECT_EQ(c.progressInterval(), 250);
}

// Each pair maps the configured thread count to the expected runner count. 3 and 1 are kept, 0 and
// -1 give hardwareThreadCount(), and 1'000'000 is capped at 256. Cast to uint32_t, -1 is
// 4294967295, yet it is expected to count like 0 and not be capped like 1'000'000.
TEST_F(CliffordTest, PoolFollowsTheThreadCount) {
    Clifford2017 c = sampler(haar(2, 5), {1, 1});
    const std::vector<std::pair<int32_t, std::size_t>> cases = {
        {3, 3}, {1, 1}, {0, hardwareThreadCount()}, {-1, hardwareThreadCount()}, {1'000'000, 256}};
    for (const auto& [setting, runners] : cases) {
        config().compute_max_thread_count = static_cast<uint32_t>(setting);
        // The pool is read through runnerCount() only after samples() has run under the new
        // setting.
        EXPECT_EQ(c.samples(8).size(), 8u);
        EXPECT_EQ(c.runnerCount(), runners) << setting;
    }
}

// Walks the prepared flag through changes. Setting an equal input keeps it, and preparing again
// after a new unitary_check_precision keeps it. A copy starts unprepared with no runners, and a
// different input clears it.
TEST_F(CliffordTest, PreparedStateFollowsChanges) {
    Clifford2017 c = sampler(haar(3, 6), {1, 0, 1});
    c.prepare();
    EXPECT_TRUE(c.prepared());
    c.set_input_state(FockState(std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(c.prepared());
    config().unitary_check_precision = 1e-3;
    c.prepare();
    EXPECT_TRUE(c.prepared());
    // The copy constructor carries neither the prepared state nor the runner pool: the copy has
    // zero runners.
    Clifford2017 copy(c);
    EXPECT_FALSE(copy.prepared());
    EXPECT_EQ(copy.runnerCount(), 0u);
    // After the precision flag flips, sample() must still leave the back-end prepared.
    config().use_single_precision = !config().use_single_precision;
    c.sample();
    EXPECT_TRUE(c.prepared());
    c.set_input_state(FockState(std::vector<int>{0, 1, 1}));
    EXPECT_FALSE(c.prepared());
}

/// A computation that claims a shared back-end for its whole length and reports progress through `report`: the
/// back-end's own sampling, or a sampling simulator's run on each of its paths. Returns the samples it drew.
using ProgressReport = std::function<bool()>;
// One parameter of ClaimTest. `name` becomes the test-name suffix, and `run` performs the claiming
// computation and returns how many samples it drew.
struct ClaimingRun {
    const char* name;
    std::size_t (*run)(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report);
};

// The 1 ms interval makes the report run as often as the back-end allows during 1000 samples.
std::size_t backEndSamples(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report) {
    backend->setProgressCallback([report](double, const std::string&) { return report(); }, 1);
    return backend->samples(1000).size();
}

// Wraps the shared back-end in a simulator whose progress callback forwards to `report` every 1
// ms, so the callback runs while the simulator's run holds the back-end.
simulators::SamplingSimulator reportingSimulator(const std::shared_ptr<Clifford2017>& backend,
                                                 const ProgressReport& report) {
    simulators::SamplingSimulator sim(backend);
    sim.progress_callback = [report](double, const std::string&) { return report(); };
    sim.callback_interval_ms = 1;
    return sim;
}

// Draws 1000 samples from input {1,1,0,0} on the four-mode back-end. The two callers below differ
// only in the first Source argument, 1.0 or 0.9.
std::size_t sourceRun(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report, double emission) {
    return reportingSimulator(backend, report)
        .samples(Source(emission, 0, 1, 0, true), FockState(std::vector<int>{1, 1, 0, 0}), 1000, std::nullopt)
        .size();
}

std::size_t perfectSourceRun(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report) {
    return sourceRun(backend, report, 1.0);
}

std::size_t noisySourceRun(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report) {
    return sourceRun(backend, report, 0.9);
}

// Two input states weighted 0.8 and 0.2, sampled 1000 times through the simulator sharing the
// back-end.
std::size_t noisyDistributionRun(const std::shared_ptr<Clifford2017>& backend, const ProgressReport& report) {
    StateVectorDistribution svd;
    svd[BasicState(FockState(std::vector<int>{1, 1, 0, 0}))] = 0.8;
    svd[BasicState(FockState(std::vector<int>{0, 1, 1, 0}))] = 0.2;
    return reportingSimulator(backend, report).samples(svd, 1000, std::nullopt).size();
}

// Combines the fixture's config and interrupt reset with the ClaimingRun parameter.
class ClaimTest : public CliffordTest, public ::testing::WithParamInterface<ClaimingRun> {};

TEST_P(ClaimTest, CallsThatChangeTheBackEndAreRefusedWhileARunClaimsIt) {
    // prepare() under another thread count would rebuild the runners that the back-end's sampling tasks are using.
    config().compute_max_thread_count = 2;
    const auto c = std::make_shared<Clifford2017>(sampler(haar(4, 8), {1, 1, 0, 0}));
    c->prepare();
    std::vector<std::string> refusals;
    // Runs one change and records the message of any std::runtime_error it throws. Any other
    // exception type leaves the test.
    const auto attempt = [&refusals](const std::function<void()>& change) {
        try {
            change();
        } catch (const std::runtime_error& e) {
            refusals.emplace_back(e.what());
        }
    };
    // Each report sets the thread count to 3 and then tries prepare() and setProgressCallback(),
    // in that order. So refusals arrive in pairs, prepare first.
    const ProgressReport report = [&] {
        config().compute_max_thread_count = 3;
        attempt([&c] { c->prepare(); });
        attempt([&c] { c->setProgressCallback(nullptr, 1); });
        return false;
    };
    EXPECT_EQ(GetParam().run(c, report), 1000u);
    // The runner pool is still the two built before the run, although the callback set the thread
    // count to 3.
    EXPECT_EQ(c->runnerCount(), 2u);
    ASSERT_GE(refusals.size(), 4u);  // at the start and at the end at least
    const std::string busy =
        ": the back-end is already running a computation (called again from a progress callback or from another "
        "thread)";
    // Even positions must be the prepare refusal and odd ones the setProgressCallback refusal. An
    // accepted call would break this alternation.
    for (std::size_t i = 0; i < refusals.size(); ++i)
        EXPECT_EQ(refusals[i], (i % 2 == 0 ? "Clifford2017.prepare" : "Clifford2017.setProgressCallback") + busy);
    // Once the run has returned, nothing claims the back-end, so prepare() is accepted and
    // rebuilds the pool under the thread count of 3.
    c->prepare();
    EXPECT_EQ(c->runnerCount(), 3u);
    c->setProgressCallback(nullptr, 5);
    EXPECT_EQ(c->progressInterval(), 5);
}

INSTANTIATE_TEST_SUITE_P(CliffordTest, ClaimTest,
                         ::testing::Values(ClaimingRun{"BackEndSamples", backEndSamples},
                                           ClaimingRun{"SimulatorPerfectSource", perfectSourceRun},
                                           ClaimingRun{"SimulatorNoisySource", noisySourceRun},
                                           ClaimingRun{"SimulatorNoisyDistribution", noisyDistributionRun}),
                         [](const ::testing::TestParamInfo<ClaimingRun>& info) {
                             // The suffix comes from ClaimingRun::name; each name here uses only
                             // letters, as test names require.
                             return std::string(info.param.name);
                         });

// Only claim() makes a claim, and one cannot be copied or moved out of the scope that holds the back-end.
static_assert(!std::is_constructible_v<Clifford2017::Claim, Clifford2017&>);
static_assert(!std::is_copy_constructible_v<Clifford2017::Claim> && !std::is_move_constructible_v<Clifford2017::Claim>);

// samplesWith() must refuse a claim taken on any other object, even a copy of the same experiment.
// It refuses with std::invalid_argument before touching the input, the interval or the callback.
// With its own claim it draws and adopts the given input.
TEST_F(CliffordTest, SamplesWithDrawsForItsOwnClaimOnly) {
    Clifford2017 mine = sampler(haar(3, 9), {1, 1, 0});
    mine.setProgressCallback(nullptr, 250);
    // Same unitary, input and interval as `mine`, but a distinct object, so its claim does not
    // count as mine's.
    Clifford2017 copy(mine);  // the same experiment on another back-end
    Clifford2017 stranger = sampler(haar(3, 10), {0, 1, 1});
    const FockState input(std::vector<int>{0, 1, 1});
    std::vector<double> reports;
    const auto report = [&reports](double progress, const std::string&) {
        reports.push_back(progress);
        return false;
    };
    for (Clifford2017* other : {&copy, &stranger}) {
        // Held as a const local for the loop body: Claim can be neither copied nor moved, so it is
        // built in place from claim()'s return.
        const auto claim = other->claim();
        try {
            mine.samplesWith(claim, input, report, 0, 5);
            ADD_FAILURE() << "a claim of another back-end was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Clifford2017.samplesWith: the claim is of another back-end");
        }
        // Refused before anything changed.
        EXPECT_EQ(mine.input(), FockState(std::vector<int>{1, 1, 0}));
        EXPECT_EQ(mine.progressInterval(), 250);
        EXPECT_TRUE(reports.empty());
    }
    const auto claim = mine.claim();
    // Five samples from input {0,1,1}. The -3 passed here leaves progressInterval() at 0, unlike
    // setProgressCallback, which turns zero or below into 1000.
    const BSSamples drawn = mine.samplesWith(claim, input, report, -3, 5);
    ASSERT_EQ(drawn.size(), 5u);
    for (const FockState& s : drawn) EXPECT_EQ(s.n(), 2u);
    EXPECT_EQ(mine.input(), input);
    EXPECT_EQ(mine.progressInterval(), 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
}

// Each sample drawn by sampleLoop takes one from `countdown` and adds one to `drawn`: 5 samples
// bring the countdown from 5 to 0.
TEST_F(CliffordTest, SampleLoopDrawsTheCountdownOrNothingWhenInterrupted) {
    Clifford2017CPU<DoublePrecision> runner;
    runner.setUnitary(haar(4, 7), FockState(std::vector<int>{1, 1, 1, 0}));
    std::atomic<uint32_t> countdown{5};
    std::vector<FockState> list;
    std::atomic<uint32_t> drawn{0};
    runner.sampleLoop(&countdown, &list, &drawn);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(drawn.load(), 5u);
    EXPECT_EQ(countdown.load(), 0u);

    countdown = 5;
    list.clear();
    // With the interrupt flag raised beforehand, sampleLoop returns without throwing, without
    // drawing, and without consuming the countdown. The `drawn` counter may be left out.
    requestInterrupt();
    runner.sampleLoop(&countdown, &list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(countdown.load(), 5u);
}

// Unlike sampleLoop, sample() reports a raised interrupt flag by throwing
// KeyboardInterruptException.
TEST_F(CliffordTest, InterruptInsideAWalkThrowsFromSample) {
    Clifford2017CPU<SinglePrecision> runner;
    runner.setUnitary(haar(5, 8), FockState(std::vector<int>{1, 1, 1, 1, 0}));
    requestInterrupt();
    EXPECT_THROW(runner.sample(), KeyboardInterruptException);
}

// The callback asks to stop on its third call. Every sample returned must be complete, holding all
// twelve photons, and the flag must stay clear.
TEST_F(CliffordTest, CallbackStopInsideWalksReturnsTheSamplesDrawnSoFar) {
    // Twelve photons: the runners spend nearly all their time inside sub-permanent walks when the stop comes.
    config().compute_max_thread_count = 4;
    std::vector<int> counts(24, 0);
    for (int i = 0; i < 12; ++i) counts[i] = 1;
    Clifford2017 c = sampler(haar(24, 13), counts);
    int calls = 0;
    c.setProgressCallback([&](double, const std::string&) { return ++calls == 3; }, 5);
    const auto result = c.samples(4'000'000'000u);
    EXPECT_GT(result.size(), 0u);
    for (const auto& s : result) EXPECT_EQ(s.n(), 12);
    EXPECT_FALSE(interruptRequested());
}

template <class T>
class SubPermanentStopTest : public ::testing::Test {};
using SubPermanentElements = ::testing::Types<double, std::complex<double>, std::complex<float>>;
TYPED_TEST_SUITE(SubPermanentStopTest, SubPermanentElements);

// For each size, the call with `stop` already true must throw without raising the global flag. The
// same workspace then, with `stop` false, must give exactly the values of the overload without a
// workspace. So a stopped call leaves nothing in `ws` that changes a later result.
TYPED_TEST(SubPermanentStopTest, RunStopEndsEveryWalkAndLeavesTheInterruptFlagAlone) {
    clearInterrupt();
    std::mt19937 engine(14);
    std::normal_distribution<double> normal;
    for (int32_t n = 2; n <= 16; ++n) {  // the small walks, the lane walks and the plain walk
        // The input holds (n + 1) * n elements, for example 6 for n = 2. The output holds n + 1
        // values.
        std::vector<TypeParam> a(static_cast<std::size_t>(n + 1) * n);
        for (auto& x : a) {
            // A double takes one normal draw; the complex types take two, one for the real part
            // and one for the imaginary part.
            if constexpr (std::is_same_v<TypeParam, double>) x = normal(engine);
            else x = TypeParam(normal(engine), normal(engine));
        }
        // `plain` is the reference from the overload without a workspace; `out` is compared to it
        // exactly.
        std::vector<TypeParam> plain(n + 1), out(n + 1);
        subPermanents(a.data(), n, plain.data());
        std::atomic<bool> stop{true};
        SubPermanentWorkspace<TypeParam> ws;
        ws.stop = &stop;
        EXPECT_THROW(subPermanents(a.data(), n, out.data(), ws), KeyboardInterruptException) << n;
        EXPECT_FALSE(interruptRequested());
        stop = false;
        subPermanents(a.data(), n, out.data(), ws);
        EXPECT_EQ(out, plain) << n;
    }
}

// Fourteen photons over 32 modes with a stop flag that another thread sets after three samples.
// sampleLoop must return normally, and the list must match the `drawn` counter one for one.
TEST_F(CliffordTest, RunnerStoppedInsideAWalkKeepsItsSamples) {
    Clifford2017CPU<DoublePrecision> runner;
    std::vector<int> counts(32, 0);
    for (int i = 0; i < 14; ++i) counts[i] = 1;
    runner.setUnitary(haar(32, 15), FockState(counts));
    std::atomic<bool> stop{false};
    runner.setStop(&stop);
    std::atomic<uint32_t> countdown{4'000'000'000u};
    std::atomic<uint32_t> drawn{0};
    std::vector<FockState> list;
    // Spins until the runner has counted three samples, then sets the stop flag.
    std::thread stopper([&] {
        while (drawn.load() < 3) std::this_thread::yield();
        stop = true;
    });
    EXPECT_NO_THROW(runner.sampleLoop(&countdown, &list, &drawn));
    stopper.join();
    // At least three, since the flag is set only after `drawn` reached 3.
    EXPECT_GE(list.size(), 3u);
    EXPECT_EQ(list.size(), drawn.load());
    EXPECT_FALSE(interruptRequested());
    runner.setStop(nullptr);
}

template <class P>
class RunnerTest : public ::testing::Test {};
using Precisions = ::testing::Types<SinglePrecision, DoublePrecision>;
TYPED_TEST_SUITE(RunnerTest, Precisions);

// For input {0,1,1} the first photon sits in mode 1, so row 0 of photonMatrix is column 1 of u.
// Under the same seed, a runner given the unitary and input draws the same 20 samples as one given
// photonMatrix. After restart() it draws them again.
TYPED_TEST(RunnerTest, SetUnitaryAndSetMatrixDrawAlike) {
    const ComplexMatrix u = haar(3, 9);
    const FockState input(std::vector<int>{0, 1, 1});
    Clifford2017CPU<TypeParam> a, b;
    a.setUnitary(u, input);
    b.setMatrix(photonMatrix(u, input));
    EXPECT_EQ(photonMatrix(u, input).row(0), u.col(1).transpose());
    // Both runners draw from the engine reseeded here, so equal seeds must give equal samples.
    reseedRandomEngine(10);
    std::vector<FockState> first;
    for (int i = 0; i < 20; ++i) first.push_back(a.sample());
    reseedRandomEngine(10);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.sample(), first[i]);
    b.restart();
    reseedRandomEngine(10);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.sample(), first[i]);
}

// A 2 by 257 matrix and a 64 by 4 matrix are each refused with std::invalid_argument.
TYPED_TEST(RunnerTest, MatrixBeyondTheLimitsIsRefused) {
    Clifford2017CPU<TypeParam> runner;
    EXPECT_THROW(runner.setMatrix(ComplexMatrix::Zero(2, 257)), std::invalid_argument);
    EXPECT_THROW(runner.setMatrix(ComplexMatrix::Zero(64, 4)), std::invalid_argument);
}

// For weight lists of 1 to 9 entries, weightedIndex on an engine must pick the same index as
// std::discrete_distribution on an equally seeded engine, draw for draw.
TEST(Draws, WeightedIndexMatchesTheStandardDiscreteDistribution) {
    std::mt19937 weightsEngine(11);
    std::uniform_real_distribution<double> uniform(0.0, 2.0);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> w(1 + trial % 9);
        for (auto& x : w) x = trial % 5 == 0 ? 0.25 : uniform(weightsEngine);  // also weights summing to 1
        std::mt19937 ours(trial), theirs(trial);
        std::discrete_distribution<uint32_t> reference(w.begin(), w.end());
        for (int i = 0; i < 200; ++i) {
            // weightedIndex takes a writable pointer, so it gets a fresh copy of the weights on
            // every draw.
            std::vector<double> scratch = w;
            ASSERT_EQ(draws::weightedIndex(ours, scratch.data(), static_cast<uint32_t>(w.size())), reference(theirs));
        }
    }
}

// All-zero weights, NaN weights and an empty list each give noWeight. The engine must come back
// unchanged, so no number was drawn from it.
TEST(Draws, NoPositiveWeightDrawsNothing) {
    std::mt19937 engine(1);
    const std::mt19937 before = engine;
    std::vector<double> zero(4, 0.0), nan(2, std::nan(""));
    EXPECT_EQ(draws::weightedIndex(engine, zero.data(), 4), draws::noWeight);
    EXPECT_EQ(draws::weightedIndex(engine, nan.data(), 2), draws::noWeight);
    EXPECT_EQ(draws::weightedIndex(engine, nullptr, 0), draws::noWeight);
    EXPECT_EQ(engine, before);
}

TEST(Draws, UniformIndexRejectsTheBiasedTail) {
    // 2^32 = 3 * 1431655765 + 1: the output 4294967295 is rejected for n = 3, everything below is kept.
    std::mt19937 engine(2);
    std::mt19937 copy = engine;
    for (int i = 0; i < 1000; ++i) {
        uint32_t x;
        do x = static_cast<uint32_t>(copy());
        while (x >= 4294967295u);
        // Kept values are mapped by x % 3, so uniformIndex must match both the rejection loop
        // above and that reduction.
        ASSERT_EQ(draws::uniformIndex(engine, 3), x % 3);
    }
}

}  // namespace
