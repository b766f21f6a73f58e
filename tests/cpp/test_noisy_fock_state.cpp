// What Python cannot reach of NoisyFockState: self-assignment and the product of a state with itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "states/noisy_fock_state.h"

TEST(NoisyFockState, SelfAssignmentAndSelfProductKeepTheValue) {
    NoisyFockState s(FockState(std::vector<int>{5, 4}), {1, 2, 3, 4, 5, 6, 7, 8, 9}, false);
    const NoisyFockState before = s;
    s = s;
    EXPECT_EQ(s, before);
    s *= s;
    EXPECT_EQ(s, before * before);
    EXPECT_EQ(s.str(), "|{1}{2}{3}{4}{5},{6}{7}{8}{9},{1}{2}{3}{4}{5},{6}{7}{8}{9}>");
}

namespace {

// A state of n photons spread over 4 modes, photon k in mode k % 4 with tag (7 k) % 5 (sorted per mode by the
// constructor): its tags are inline up to 8 photons and on the heap beyond.
NoisyFockState spread(int n) {
    std::vector<int> counts(4, 0);
    for (int k = 0; k < n; ++k) ++counts[static_cast<std::size_t>(k % 4)];
    std::vector<std::uint8_t> tags;
    for (int mode = 0; mode < 4; ++mode) {
        for (int k = mode; k < n; k += 4) tags.push_back(static_cast<std::uint8_t>(7 * k % 5));
    }
    return NoisyFockState(FockState(counts), tags, false);
}

std::vector<std::uint8_t> tagsOf(const NoisyFockState& s) {
    if (s.n() == 0) return {};
    return std::vector<std::uint8_t>(s.tags(), s.tags() + s.n());
}

// Two states are the same value: text, photons, tags, hash and equality.
void expectSame(const NoisyFockState& a, const NoisyFockState& b) {
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(a.fockState(), b.fockState());
    EXPECT_EQ(tagsOf(a), tagsOf(b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.tags() == nullptr, a.n() == 0);
}

// No photon and no tag (a moved-from state may keep its mode count).
void expectEmpty(const NoisyFockState& s) {
    EXPECT_EQ(s.n(), 0);
    EXPECT_EQ(s.tags(), nullptr);
    EXPECT_EQ(s, NoisyFockState(FockState(static_cast<std::uint32_t>(s.m()))));
}

// Photon counts on either side of the 8 inline tags.
const std::vector<int> kPhotons = {0, 1, 7, 8, 9, 16};

}  // namespace

class NoisyTagStorage : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Photons, NoisyTagStorage, ::testing::ValuesIn(kPhotons));

TEST_P(NoisyTagStorage, CopiesAndMovesKeepTheTags) {
    const NoisyFockState original = spread(GetParam());
    ASSERT_EQ(original.n(), GetParam());
    NoisyFockState copy(original);
    expectSame(copy, original);
    NoisyFockState moved(std::move(copy));
    expectSame(moved, original);
    expectEmpty(copy);
    for (const int other : kPhotons) {  // assignment over a state of every size, either way
        SCOPED_TRACE(other);
        NoisyFockState target = spread(other);
        target = original;
        expectSame(target, original);
        NoisyFockState source = spread(other);
        target = std::move(source);
        expectSame(target, spread(other));
        expectEmpty(source);
        source = target;  // a moved-from state takes a value again
        expectSame(source, spread(other));
    }
    NoisyFockState self = original;
    NoisyFockState& alias = self;
    self = alias;
    expectSame(self, original);
    self = std::move(alias);
    expectSame(self, original);
}

TEST_P(NoisyTagStorage, OwnedTagArraysAndTagPointersAreTakenAsGiven) {
    const NoisyFockState reference = spread(GetParam());
    const int n = reference.n();
    NoisyFockState::Tags owned(n == 0 ? nullptr : new std::uint8_t[static_cast<std::size_t>(n)]);
    if (n > 0) std::copy(reference.tags(), reference.tags() + n, owned.get());
    expectSame(NoisyFockState(reference.fockState(), std::move(owned)), reference);
    expectSame(NoisyFockState(reference.fockState(), reference.tags()), reference);
    expectSame(NoisyFockState(FockState(reference.fockState())),
               NoisyFockState(reference.fockState(), std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0), true));
}

TEST_P(NoisyTagStorage, OperationsCrossTheInlineSizeBothWays) {
    const int n = GetParam();
    const NoisyFockState s = spread(n);
    for (const int other : kPhotons) {
        SCOPED_TRACE(other);
        const NoisyFockState t = spread(other);
        // Product: the photons and tags of s in modes 0-3, those of t in modes 4-7.
        std::vector<int> counts = s.fockState().modeCounts();
        const std::vector<int> right = t.fockState().modeCounts();
        counts.insert(counts.end(), right.begin(), right.end());
        std::vector<std::uint8_t> tags = tagsOf(s);
        const std::vector<std::uint8_t> rightTags = tagsOf(t);
        tags.insert(tags.end(), rightTags.begin(), rightTags.end());
        const NoisyFockState product(FockState(counts), tags, true);
        expectSame(s * t, product);
        NoisyFockState inPlace = s;
        inPlace *= t;
        expectSame(inPlace, product);
        // Slicing the product back gives each factor; removing t's modes gives s.
        expectSame(product.slice(0, 4, 1), s);
        expectSame(product.slice(4, 8, 1), t);
        expectSame(product.remove_modes({4, 5, 6, 7}), s);
        expectSame(product.set_slice(NoisyFockState(FockState(std::vector<int>(4, 0))), 4, 8), s * spread(0));
        // Merge: per mode, both photon sets with their tags, sorted.
        NoisyFockState merged = s.merge(t);
        EXPECT_EQ(merged.n(), n + other);
        std::vector<std::uint8_t> mergedTags;
        for (int mode = 0; mode < 4; ++mode) {
            const auto a = s.modeTags(static_cast<std::uint8_t>(mode));
            const auto b = t.modeTags(static_cast<std::uint8_t>(mode));
            std::vector<std::uint8_t> both(a);
            both.insert(both.end(), b.begin(), b.end());
            std::sort(both.begin(), both.end());
            mergedTags.insert(mergedTags.end(), both.begin(), both.end());
        }
        EXPECT_EQ(tagsOf(merged), mergedTags);
    }
    const NoisyFockState cube = s.pow(3);
    expectSame(cube, s * s * s);
    expectSame(s.pow(1), s);
    expectEmpty(s.pow(0));
    NoisyFockState square = s;
    square *= square;
    expectSame(square, s * s);
}
