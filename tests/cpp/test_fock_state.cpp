// What Python cannot reach: storage kinds, borrowed codes and stepping in place.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "states/fock_state.h"
#include "states/state_printer.h"

namespace {

// Builds a state from per-mode photon counts, so {1,0,2} puts 1 photon in mode 0 and 2 in mode 2.
FockState counts(std::vector<int> c) { return FockState(c); }

}  // namespace

// Fixed hash values for the empty state, the three-mode vacuum and one small state, so any change
// to the hash function fails here.
TEST(FockStateCore, HashCheckValues) {
    EXPECT_EQ(FockState().hash(), 15365745269897832416ULL);
    EXPECT_EQ(FockState(3u).hash(), 13151389000857920186ULL);
    EXPECT_EQ(counts({1, 0, 2}).hash(), 14798153000890696161ULL);
}

// A code of 3+5 = 8 photons stays inline in the object, while 4+5 = 9 moves to owned storage.
// sizeWord then holds the photon count 9 with kOwnedFlag set, and the object stays 16 bytes either
// way.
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
    // Snapshot of the buffer, used to prove that neither copying nor stepping writes borrowed
    // memory.
    const auto before = buffer;
    // The state reads its 9-byte code straight from the shared buffer without copying it; the test
    // expects that code to read as |7,1,1>.
    FockState a(3, CodeBuffer::borrow(buffer.data(), 9));
    const FockState b(3, CodeBuffer::borrow(buffer.data() + 9, 9));
    EXPECT_TRUE(a.borrowsCode());
    EXPECT_EQ(a, counts({7, 1, 1}));
    {
        // Copying a borrowing state gives an owning copy with the same value and hash, so the copy
        // does not depend on the buffer staying alive.
        FockState copy = a;
        EXPECT_TRUE(copy.ownsCode());
        EXPECT_EQ(copy, a);
        EXPECT_EQ(copy.hash(), a.hash());
        EXPECT_LT(a, b);
    }
    EXPECT_EQ(buffer, before);
    // Stepping a borrowed state first moves its code into storage of its own. That is why it owns
    // its code afterwards, equals the next stored state b, and leaves the buffer unchanged.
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
    // Three modes and two photons start at |2,0,0>; the walk visits the C(4,2) = 6 states in
    // increasing order.
    FockState s(3u, 2u);
    std::vector<FockState> seen{s};
    while (s.next()) seen.push_back(s);
    const std::vector<FockState> expected{counts({2, 0, 0}), counts({1, 1, 0}), counts({1, 0, 1}),
                                          counts({0, 2, 0}), counts({0, 1, 1}), counts({0, 0, 2})};
    EXPECT_EQ(seen, expected);
    // After the last state next() returns false and resets the state to the first, so a do/while
    // or while loop sees each state once.
    EXPECT_EQ(s, counts({2, 0, 0}));  // reset to the first after the last
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);

    FockState vacuum(4u);
    // A vacuum space holds a single state, so next() reports the wrap at once and leaves the state
    // unchanged.
    EXPECT_FALSE(vacuum.next());
    EXPECT_EQ(vacuum, FockState(4u));
}

// Each parameter is {modes, photons, expected number of states}.
class NaturalOrder : public ::testing::TestWithParam<std::array<int, 3>> {};

// Every state of (m, n) once, each after the one before, back to the first after the last.
TEST_P(NaturalOrder, NextEnumeratesEveryStateOnce) {
    const auto [m, n, size] = GetParam();
    FockState s(static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n));
    const FockState first = s;
    // The set relies on a std::hash specialization for FockState, and counting distinct entries
    // catches any state that the walk visits twice.
    std::unordered_set<FockState> states{s};
    FockState prev = s;
    while (s.next()) {
        // Strictly increasing order at each step also rules out a state being visited again before
        // the wrap.
        ASSERT_LT(prev, s);
        int total = 0;
        for (int k = 0; k < m; ++k) total += s[k];
        ASSERT_EQ(total, n);
        prev = s;
        states.insert(s);
    }
    EXPECT_EQ(states.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(s, first);
}

// Sizes are C(m + n - 1, n); n = 8 is the widest inline code, n = 9 the narrowest heap one.
INSTANTIATE_TEST_SUITE_P(Spaces, NaturalOrder,
                         ::testing::Values(std::array<int, 3>{1, 3, 1}, std::array<int, 3>{4, 1, 4},
                                           std::array<int, 3>{5, 8, 495}, std::array<int, 3>{4, 9, 220},
                                           std::array<int, 3>{5, 10, 1001}, std::array<int, 3>{256, 1, 256}));

TEST(FockStateCore, NextOnWideStatesStaysWithinByteModes) {
    // 300 modes from a product; the last mode a photon can take is 255.
    FockState s = FockState(std::vector<int>(255, 0)) * FockState(std::vector<int>{1, 0});
    s *= FockState(43u);
    ASSERT_EQ(s.m(), 300);
    // The photon cannot move past mode 255, so next() reports the wrap and puts the photon back in
    // mode 0.
    EXPECT_FALSE(s.next());
    EXPECT_EQ(s.photon2mode(0), 0);
}

TEST(FockStateCore, KetTextAndFormatSpecifications) {
    const FockState s = counts({1, 0, 12});
    // The default and "h" specifications give the same ket text, with counts above 9 kept whole
    // between commas.
    EXPECT_EQ(fmt::format("{}", s), "|1,0,12>");
    EXPECT_EQ(fmt::format("{:h}", s), "|1,0,12>");
    EXPECT_EQ(fmt::format("{}", FockState()), "|>");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "|1,0,12>");
    // Any other specification throws fmt::format_error, and the message quotes the rest of the
    // specification including the closing brace.
    for (const auto& [spec, message] : {std::pair{"{:x}", "invalid format for FockState x}"},
                                        std::pair{"{:hh}", "invalid format for FockState hh}"}}) {
        try {
            (void)fmt::format(fmt::runtime(spec), s);
            ADD_FAILURE() << spec;
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(FockStateCore, OrderByModesThenPhotonsThenCode) {
    // With equal modes and photons, states with more photons in earlier modes come first, which is
    // the same order that next() walks.
    EXPECT_LT(counts({2, 0}), counts({1, 1}));
    EXPECT_LT(counts({1, 1}), counts({0, 2}));
    EXPECT_LT(counts({0, 9}), counts({0, 0, 0}));  // fewer modes first, whatever the photons
    EXPECT_LT(counts({1, 0}), counts({2, 0}));     // fewer photons first
    EXPECT_LT(counts({9, 0}), counts({8, 1}));     // heap codes compare like inline ones
    EXPECT_FALSE(counts({1, 1}) < counts({1, 1}));
}

TEST(FockStateCore, SelfAssignmentKeepsTheState) {
    // Ten photons put the code in owned storage, so both copy and move assignment to itself must
    // keep that storage alive rather than free it.
    FockState big = counts({4, 6});
    FockState& alias = big;
    big = alias;
    EXPECT_EQ(big, counts({4, 6}));
    big = std::move(alias);
    EXPECT_EQ(big, counts({4, 6}));
}

TEST(FockStateCore, CodeBufferLimit) {
    // 8191 photons is the largest count a CodeBuffer accepts.
    EXPECT_NO_THROW(CodeBuffer(8191, 0));
    EXPECT_THROW(
        {
            try {
                CodeBuffer(8192, 0);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "a state holds at most 8191 photons, not 8192");
                // The exception is rethrown after its text is checked, so that EXPECT_THROW still
                // sees the invalid_argument.
                throw;
            }
        },
        std::invalid_argument);
}
