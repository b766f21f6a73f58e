#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <vector>

#include "backends/slos.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"

namespace {

using Backend::ComplexMatrix;
using Backend::SLOS;

ComplexMatrix splitter3() {
    // A real orthogonal 3 x 3 matrix: every amplitude is a plain sum of products.
    ComplexMatrix u(3, 3);
    u << 2.0 / 3, -1.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3, 2.0 / 3;
    return u;
}

std::vector<FockState> arrayStates(const FsArray& a) {
    std::vector<FockState> states;
    for (uint64_t i = 0; i < a.count(); ++i) states.push_back(a[i]);
    return states;
}

TEST(SLOS, GetStatesListsTheMaskedOutputArrayInNaturalOrder) {
    SLOS b;
    b.set_unitary(splitter3());
    b.set_input_state(FockState(std::vector<int>{1, 2, 0}));
    EXPECT_EQ(b.get_states(), arrayStates(FsArray(3, 3)));
    EXPECT_EQ(b.get_states().size(), b.all_amplitudes().size());

    const FsMask mask(3, 3, {"1**"});
    b.set_mask(mask);
    const auto states = b.get_states();
    EXPECT_EQ(states, arrayStates(FsArray(3, 3, mask)));
    EXPECT_EQ(states.size(), b.all_probabilities().size());
    EXPECT_EQ(states.front(), FockState(std::vector<int>{1, 2, 0}));
}

TEST(SLOS, GetStatesOwnTheirCodesBeyondEightPhotons) {
    std::vector<FockState> states;
    {
        SLOS b;
        b.set_unitary(ComplexMatrix::Identity(2, 2));
        b.set_input_state(FockState(std::vector<int>{5, 5}));
        states = b.get_states();
    }  // the back-end and its output array are gone
    ASSERT_EQ(states.size(), 11u);
    EXPECT_EQ(states[0], FockState(std::vector<int>{10, 0}));
    EXPECT_EQ(states[10], FockState(std::vector<int>{0, 10}));
}

TEST(SLOS, CloneIsIndependentAndComputesWithoutANewUnitary) {
    SLOS b;
    b.set_unitary(splitter3());
    b.set_input_state(FockState(std::vector<int>{1, 1, 0}));
    const auto expected = b.all_amplitudes();

    const std::shared_ptr<Backend::IProbBackend> c = b.clone();
    ASSERT_NE(dynamic_cast<SLOS*>(c.get()), nullptr);
    EXPECT_EQ(c->all_amplitudes(), expected);
    EXPECT_EQ(c->get_states(), b.get_states());

    c->set_input_state(FockState(std::vector<int>{0, 0, 2}));
    c->set_mask(FsMask(3, 2, {"0**"}));
    EXPECT_EQ(b.all_amplitudes(), expected);
    b.set_unitary(ComplexMatrix::Identity(3, 3));
    EXPECT_EQ(c->all_amplitudes().size(), 3u);
    EXPECT_EQ(c->get_states().front(), FockState(std::vector<int>{0, 2, 0}));
}

}  // namespace
