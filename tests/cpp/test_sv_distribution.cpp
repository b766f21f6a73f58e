// What Python cannot reach: the accumulating operations of StateVectorDistribution that the source model and the
// simulators use.
#include <gtest/gtest.h>

#include <vector>

#include "distributions/sv_distribution.h"

namespace {

// Wraps photon counts as a single-state vector used as a distribution key.
StateVector vectorOf(std::vector<int> counts) { return StateVector(BasicState(FockState(counts))); }

}  // namespace

TEST(SVDistributionCore, SubscriptAccumulatesWithoutRaisingNMax) {
    StateVectorDistribution d;
    // m() is -1 until an entry is added, then takes the key's mode count.
    EXPECT_EQ(d.m(), -1);
    d[BasicState(FockState(std::vector<int>{2, 0}))] += 0.25;
    // A scaled vector is the same key as the BasicState above, so both additions land on one
    // entry. n_max stays 0 until set_n_max.
    d[vectorOf({2, 0}) * std::complex<double>(3.0, 0.0)] += 0.25;  // an equal key, scaled
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(*d.find(vectorOf({2, 0})), 0.5);
    EXPECT_EQ(d.n_max(), 0);
    d.set_n_max(2);
    EXPECT_EQ(d.n_max(), 2);
    EXPECT_EQ(d.m(), 2);
}

TEST(SVDistributionCore, EraseDuringAWalk) {
    StateVectorDistribution d;
    for (int i = 0; i < 12; ++i) d[vectorOf({i, 0})] = i;
    for (auto it = d.begin(); it != d.end();) {
        if (it->probability < 6) {
            // erase returns the next position, and the kept entries stay in insertion order, 6
            // through 11. An erased key can be added again, giving 7 entries.
            it = d.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<double> kept;
    for (const VectorWeight& e : d) kept.push_back(e.probability);
    EXPECT_EQ(kept, (std::vector<double>{6, 7, 8, 9, 10, 11}));
    EXPECT_FALSE(d.contains(vectorOf({3, 0})));
    d[vectorOf({3, 0})] = 3;
    EXPECT_EQ(d.size(), 7u);
}

TEST(SVDistributionCore, SampleDrawsWithoutChangingTheOrder) {
    StateVectorDistribution d;
    d[vectorOf({0, 0})] = 0.5;
    d[vectorOf({1, 0})] = 0.5;
    // With equal weights, all 50 draws are |1,0> and never the vacuum. The entries keep their
    // order, and sampling an empty distribution throws runtime_error.
    const std::vector<StateVector> drawn = d.sample(50, true);
    for (const StateVector& v : drawn) EXPECT_EQ(v, vectorOf({1, 0}));
    EXPECT_EQ(d.entries()[0].vector, vectorOf({0, 0}));
    EXPECT_THROW(StateVectorDistribution().sample(1), std::runtime_error);
}
