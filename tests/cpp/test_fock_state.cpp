// What Python cannot reach: storage kinds, borrowed codes and stepping in place.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "states/fock_state.h"

namespace {

FockState counts(std::vector<int> c) { return FockState(c); }

}  // namespace

TEST(FockStateCore, HashCheckValues) {
    EXPECT_EQ(FockState().hash(), 15365745269897832416ULL);
    EXPECT_EQ(FockState(3u).hash(), 13151389000857920186ULL);
    EXPECT_EQ(counts({1, 0, 2}).hash(), 14798153000890696161ULL);
}

TEST(FockStateCore, InlineUpToEightPhotonsOwnedBeyond) {
    const FockState eight = counts({3, 5});
    EXPECT_TRUE(eight.codeBuffer().isInline());
    EXPECT_FALSE(eight.ownsCode());
    const FockState nine = counts({4, 5});
    EXPECT_TRUE(nine.ownsCode());
    EXPECT_EQ(nine.codeBuffer().sizeWord(), 9u | CodeBuffer::kOwnedFlag);
    EXPECT_EQ(sizeof(FockState), 16u);
}

TEST(FockStateCore, BorrowedCodeIsNeverWrittenAndCopiesOwn) {
    // Two states of 3 modes and 9 photons stored back to back, as a Fock-space array keeps them.
    std::array<std::uint8_t, 18> buffer{0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 2};
    const auto before = buffer;
    FockState a(3, CodeBuffer::borrow(buffer.data(), 9));
    const FockState b(3, CodeBuffer::borrow(buffer.data() + 9, 9));
    EXPECT_TRUE(a.borrowsCode());
    EXPECT_EQ(a, counts({7, 1, 1}));
    {
        FockState copy = a;
        EXPECT_TRUE(copy.ownsCode());
        EXPECT_EQ(copy, a);
        EXPECT_EQ(copy.hash(), a.hash());
        EXPECT_LT(a, b);
    }
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(a.next());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.ownsCode());
    EXPECT_EQ(buffer, before);
    // A short code is copied inline at once.
    FockState small(3, CodeBuffer::borrow(buffer.data() + 6, 3));
    EXPECT_TRUE(small.codeBuffer().isInline());
    EXPECT_EQ(small, counts({1, 1, 1}));
}

TEST(FockStateCore, NextWalksNaturalOrderAndWraps) {
    FockState s(3u, 2u);
    std::vector<FockState> seen{s};
    while (s.next()) seen.push_back(s);
    const std::vector<FockState> expected{counts({2, 0, 0}), counts({1, 1, 0}), counts({1, 0, 1}),
                                          counts({0, 2, 0}), counts({0, 1, 1}), counts({0, 0, 2})};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(s, counts({2, 0, 0}));  // reset to the first after the last
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);

    FockState vacuum(4u);
    EXPECT_FALSE(vacuum.next());
    EXPECT_EQ(vacuum, FockState(4u));
}

TEST(FockStateCore, NextEnumeratesEveryStateOnceBeyondInlineSize) {
    // C(5 + 10 - 1, 10) = 1001 states of 5 modes and 10 photons, all distinct, all increasing.
    FockState s(5u, 10u);
    std::unordered_set<FockState> states{s};
    FockState prev = s;
    while (s.next()) {
        EXPECT_LT(prev, s);
        prev = s;
        states.insert(s);
    }
    EXPECT_EQ(states.size(), 1001u);
}

TEST(FockStateCore, SelfAssignmentKeepsTheState) {
    FockState big = counts({4, 6});
    FockState& alias = big;
    big = alias;
    EXPECT_EQ(big, counts({4, 6}));
    big = std::move(alias);
    EXPECT_EQ(big, counts({4, 6}));
}

TEST(FockStateCore, CodeBufferLimit) {
    EXPECT_NO_THROW(CodeBuffer(8191, 0));
    EXPECT_THROW(
        {
            try {
                CodeBuffer(8192, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "CodeBuffer limited to 0x1FF");
                throw;
            }
        },
        std::runtime_error);
}
