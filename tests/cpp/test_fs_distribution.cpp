// What Python cannot reach: the accumulating operations of FockSpaceFunction that back-ends and simulators use, and
// the insertion-ordered map under it (holes, erasure during a walk, growth past the linear size).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "distributions/fs_distribution.h"

namespace {

FockState fs(std::vector<int> counts) { return FockState(counts); }

std::vector<int> firstModes(const FockWeights& map) {
    std::vector<int> out;
    for (const FockWeight& e : map) out.push_back(e.state[0]);
    return out;
}

}  // namespace

TEST(FockSpaceFunctionCore, SubscriptInsertsZeroAndAccumulates) {
    FockSpaceFunction f;
    EXPECT_EQ(f[fs({1, 0})], 0.0);
    EXPECT_EQ(f.size(), 1u);
    f[fs({1, 0})] += 0.25;
    f[fs({0, 1})] += 0.5;
    f[fs({1, 0})] += 0.25;
    EXPECT_EQ(f.get(fs({1, 0})), 0.5);
    EXPECT_EQ(f.sum(), 1.0);
    EXPECT_EQ(f.m(), 2);
}

TEST(FockSpaceFunctionCore, NormalizeDividesBySumAboveTheFloor) {
    FockSpaceFunction f(fs({1}), 3.0);
    f[fs({0})] = 1.0;
    f.normalize();
    EXPECT_EQ(f.get(fs({1})), 0.75);
    EXPECT_EQ(f.get(fs({0})), 0.25);

    FockSpaceFunction tiny(fs({1}), 1e-17);
    tiny.normalize();
    EXPECT_EQ(tiny.get(fs({1})), 1e-17);  // at or below 1e-16 nothing changes

    FockSpaceFunction huge(fs({1}), std::numeric_limits<double>::max());
    huge[fs({0})] = std::numeric_limits<double>::max();
    huge.normalize();  // the sum overflows: scaled by the largest value first
    EXPECT_EQ(huge.get(fs({1})), 0.5);
    EXPECT_EQ(huge.get(fs({0})), 0.5);
}

TEST(FockSpaceFunctionCore, SetNeverStoresZero) {
    FockSpaceFunction f;
    f.set(fs({1}), 0.0);
    EXPECT_TRUE(f.empty());
    f.set(fs({1}), std::nan(""));
    EXPECT_EQ(f.size(), 1u);
    f.set(fs({1}), 0.0);
    EXPECT_TRUE(f.empty());
}

TEST(FockSpaceDistributionCore, MovedFunctionIsKeptWhenTheConversionFails) {
    FockSpaceFunction f(fs({1, 0}), -1.0);
    EXPECT_THROW(FockSpaceDistribution(std::move(f), 0.0), std::runtime_error);
    EXPECT_EQ(f.size(), 1u);
    FockSpaceFunction g(fs({1, 0}), 2.0);
    const FockSpaceDistribution d(std::move(g), 0.0);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(d.get(fs({1, 0})), 1.0);
}

TEST(ComponentMapCore, ErasureLeavesHolesThatKeepTheOrder) {
    FockWeights map;
    for (int i = 0; i < 40; ++i) map.add(fs({i}), i);
    for (int i = 0; i < 40; i += 3) EXPECT_EQ(map.erase(fs({i})), 1u);
    EXPECT_EQ(map.erase(fs({0})), 0u);
    EXPECT_EQ(map.size(), 26u);
    EXPECT_EQ(map[1].state, fs({2}));  // positions count live entries only
    // Growing squeezes the holes out; the order of the rest is kept.
    for (int i = 40; i < 80; ++i) map.add(fs({i}), i);
    std::vector<int> expected;
    for (int i = 0; i < 80; ++i) {
        if (i >= 40 || i % 3 != 0) expected.push_back(i);
    }
    EXPECT_EQ(firstModes(map), expected);
    for (int i : expected) EXPECT_EQ(map.find(fs({i}))->weight, i);
}

TEST(ComponentMapCore, EraseDuringAWalk) {
    FockWeights map;
    for (int i = 0; i < 12; ++i) map.add(fs({i}), i);
    for (auto it = map.begin(); it != map.end();) {
        if (it->weight < 6) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(firstModes(map), (std::vector<int>{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(map.find(fs({3})), nullptr);
    map.add(fs({3}), 3.0);
    EXPECT_EQ(firstModes(map), (std::vector<int>{6, 7, 8, 9, 10, 11, 3}));
}
