#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "simulators/packed_states.h"

namespace {

FockState ket(std::vector<int> counts) { return FockState(counts); }

template <class Word>
class PackedStatesTest : public ::testing::Test {};
using Words = ::testing::Types<std::uint64_t, unsigned __int128>;
TYPED_TEST_SUITE(PackedStatesTest, Words);

// The widest states of each word: every field used, photons past the inline code, a full mode.
TYPED_TEST(PackedStatesTest, MergingIsAddingAtTheWidthLimit) {
    const int modes = static_cast<int>(sizeof(TypeParam) * 8 / 4);  // 4-bit fields for up to 15 photons
    ASSERT_TRUE(PackedStates<TypeParam>::fits(modes, 15));
    ASSERT_FALSE(PackedStates<TypeParam>::fits(modes, 16));
    ASSERT_FALSE(PackedStates<TypeParam>::fits(modes + 1, 15));
    const PackedStates<TypeParam> packing(modes, 15);
    std::vector<int> a(modes, 0), b(modes, 0);
    a[0] = 3;
    a[modes - 1] = 4;
    b[modes - 1] = 6;
    b[modes / 2] = 2;
    const FockState merged = ket(a).merge(ket(b));  // 15 photons, 10 of them in the last mode
    EXPECT_EQ(packing.pack(ket(a)) + packing.pack(ket(b)), packing.pack(merged));
    EXPECT_EQ(packing.unpack(packing.pack(merged)), merged);
    EXPECT_EQ(packing.unpack(packing.pack(ket(a))), ket(a));  // inline code
    EXPECT_EQ(packing.unpack(0), FockState(static_cast<std::uint32_t>(modes)));
}

TEST(OrderedSums, KeepsFirstAdditionOrderAcrossGrowthAndClear) {
    OrderedSums<std::uint64_t> sums;
    for (int round = 0; round < 2; ++round) {
        for (std::uint64_t code = 1000; code > 0; --code) sums.add(code * 7, 0.5);  // grows from 16 places
        for (std::uint64_t code = 1; code <= 1000; ++code) sums.add(code * 7, 0.25);
        ASSERT_EQ(sums.size(), 1000u);
        for (std::size_t k = 0; k < sums.size(); ++k) {
            EXPECT_EQ(sums.codeAt(k), (1000 - k) * 7);
            EXPECT_EQ(sums.sumAt(k), 0.75);
        }
        sums.clear();
        EXPECT_EQ(sums.size(), 0u);
    }
}

TEST(OrderedSums, FirstAdditionStartsFromPositiveZero) {
    OrderedSums<std::uint64_t> sums;
    sums.add(5, -0.0);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_FALSE(std::signbit(sums.sumAt(0)));
}

TEST(OrderedSums, AcceptsStatesAsCodes) {
    OrderedSums<FockState> sums;
    const FockState wide = ket({9, 0, 1});  // a code of its own beyond 8 photons
    sums.add(ket({1, 0, 0}), 0.5);
    sums.add(wide, 0.25);
    sums.add(ket({1, 0, 0}), 0.125);
    sums.add(FockState(3u), 1.0);  // the vacuum is a key like any other
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums.codeAt(0), ket({1, 0, 0}));
    EXPECT_EQ(sums.sumAt(0), 0.625);
    EXPECT_EQ(sums.codeAt(1), wide);
    EXPECT_EQ(sums.codeAt(2), FockState(3u));
}

}  // namespace
