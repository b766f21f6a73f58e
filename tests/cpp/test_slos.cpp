/*
 * Tests how SLOS_V3::Tables builds its transition tables: the index width tag picked from m and n,
 * a forced 64-bit build that matches the 8-bit one, forward and backward builds that agree,
 * filters that keep nothing, how the predicate is called, and a failed build that leaves the old
 * table in place. Each table holds states, per-photon-number counts, and for each step a list of
 * transitions with a parallel list of modes. The helpers flatten an FsArray into its states in
 * index order and turn each step into sorted (from, to, mode) triples, so tables built in
 * different orders can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

#include "backends/slos_v2.h"
#include "backends/slos_v3.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"

namespace {

using Backend::SLOS_V3;

// Reads the array by index from 0 to count(), so the result keeps the array's own order, which the
// tests treat as the natural order of states.
std::vector<FockState> arrayStates(const FsArray& a) {
    std::vector<FockState> states;
    for (uint64_t i = 0; i < a.count(); ++i) states.push_back(a[i]);
    return states;
}

// From and to are stored as uint64_t whatever the index type, so triples from tables of any width
// compare alike.
template <class I>
using Triples = std::vector<std::tuple<uint64_t, uint64_t, int>>;

template <class I>
std::vector<Triples<I>> sortedSteps(const SLOS_V3::TransitionTable<I>& table) {
    std::vector<Triples<I>> steps;
    for (size_t j = 0; j < table.transitions.size(); ++j) {
        Triples<I> triples;
        for (size_t t = 0; t < table.transitions[j].size(); ++t)
            triples.emplace_back(table.transitions[j][t].from, table.transitions[j][t].to, table.modes[j][t]);
        // Sorting makes the comparison hold for the set of transitions in each step, not the order
        // in which a build appended them.
        std::sort(triples.begin(), triples.end());
        steps.push_back(std::move(triples));
    }
    return steps;
}

TEST(SLOS_V3Tables, IndexWidthFollowsTheSizeOfTheUnmaskedSpace) {
    // The expected tags rise with the size of the space: 1 mode goes from tag 1 at 255 photons to
    // tag 2 at 256, 5 modes at 5 photons get tag 1 while 6 modes need tag 2, and no photons give
    // tag 0 whatever m is.
    for (const auto& [m, n, tag] : std::vector<std::tuple<int, int, size_t>>{
             {1, 255, 1}, {1, 256, 2}, {5, 5, 1}, {6, 5, 2}, {9, 9, 2}, {10, 10, 3}, {3, 0, 0}, {0, 0, 0}}) {
        SLOS_V3::Tables tables;
        // The arguments are m, n, an empty predicate, no mask and false, which asks for the
        // forward build; the forward and backward test passes true for backward.
        tables.build(m, n, {}, std::nullopt, false);
        EXPECT_EQ(tables.tag(), tag) << m << " " << n;
        EXPECT_EQ(tables.m(), m);
        EXPECT_EQ(tables.n(), n);
    }
}

TEST(SLOS_V3Tables, SixtyFourBitIndicesOnATinySpace) {
    SLOS_V3::Tables narrow, wide;
    narrow.build(3, 2, {}, std::nullopt, false);
    wide.buildWidth<uint64_t>(3, 2, {}, std::nullopt, false);
    ASSERT_EQ(wide.tag(), 4u);
    // std::get throws if the variant holds another width, so this line also checks that the
    // automatic build chose uint8_t for 3 modes and 2 photons.
    const auto& a = std::get<SLOS_V3::TransitionTable<uint8_t>>(narrow.variant());
    const auto& b = std::get<SLOS_V3::TransitionTable<uint64_t>>(wide.variant());
    EXPECT_EQ(a.states, b.states);
    EXPECT_EQ(a.counts, b.counts);
    ASSERT_EQ(a.transitions.size(), b.transitions.size());
    for (size_t j = 0; j < a.transitions.size(); ++j) {
        ASSERT_EQ(a.transitions[j].size(), b.transitions[j].size());
        for (size_t t = 0; t < a.transitions[j].size(); ++t) {
            EXPECT_EQ(a.transitions[j][t].from, b.transitions[j][t].from);
            EXPECT_EQ(a.transitions[j][t].to, b.transitions[j][t].to);
        }
        EXPECT_EQ(a.modes[j], b.modes[j]);
    }
}

TEST(SLOS_V3Tables, ForwardAndBackwardBuildsHoldTheSameTransitions) {
    const FsMask mask(5, 4, {"1***0", "*2***"});
    const auto predicate = Backend::makeMaskPredicate(mask);
    // When use_mask is false, both p and k stay empty, so two of the four runs have no filter. The
    // other two apply the same mask, once as a predicate and once as an FsMask.
    for (const bool use_mask : {false, true}) {
        for (const bool by_predicate : {false, true}) {
            SLOS_V3::Tables forward, backward;
            const Backend::StatePredicate p = use_mask && by_predicate ? predicate : Backend::StatePredicate{};
            const std::optional<FsMask> k = use_mask && !by_predicate ? std::optional<FsMask>(mask) : std::nullopt;
            forward.build(5, 4, p, k, false);
            backward.build(5, 4, p, k, true);
            const auto& f = std::get<SLOS_V3::TransitionTable<uint8_t>>(forward.variant());
            const auto& b = std::get<SLOS_V3::TransitionTable<uint8_t>>(backward.variant());
            EXPECT_EQ(f.states, b.states);
            EXPECT_EQ(f.counts, b.counts);
            // Forward and backward builds may append transitions in different orders, so only the
            // sorted steps are compared.
            EXPECT_EQ(sortedSteps(f), sortedSteps(b));
            if (use_mask) {
                EXPECT_EQ(f.states, arrayStates(FsArray(5, 4, mask)));
            } else {
                // There is one count per photon number from 0 to 4, each the number of states of 5
                // modes with that many photons: C(k+4,4) gives 1, 5, 15, 35 and 70.
                EXPECT_EQ(f.counts, (std::vector<uint64_t>{1, 5, 15, 35, 70}));
            }
        }
    }
}

TEST(SLOS_V3Tables, TwoModesSecondStep) {
    SLOS_V3::Tables tables;
    tables.build(2, 2, {}, std::nullopt, false);
    const auto& t = std::get<SLOS_V3::TransitionTable<uint8_t>>(tables.variant());
    // |1,0> -> |2,0> (mode 0), |1,0> -> |1,1> (mode 1), |0,1> -> |1,1> (mode 0), |0,1> -> |0,2> (mode 1).
    ASSERT_EQ(t.transitions[1].size(), 4u);
    // Within each photon number, states are indexed in order: one photon gives |1,0>=0 and
    // |0,1>=1, two photons give |2,0>=0, |1,1>=1 and |0,2>=2. The list is left unsorted, so the
    // build's own order is checked too.
    const std::vector<std::tuple<int, int, int>> expected{{0, 0, 0}, {0, 1, 1}, {1, 1, 0}, {1, 2, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.transitions[1][i].from, std::get<0>(expected[i]));
        EXPECT_EQ(t.transitions[1][i].to, std::get<1>(expected[i]));
        EXPECT_EQ(t.modes[1][i], std::get<2>(expected[i]));
    }
}

TEST(SLOS_V3Tables, AFilterThatKeepsNothing) {
    SLOS_V3::Tables tables;
    tables.build(
        3, 2, [](const FockState&) { return false; }, std::nullopt, false);
    const auto& t = std::get<SLOS_V3::TransitionTable<uint8_t>>(tables.variant());
    EXPECT_TRUE(t.states.empty());
    // With no top state kept, even the vacuum layer counts zero; there are three counts for n=2.
    EXPECT_EQ(t.counts, (std::vector<uint64_t>{0, 0, 0}));
    for (const auto& step : t.transitions) EXPECT_TRUE(step.empty());
}

TEST(SLOS_V3Tables, PredicateCalledOncePerTopStateInNaturalOrder) {
    std::vector<FockState> seen;
    SLOS_V3::Tables tables;
    tables.build(
        3, 2,
        [&seen](const FockState& s) {
            seen.push_back(s);
            return true;
        },
        std::nullopt, true);
    EXPECT_EQ(seen, arrayStates(FsArray(3, 2)));
}

TEST(SLOS_V3Tables, AFailedBuildKeepsThePreviousTable) {
    SLOS_V3::Tables tables;
    tables.build(2, 1, {}, std::nullopt, false);
    // m=0 with n=2 is rejected with invalid_argument, and the second build throws from inside the
    // predicate. The m and n read afterwards show that both failures left the 2-mode, 1-photon
    // table in place.
    EXPECT_THROW(tables.build(0, 2, {}, std::nullopt, false), std::invalid_argument);
    EXPECT_THROW(tables.build(
                     3, 2, [](const FockState&) -> bool { throw std::runtime_error("no"); }, std::nullopt, false),
                 std::runtime_error);
    EXPECT_EQ(tables.m(), 2);
    EXPECT_EQ(tables.n(), 1);
}

}  // namespace
