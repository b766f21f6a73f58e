// What Python cannot reach of StateVector: merging vectors, the thresholded merge and splitting by noise.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "distributions/state_vector.h"
#include "distributions/sv_distribution.h"
#include "states/basic_state.h"

namespace {

using Amplitude = std::complex<double>;

// plain wraps photon counts in a BasicState, and noisy parses a ket string that can carry tags in
// braces.
BasicState plain(std::vector<int> counts) { return FockState(counts); }
BasicState noisy(const char* ket) { return parseBasicState(ket); }

// Starts from an empty StateVector and adds each state scaled by its amplitude.
StateVector vector(std::initializer_list<std::pair<BasicState, Amplitude>> components) {
    StateVector v;
    for (const auto& [state, amplitude] : components) v += StateVector(state) * amplitude;
    return v;
}

std::string text(const BasicState& s) { return fmt::format("{}", s); }

// Linear search. When the state is absent it records a non-fatal failure and returns zero, so the
// test goes on.
Amplitude amplitudeOf(const StateVector& v, const BasicState& s) {
    for (const StateComponent& c : v) {
        if (c.state == s) return c.amplitude;
    }
    ADD_FAILURE() << "no component " << text(s);
    return {};
}

}  // namespace

TEST(StateVectorCore, MergeMultipliesAndSumsAmplitudes) {
    StateVector v = vector({{plain({1, 0}), 1.0}, {plain({0, 1}), 1.0}});
    // (|1,0>+|0,1>) merged with itself gives |2,0> and |0,2> with amplitude 1, while |1,1> arises
    // from both cross products, 1+1 = 2. The result is not normalized because neither operand was.
    const StateVector merged = v.merge(v);
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged.m(), 2);
    EXPECT_EQ(amplitudeOf(merged, plain({2, 0})), Amplitude(1.0));
    EXPECT_EQ(amplitudeOf(merged, plain({1, 1})), Amplitude(2.0));
    EXPECT_EQ(amplitudeOf(merged, plain({0, 2})), Amplitude(1.0));
    EXPECT_FALSE(merged.is_normalized());
    v.normalize();
    EXPECT_TRUE(v.merge(v).is_normalized());  // the operands' flags, combined
}

TEST(StateVectorCore, MergeRefusesDifferentModeCounts) {
    const StateVector a(plain({1, 0}));
    const StateVector b(plain({1}));
    try {
        (void)a.merge(b);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "State vectors with different numbers of modes can't be merged");
    }
}

TEST(StateVectorCore, MergeWithThresholdKeepsLargePairsOnly) {
    // The product of |0,1> and b has modulus 1e-3 × 0.5 = 5e-4 and falls under 1e-2, leaving only
    // the product of |1,0>, with amplitude 0.5i. At threshold 0 both products stay.
    const StateVector a = vector({{plain({1, 0}), 1.0}, {plain({0, 1}), 1e-3}});
    const StateVector b = vector({{noisy("|{1},0>"), Amplitude(0.0, 0.5)}});
    const StateVector merged = mergeWithThreshold(a, b, 1e-2);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged.at(0), noisy("|{0}{1},0>"));
    EXPECT_EQ(amplitudeOf(merged, noisy("|{0}{1},0>")), Amplitude(0.0, 0.5));
    EXPECT_EQ(mergeWithThreshold(a, b, 0.0).size(), 2u);
    EXPECT_EQ(mergeWithThreshold(a, b, 0.0).m(), 2);
    EXPECT_FALSE(mergeWithThreshold(a, b, 0.0).is_normalized());
}

TEST(StateVectorCore, SeparateByNoiseGroupsByPhotonsPerTag) {
    const StateVector v = vector({
        {noisy("|{0},{1}>"), 1.0},
        {noisy("|{1},{0}>"), Amplitude(0.0, 1.0)},
        {noisy("|{0}{0},0>"), 2.0},
        {plain({1, 1}), 1.0},
    });
    // The weights are sums of squared moduli. The {1,1} group gets 1 + |i|² = 2, and the {2} group
    // gets 2² + 1 = 5. Each group's vector is normalized, which gives amplitudes of modulus 1/√2
    // and 2/√5.
    const auto groups = v.separateByNoise();
    // Keys in ascending order: {1, 1} (one photon tagged 0, one tagged 1), then {2}, shared by the plain state
    // (two photons) and the noisy state with two photons tagged 0.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.n_max(), 2);
    const VectorWeight& first = groups.entries()[0];
    const VectorWeight& second = groups.entries()[1];
    EXPECT_EQ(first.probability, 2.0);
    EXPECT_EQ(first.vector.size(), 2u);
    EXPECT_TRUE(first.vector.is_normalized());
    EXPECT_NEAR(std::abs(amplitudeOf(first.vector, noisy("|{1},{0}>"))), 1 / std::sqrt(2.0), 1e-15);
    EXPECT_EQ(second.probability, 5.0);
    EXPECT_EQ(second.vector.size(), 2u);
    EXPECT_NEAR(std::abs(amplitudeOf(second.vector, noisy("|{0}{0},0>"))), 2 / std::sqrt(5.0), 1e-15);
}

TEST(StateVectorCore, SeparateByNoiseRefusesAnnotatedStates) {
    const StateVector v(parseBasicState("|{a:1}>"));
    try {
        (void)v.separateByNoise();
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Annotated FockState can't be split");
    }
}

TEST(StateVectorCore, RevisionFollowsTheKeySet) {
    StateVector v(plain({1, 0}));
    const auto start = v.revision();
    // Scaling and normalizing keep the same set of states, so the revision stays the same. Adding
    // a new state changes it.
    v *= Amplitude(2.0);
    v.normalize();
    EXPECT_EQ(v.revision(), start);
    v += StateVector(plain({0, 1}));
    EXPECT_NE(v.revision(), start);
}
