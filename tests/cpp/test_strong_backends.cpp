// The contract of IProbBackend that every strong back-end keeps: output states and copies.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backends/slap.h"
#include "backends/slos.h"
#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"

namespace {

using Backend::ComplexMatrix;
using Backend::SLAP;
using Backend::SLOS;
using Backend::SLOS_V2;
using Backend::SLOS_V3;

ComplexMatrix splitter3() {
    // A real orthogonal 3 x 3 matrix: every amplitude is a plain sum of products, and SLAP, which takes
    // unitaries only, accepts it like the others.
    ComplexMatrix u(3, 3);
    // Each triple of entries has squares 4/9, 1/9 and 4/9, summing to 1.
    u << 2.0 / 3, -1.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3, 2.0 / 3;
    return u;
}

std::vector<FockState> arrayStates(const FsArray& a) {
    std::vector<FockState> states;
    for (uint64_t i = 0; i < a.count(); ++i) states.push_back(a[i]);
    return states;
}

template <class B>
class StrongBackendTest : public ::testing::Test {};

using Backends = ::testing::Types<SLOS, SLOS_V2, SLOS_V3, SLAP>;
TYPED_TEST_SUITE(StrongBackendTest, Backends);

TYPED_TEST(StrongBackendTest, GetStatesListsTheMaskedOutputArrayInNaturalOrder) {
    TypeParam b;
    b.set_unitary(splitter3());
    // The input holds 3 photons, so the output array is every 3-photon state of 3 modes, C(5,2) =
    // 10 states, in FsArray order. Amplitudes and probabilities must have one entry per listed
    // state.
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

TYPED_TEST(StrongBackendTest, GetStatesOwnTheirCodesBeyondEightPhotons) {
    std::vector<FockState> states;
    {
        TypeParam b;
        b.set_unitary(ComplexMatrix::Identity(2, 2));
        b.set_input_state(FockState(std::vector<int>{5, 5}));
        // 10 photons in 2 modes give 11 states, from |10,0> to |0,10>. They are read after the
        // back-end is destroyed, which checks that they do not depend on its storage.
        states = b.get_states();
    }  // the back-end and its output array are gone
    ASSERT_EQ(states.size(), 11u);
    EXPECT_EQ(states[0], FockState(std::vector<int>{10, 0}));
    EXPECT_EQ(states[10], FockState(std::vector<int>{0, 10}));
}

TYPED_TEST(StrongBackendTest, CloneIsIndependentAndComputesWithoutANewUnitary) {
    TypeParam b;
    b.set_unitary(splitter3());
    b.set_input_state(FockState(std::vector<int>{1, 1, 0}));
    const auto expected = b.all_amplitudes();

    const std::shared_ptr<Backend::IProbBackend> c = b.clone();
    // clone must return the same concrete back-end type, not only an IProbBackend.
    ASSERT_NE(dynamic_cast<TypeParam*>(c.get()), nullptr);
    EXPECT_EQ(c->all_amplitudes(), expected);
    EXPECT_EQ(c->get_states(), b.get_states());

    // Changing the clone's input and mask must leave b's amplitudes unchanged. Giving b a new
    // unitary must not reach the clone either, which still computes from the unitary it copied.
    // The two photons in 3 modes give 6 states, and the mask leaves 3, the first being |0,2,0>.
    c->set_input_state(FockState(std::vector<int>{0, 0, 2}));
    c->set_mask(FsMask(3, 2, {"0**"}));
    EXPECT_EQ(b.all_amplitudes(), expected);
    b.set_unitary(ComplexMatrix::Identity(3, 3));
    EXPECT_EQ(c->all_amplitudes().size(), 3u);
    EXPECT_EQ(c->get_states().front(), FockState(std::vector<int>{0, 2, 0}));
}

}  // namespace
