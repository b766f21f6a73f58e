// What Python cannot reach of NoisyFockState: self-assignment and the product of a state with itself.
#include <gtest/gtest.h>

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
