/*
 * Tests StrongSimulator::prepareInput alone, with a null back-end. It checks how the photon floor
 * min_photons_filter, heralds and rel_precision drop entries of a StateVectorDistribution. After
 * each call, get_physical_perf and probabilityThreshold are read. In these cases the threshold is
 * the largest kept probability times rel_precision, and 1e-16 when nothing is kept.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "distributions/sv_distribution.h"
#include "simulators/strong_simulator.h"

namespace {

// Input reduction never touches the back-end.
StrongSimulator makeSimulator() { return StrongSimulator(nullptr); }

FockState ket(std::vector<int> counts) { return FockState(counts); }

}  // namespace

TEST(StrongSimulatorInput, FloorDropsEntriesAndLowersPhysicalPerf) {
    auto sim = makeSimulator();
    sim.min_photons_filter = 2;
    StateVectorDistribution input;
    input[StateVector(BasicState(ket({1, 1})))] = 0.5;
    input[StateVector(BasicState(ket({1, 0})))] = 0.3;
    input[StateVector(BasicState(ket({0, 2})))] = 0.2;
    const auto reduced = sim.prepareInput(input);
    EXPECT_EQ(reduced.size(), 2u);
    // The floor of 2 drops |1,0>, so perf falls by its 0.3 to 0.7. The threshold is 0.5 × 1e-6
    // from the largest kept weight.
    EXPECT_DOUBLE_EQ(sim.get_physical_perf(), 0.7);
    EXPECT_DOUBLE_EQ(sim.probabilityThreshold(), 0.5e-6);

    sim.setHeralds({{0, 1}});  // the floor counts the heralded photons too
    // With the herald set, no entry survives, and the threshold falls back to 1e-16 as for an
    // empty input.
    EXPECT_EQ(sim.prepareInput(input).size(), 0u);
    EXPECT_DOUBLE_EQ(sim.probabilityThreshold(), 1e-16);
}

TEST(StrongSimulatorInput, ThresholdRemovesEntriesAtOrBelowIt) {
    auto sim = makeSimulator();
    StateVectorDistribution input;
    input[StateVector(BasicState(ket({1, 1})))] = 0.9;
    input[StateVector(BasicState(ket({2, 0})))] = 0.1;
    auto reduced = sim.prepareInput(input);
    EXPECT_EQ(reduced.size(), 2u);
    EXPECT_DOUBLE_EQ(sim.probabilityThreshold(), 0.9 * 1e-6);

    sim.rel_precision = 0.5;
    // With rel_precision 0.5 the threshold is 0.9 × 0.5 = 0.45. Both 0.45 and 0.1 are removed,
    // leaving one entry.
    input[StateVector(BasicState(ket({0, 2})))] = 0.45;  // equal to the threshold: removed
    reduced = sim.prepareInput(input);
    EXPECT_EQ(reduced.size(), 1u);
    EXPECT_DOUBLE_EQ(sim.get_physical_perf(), 1.0);  // thresholds never lower it
}

TEST(StrongSimulatorInput, SuperposedEntriesSplitByNoise) {
    auto sim = makeSimulator();
    sim.min_photons_filter = 1;
    // Half of the amplitude on a one-photon noisy state, half on the vacuum (below the floor).
    StateVector sv(BasicState(NoisyFockState(ket({1, 0}), std::vector<uint8_t>{1}, true)));
    sv += StateVector(BasicState(ket({0, 0})));
    StateVectorDistribution input;
    input[sv] = 0.8;
    // Splitting the equal superposition gives two parts of 0.4 each. The vacuum part is under the
    // floor of 1, so perf falls to 0.6 and the threshold is 0.4e-6.
    const auto reduced = sim.prepareInput(input);
    ASSERT_EQ(reduced.size(), 1u);
    EXPECT_NEAR(reduced.begin()->value(), 0.4, 1e-12);
    EXPECT_EQ(reduced.begin()->key().size(), 1u);
    EXPECT_NEAR(sim.get_physical_perf(), 0.6, 1e-12);
    EXPECT_NEAR(sim.probabilityThreshold(), 0.4e-6, 1e-18);
}

TEST(StrongSimulatorInput, EmptyInputsAndEmptyVectors) {
    auto sim = makeSimulator();
    // An empty distribution keeps perf at 1.0 and sets the threshold to 1e-16.
    const auto reduced = sim.prepareInput(StateVectorDistribution());
    EXPECT_EQ(reduced.size(), 0u);
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.probabilityThreshold(), 1e-16);

    StateVectorDistribution input;
    input[StateVector()] = 1.0;
    try {
        sim.prepareInput(input);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Received empty state vector");
    }
}
