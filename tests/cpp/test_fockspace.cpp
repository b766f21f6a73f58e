/*
 * Tests for photon-counting helpers, FsMask matching, FsArray storage, FockSpace layers and masks,
 * and FsMap layer steps. Each fast path is checked against an answer built here: Pascal's
 * triangle, brute-force partitions, a recursive enumeration of counts in natural order, or a full
 * walk of states filtered by match(). FockSpace layers are checked for size, iteration order,
 * neighbour indices and find(), with and without a mask. FsMap is checked for how it reads a
 * strided matrix view, how it refuses bad lengths without writing, and whether the steps with and
 * without its table agree bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fockspace/counting.h"
#include "fockspace/fock_space.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_map.h"
#include "fockspace/fs_mask.h"

namespace {

// Builds the state with these per-mode photon counts.
FockState ket(std::vector<int> counts) { return FockState(counts); }

// Reads the counts back into a vector, so a test can add or remove one photon in one mode and
// rebuild the neighbouring state.
std::vector<int> countsOf(const FockState& fs) {
    std::vector<int> counts(fs.m());
    for (int k = 0; k < fs.m(); ++k) counts[k] = fs[k];
    return counts;
}

// Returns the text of any std::exception that f throws, or "no error" if f returns normally.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Every state of m modes and n photons from the mode counts, in natural order (counts descending lexicographically).
std::vector<std::vector<int>> allCounts(int m, int n) {
    std::vector<std::vector<int>> out;
    std::vector<int> c(m, 0);
    // Mode k takes every value from the photons left down to 0 before the next mode is filled, and
    // the last mode takes whatever remains. This puts earlier modes fullest first: m=2, n=2 gives
    // {2,0}, {1,1}, {0,2}.
    auto rec = [&](auto&& self, int k, int left) -> void {
        if (k == m - 1) {
            c[k] = left;
            out.push_back(c);
            return;
        }
        for (int v = left; v >= 0; --v) {
            c[k] = v;
            self(self, k + 1, left - v);
        }
    };
    // With no modes the list stays empty rather than holding one empty vector.
    if (m > 0) rec(rec, 0, n);
    return out;
}

}  // namespace

TEST(Counting, BinomialMatchesPascalTriangle) {
    std::vector<int64_t> row{1};
    // Each row is built from the last by summing adjacent entries, and every entry up to row 60 is
    // compared; row 60 still fits in int64.
    for (uint32_t n = 0; n <= 60; ++n) {
        for (uint32_t k = 0; k <= n; ++k) ASSERT_EQ(binomialCoefficient(n, k), row[k]) << n << " " << k;
        // A k above n must give 0, not an error.
        EXPECT_EQ(binomialCoefficient(n, n + 1), 0);
        std::vector<int64_t> next(row.size() + 1, 1);
        for (size_t k = 1; k < row.size(); ++k) next[k] = row[k - 1] + row[k];
        row = next;
    }
}

TEST(Counting, PartitionCountMatchesEnumeration) {
    // Partitions of n into parts no larger than k, by brute force over non-increasing part lists.
    auto brute = [](int n, int k) {
        // Each step picks the next part p no larger than the previous one, so each partition is
        // counted once as a non-increasing list.
        auto rec = [](auto&& self, int left, int largest) -> int {
            if (left == 0) return 1;
            int total = 0;
            for (int p = std::min(left, largest); p >= 1; --p) total += self(self, left - p, p);
            return total;
        };
        return rec(rec, n, k);
    };
    for (int n = 0; n <= 14; ++n)
        for (int k = 1; k <= 14; ++k) ASSERT_EQ(partitionCount(n, k), brute(n, k)) << n << " " << k;
    // Partitions of 5 with parts up to 5 are all 7 partitions of 5. A limit of 0 parts, or a
    // negative total, gives 0.
    EXPECT_EQ(partitionCount(5, 5), 7);
    EXPECT_EQ(partitionCount(3, 0), 0);
    EXPECT_EQ(partitionCount(-1, 3), 0);
}

TEST(FsMaskCounts, StrictAndAllowMissingOnCountVectors) {
    // Mask of three modes and two photons whose single condition asks for one photon in modes 0
    // and 2 and none in mode 1.
    const FsMask mask(3, 2, {"101"});
    EXPECT_TRUE(mask.matchStrict({1, 0, 1}));
    EXPECT_FALSE(mask.matchStrict({1, 0, 0}));
    // The test expects the missing photon in mode 2 to pass with the second argument 1, and to
    // fail with 2.
    EXPECT_TRUE(mask.matchAllowMissing({1, 0, 0}, 1));
    EXPECT_FALSE(mask.matchAllowMissing({1, 0, 0}, 2));  // no photon left to fill mode 2
    EXPECT_FALSE(mask.matchAllowMissing({2, 0, 0}, 2));
    const FsMask free(3, 2, {"***"});
    EXPECT_TRUE(free.matchStrict({5, 4, 3}));
    EXPECT_TRUE(free.matchAllowMissing({1, 1, 0}, 2));
    // An all-'*' condition accepts any counts strictly, but matchAllowMissing still rejects
    // {1,1,1} with argument 3.
    EXPECT_FALSE(free.matchAllowMissing({1, 1, 1}, 3));
    // A count vector whose length differs from the mask's modes throws, and the message quotes
    // both mode counts.
    EXPECT_EQ(errorOf([&] {
                  mask.matchStrict({1, 0});
              }),
              "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 2");
    EXPECT_EQ(errorOf([&] {
                  mask.matchAllowMissing({1, 0, 0, 0}, 1);
              }),
              "FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 4");
    // Without modes every condition matches, as long as the budget allows.
    const FsMask empty(0, 1, {""});
    EXPECT_TRUE(empty.matchStrict({}));
    EXPECT_TRUE(empty.matchAllowMissing({}, 1));
    EXPECT_FALSE(empty.matchAllowMissing({}, 2));
}

TEST(FsArrayCore, LongStatesBorrowTheBufferAndCopiesOwnTheirCode) {
    FockState copy;
    {
        // Nine photons exceed the inline limit of eight, so a state taken from this array points
        // into the array's own code buffer.
        const FsArray array(3, 9);
        const uint8_t* buffer = array.codes();
        std::vector<uint8_t> before(buffer, buffer + array.size());
        FockState borrowed = array[7];
        EXPECT_TRUE(borrowed.borrowsCode());
        EXPECT_EQ(borrowed.code(), array.stateCode(7));
        // Assigning gives the copy its own code, which the test expects to read |6,2,1> after the
        // array is destroyed.
        copy = borrowed;
        EXPECT_TRUE(copy.ownsCode());
        EXPECT_EQ(copy, borrowed);
        EXPECT_EQ(copy.hash(), borrowed.hash());
        EXPECT_TRUE(borrowed.next());
        EXPECT_EQ(borrowed, array[8]);
        EXPECT_EQ(std::memcmp(before.data(), array.codes(), before.size()), 0);  // stepping never writes the buffer
    }
    EXPECT_EQ(copy, ket({6, 2, 1}));  // the copy outlives the array

    // Eight-photon codes are inline, so a state read from this array neither borrows nor owns
    // storage.
    const FsArray small(3, 8);
    EXPECT_FALSE(small[3].borrowsCode());
    EXPECT_FALSE(small[3].ownsCode());
}

TEST(FsArrayCore, IteratorsBeforeAndAfterGenerationAgree) {
    const FsMask mask(4, 9, {"2***", "*3**", "***0"});
    const FsArray array(4, 9, mask);
    std::vector<FockState> walked;
    // An iterator made before generate() steps a state of its own, while one made after reads the
    // stored codes; both must give the same sequence.
    auto early = array.begin();  // made before generation: steps a state of its own
    array.generate();
    for (; early != array.end(); ++early) walked.push_back(*early);
    std::vector<FockState> read;
    for (auto it = array.begin(); it != array.end(); ++it) read.push_back(*it);
    ASSERT_EQ(walked.size(), array.count());
    EXPECT_EQ(walked, read);
    // find() must return each state's position in that sequence.
    for (uint64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.find(walked[i]), i);
}

// Masked arrays against a walk of the whole space that keeps what match() accepts, over random masks: digits,
// free modes, unbounded modes and photon budgets below, at and above the array's.
TEST(FsArrayCore, MaskedArraysHoldExactlyTheMatchingStates) {
    // A fixed seed keeps the 300 random masks the same on every run.
    std::mt19937 rng(2024);
    const std::string characters = "0120123**";
    for (int trial = 0; trial < 300; ++trial) {
        const int m = 1 + static_cast<int>(rng() % 5);
        const int n = static_cast<int>(rng() % 6);
        // rng() % 4 - 1 gives a budget from n-1 to n+2 photons.
        const int mask_n = n + static_cast<int>(rng() % 4) - 1;
        std::vector<std::string> conditions(1 + rng() % 3);
        for (auto& condition : conditions)
            for (int k = 0; k < m; ++k) condition += characters[rng() % characters.size()];
        std::vector<int> unbounded;
        for (int k = 0; k < m; ++k)
            if (rng() % 4 == 0) unbounded.push_back(k);
        const FsMask mask(m, mask_n, conditions, unbounded);
        std::vector<FockState> expected;
        FockState fs(static_cast<uint32_t>(m), static_cast<uint32_t>(n));
        // do/while tests the first state before stepping, and next() returning false ends the walk
        // after the last state.
        do {
            if (mask.match(fs)) expected.push_back(fs);
        } while (fs.next());
        const FsArray array(m, n, mask);
        ASSERT_EQ(array.count(), expected.size()) << trial;
        // Each array index must hold the same state as the filtered walk, in the same order.
        for (uint64_t i = 0; i < expected.size(); ++i) ASSERT_EQ(array[i], expected[i]) << trial << " " << i;
    }
}

TEST(FsArrayCore, RejectsSizesWithoutAState) {
    // No modes with photons, or a negative count, leaves no state to store and throws.
    EXPECT_EQ(errorOf([] { FsArray(0, 2); }), "Invalid FsArray parameters (m=0 n=2)");
    EXPECT_EQ(errorOf([] { FsArray(-1, 2); }), "Invalid FsArray parameters (m=-1 n=2)");
    EXPECT_EQ(errorOf([] { FsArray(3, -1); }), "Invalid FsArray parameters (m=3 n=-1)");
    // Zero modes and zero photons give exactly one state, the empty one.
    EXPECT_EQ(FsArray(0, 0).count(), 1u);
}

// ---- FockSpace ----

TEST(FockSpaceTable, ExampleRowsAndSizes) {
    const FockSpace space(3, 3);
    // These rows follow C(k + 3 - i, k), for example table(0, 2) = C(5, 2) = 10.
    const std::vector<std::vector<uint64_t>> rows{{1, 4, 10}, {1, 3, 6}, {1, 2, 3}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(space.table(i, k), rows[i][k]);
    const FockSpace small(3, 2);
    // Layers of 1, 3 and 6 states sum to 10, and size() is one less than that, 9.
    EXPECT_EQ(small.size(), 9u);
    EXPECT_EQ(small.layerSize(0), 1u);
    EXPECT_EQ(small.layerSize(1), 3u);
    EXPECT_EQ(small.layerSize(2), 6u);
    const FockSpace line(1, 4);
    EXPECT_EQ(line.size(), 4u);
    for (int n = 0; n <= 4; ++n) EXPECT_EQ(line.layerSize(n), 1u);
    const FockSpace none(0, 0);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.layerSize(0), 1u);
}

TEST(FockSpaceTable, LayerSizesAreBinomials) {
    for (int m = 1; m <= 9; ++m)
        for (int max_n = 0; max_n <= 9; ++max_n) {
            const FockSpace space(m, max_n);
            // size() is C(m + max_n, max_n) - 1, and layer n holds C(m + n - 1, n) states.
            EXPECT_EQ(space.size(), static_cast<uint64_t>(binomialCoefficient(m + max_n, max_n) - 1));
            for (int n = 0; n <= max_n; ++n)
                ASSERT_EQ(space.layerSize(n), static_cast<uint64_t>(binomialCoefficient(m + n - 1, n)));
        }
}

TEST(FockSpaceTable, Errors) {
    EXPECT_EQ(errorOf([] { FockSpace(0, 1); }), "Invalid FockSpace parameters (m=0 max_n=1)");
    EXPECT_EQ(errorOf([] { FockSpace(-1, 2); }), "Invalid FockSpace parameters (m=-1 max_n=2)");
    EXPECT_EQ(errorOf([] { FockSpace(3, -1); }), "Invalid FockSpace parameters (m=3 max_n=-1)");
    EXPECT_NO_THROW(FockSpace(20, 66));
    // (20, 66) is the largest table that fits in uint64 for 20 modes; one more photon overflows.
    const std::string error = errorOf([] { FockSpace(20, 67); });
    // rfind at position 0 checks that the message starts with this prefix. The type name comes
    // from typeid because its text depends on the compiler.
    EXPECT_EQ(error.rfind(std::string("Type ") + typeid(uint64_t).name() + " (m=20 max_n=67): cannot compute ", 0), 0u)
        << error;
    EXPECT_THROW(FockSpace(20, 67), std::overflow_error);
    // With 256 modes the table fits up to 11 photons and overflows at 12.
    EXPECT_NO_THROW(FockSpace(256, 11));
    EXPECT_THROW(FockSpace(256, 12), std::overflow_error);
}

TEST(FockSpaceLayers, IterationFollowsNaturalOrder) {
    for (int m = 1; m <= 5; ++m) {
        const FockSpace space(m, 4);
        for (int n = 0; n <= 4; ++n) {
            const auto expected = allCounts(m, n);
            size_t i = 0;
            // Each layer is walked in the order that allCounts builds, and index() must equal the
            // position in that order.
            for (auto it = space.layer(n).begin(); it != space.layer(n).end(); ++it, ++i) {
                ASSERT_LT(i, expected.size());
                EXPECT_EQ(it->index(), i);
                EXPECT_EQ(it->state(), ket(expected[i]));
            }
            EXPECT_EQ(i, expected.size());
        }
    }
}

TEST(FockSpaceLayers, ProdnfactOfEntries) {
    const FockSpace space(3, 5);
    for (auto it = space.layer(5).begin(); it.valid(); ++it) {
        const auto counts = it->state();
        double expected = 1;
        // tgamma(c + 1) is c!, so expected is the product of the factorials of the mode counts.
        for (int k = 0; k < 3; ++k) expected *= std::tgamma(counts[k] + 1);
        EXPECT_DOUBLE_EQ(it->prodnfact(), expected);
        if (it->state() == ket({3, 0, 2})) {
            // |3,0,2> gives 3! * 0! * 2! = 6 * 1 * 2 = 12.
            EXPECT_EQ(it->prodnfact(), 12.0);
        }
    }
    const FockSpace wide(1, 171);
    auto top = wide.layer(171).begin();
    // 171! is beyond the largest finite double, so one mode holding 171 photons overflows.
    EXPECT_EQ(errorOf([&] { top->prodnfact(); }), "overflow error in FockState::prodnfact()");
}

TEST(FockSpaceNeighbours, ExampleNodes) {
    const FockSpace space(3, 3);
    auto it = space.layer(2).begin();
    ++it;  // |1,1,0>
    ASSERT_EQ(it->state(), ket({1, 1, 0}));
    const auto node = space.node(*it);
    std::vector<std::pair<int, uint64_t>> children;
    for (auto c = node.children(); c != node.end(); ++c) children.emplace_back(c.mode(), c.index());
    // Layer 3 starts |3,0,0>, |2,1,0>, |2,0,1>, |1,2,0>, |1,1,1>. Adding a photon to |1,1,0> in
    // modes 0, 1 and 2 therefore lands at indices 1, 3 and 4.
    EXPECT_EQ(children, (std::vector<std::pair<int, uint64_t>>{{0, 1}, {1, 3}, {2, 4}}));
    ++it;  // |1,0,1>
    const auto node2 = space.node(*it);
    std::vector<std::pair<int, uint64_t>> parents;
    for (auto p = node2.parents(); p != node2.end(); ++p) parents.emplace_back(p.mode(), p.index());
    // Parents exist only for occupied modes: removing from mode 0 gives |0,0,1> at index 2 of
    // layer 1, and removing from mode 2 gives |1,0,0> at index 0.
    EXPECT_EQ(parents, (std::vector<std::pair<int, uint64_t>>{{0, 2}, {2, 0}}));
    auto vacuum = space.layer(0).begin();
    const auto root = space.node(*vacuum);
    // The vacuum has no photon to remove, and the top layer has no layer above it, so both
    // neighbour ranges are empty.
    EXPECT_TRUE(root.parents() == root.end());
    auto top = space.layer(3).begin();
    const auto leaf = space.node(*top);
    EXPECT_TRUE(leaf.children() == leaf.end());
}

// Every neighbour index checked against the position of the neighbour state in an independent enumeration.
TEST(FockSpaceNeighbours, MatchEnumeratedPositions) {
    for (int m = 1; m <= 5; ++m) {
        const int max_n = 4;
        const FockSpace space(m, max_n);
        for (int n = 0; n <= max_n; ++n) {
            for (auto it = space.layer(n).begin(); it.valid(); ++it) {
                const auto counts = it->state();
                const auto node = space.node(*it);
                std::vector<int> child_modes;
                if (n < max_n) {
                    // A fresh unmasked array of the layer above supplies the expected index of
                    // each child.
                    const FsArray above(m, n + 1);
                    for (auto c = node.children(); c != node.end(); ++c) {
                        std::vector<int> v = countsOf(counts);
                        ++v[c.mode()];
                        ASSERT_EQ(c.index(), above.find(ket(v)));
                        child_modes.push_back(c.mode());
                    }
                    // Below the top layer every state has exactly one child per mode.
                    EXPECT_EQ(child_modes.size(), static_cast<size_t>(m));
                }
                std::vector<int> occupied;
                if (n > 0) {
                    const FsArray below(m, n - 1);
                    for (auto p = node.parents(); p != node.end(); ++p) {
                        std::vector<int> v = countsOf(counts);
                        ASSERT_GT(v[p.mode()], 0);
                        --v[p.mode()];
                        ASSERT_EQ(p.index(), below.find(ket(v)));
                        occupied.push_back(p.mode());
                    }
                }
                std::vector<int> expected;
                for (int k = 0; k < m; ++k)
                    if (counts[k] > 0) expected.push_back(k);
                // Parents must come from exactly the occupied modes, in increasing mode order.
                EXPECT_EQ(occupied, expected);
            }
        }
    }
}

TEST(FockSpaceMask, OnlyTopStateAccepted) {
    // Only |0,0,2> is accepted at the top, so each lower layer keeps just the state that leads to
    // it: the vacuum, then |0,0,1>.
    const FockSpace space(3, 2, [](const FockState& fs) { return fs == ket({0, 0, 2}); });
    EXPECT_EQ(space.maskedLayerSize(0), 1u);
    EXPECT_EQ(space.maskedLayerSize(1), 1u);
    EXPECT_EQ(space.maskedLayerSize(2), 1u);
    // find() returns the position among kept states, so |0,0,1> is at 0, and a pruned state gives
    // nullopt.
    EXPECT_EQ(space.find(ket({0, 0, 1})), std::optional<uint64_t>(0));
    EXPECT_EQ(space.find(ket({1, 0, 0})), std::nullopt);
    std::vector<FockState> layer1;
    for (auto it = space.layer(1).begin(); it.valid(); ++it) layer1.push_back(it->state());
    EXPECT_EQ(layer1, std::vector<FockState>{ket({0, 0, 1})});
}

// Kept states are those from which an accepted top state can be reached; masked neighbours skip the others.
TEST(FockSpaceMask, KeptStatesAndNeighboursMatchReachability) {
    const int m = 4, max_n = 4;
    auto accept = [](const FockState& fs) { return fs[0] == 1 || (fs[1] == 2 && fs[3] == 0); };
    const FockSpace space(m, max_n, accept);
    // A state is kept when some accepted top state has at least as many photons in every mode,
    // meaning photons can be added to reach it.
    auto reachable = [&](const std::vector<int>& c, int n) {
        for (const auto& top : allCounts(m, max_n)) {
            bool above = true;
            for (int k = 0; k < m; ++k) above = above && top[k] >= c[k];
            if (above && accept(ket(top))) return true;
        }
        return n > max_n;
    };
    for (int n = 0; n <= max_n; ++n) {
        std::vector<FockState> kept;
        for (const auto& c : allCounts(m, n))
            if (reachable(c, n)) kept.push_back(ket(c));
        EXPECT_EQ(space.maskedLayerSize(n), kept.size());
        std::vector<FockState> walked;
        for (auto it = space.layer(n).begin(); it.valid(); ++it) {
            walked.push_back(it->state());
            const auto node = space.node(*it);
            if (n < max_n) {
                const FsArray above(m, n + 1);
                for (auto c = node.children(); c != node.end(); ++c) {
                    auto v = countsOf(it->state());
                    ++v[c.mode()];
                    EXPECT_TRUE(reachable(v, n + 1));
                    // Children of a kept node are only kept states, yet their indices are still
                    // positions in the unmasked layer above.
                    EXPECT_EQ(c.index(), above.find(ket(v)));
                }
            }
            if (n > 0) {
                for (auto p = node.parents(); p != node.end(); ++p) {
                    auto v = countsOf(it->state());
                    --v[p.mode()];
                    EXPECT_TRUE(reachable(v, n - 1));
                }
            }
        }
        EXPECT_EQ(walked, kept);
        // For kept states, find() gives the position in the masked walk.
        for (uint64_t i = 0; i < kept.size(); ++i) EXPECT_EQ(space.find(kept[i]), std::optional<uint64_t>(i));
        for (const auto& c : allCounts(m, n)) {
            if (!reachable(c, n)) {
                EXPECT_EQ(space.find(ket(c)), std::nullopt);
            }
        }
    }
    // The copy has the same layer counts, but its mask() does not compare equal to the original's.
    const FockSpace copy(space);
    EXPECT_EQ(copy.maskedLayerSize(2), space.maskedLayerSize(2));
    EXPECT_NE(copy.mask(), space.mask());
}

TEST(FockSpaceFind, UnmaskedPositionsAndErrors) {
    const FockSpace space(3, 3);
    // find() gives the position within the state's own layer: |0,1,1> is fifth of layer 2, and
    // |0,0,3> is the last of the ten states in layer 3.
    EXPECT_EQ(space.find(ket({0, 1, 1})), std::optional<uint64_t>(4));
    EXPECT_EQ(space.find(ket({0, 0, 0})), std::optional<uint64_t>(0));
    EXPECT_EQ(space.find(ket({0, 0, 3})), std::optional<uint64_t>(9));
    // A state with the wrong number of modes, or more photons than max_n, throws instead of
    // returning nullopt.
    EXPECT_EQ(errorOf([&] { space.find(ket({1, 0})); }), "Invalid FockSpace mode count (m=3 2)");
    EXPECT_EQ(errorOf([&] { space.find(ket({4, 0, 0})); }), "Invalid FockSpace photon count (max_n=3 4)");
}

TEST(FockSpaceMask, PredicateErrorEndsConstruction) {
    // An exception from the predicate passes out of the constructor with its own message.
    auto failing = [](const FockState&) -> bool { throw std::runtime_error("refused"); };
    EXPECT_EQ(errorOf([&] { FockSpace(2, 2, failing); }), "refused");
}

// Layers of more than 512 states: positions among the kept states span several rank blocks.
TEST(FockSpaceMask, FindInLargeLayersCountsKeptStatesBefore) {
    const FockSpace space(7, 8, [](const FockState& fs) { return fs[0] % 2 == 0 && fs[6] != 3; });
    for (int n : {7, 8}) {
        // C(13, 7) = 1716 and C(14, 8) = 3003 states, so the layers cover several blocks.
        ASSERT_GT(space.layerSize(n), 1024u);
        uint64_t position = 0;
        for (auto it = space.layer(n).begin(); it.valid(); ++it, ++position)
            ASSERT_EQ(space.find(it->state()), std::optional<uint64_t>(position));
        EXPECT_EQ(position, space.maskedLayerSize(n));
        EXPECT_EQ(space.find(ket({1, n - 4, 0, 0, 0, 0, 3})), std::nullopt);  // no photon more can fix it
    }
}

// The layer step reads U through its view: a row stride wider than the columns picks the same entries as the
// dense matrix, and every length that would reach outside U, in or out is refused before out is touched.
TEST(FsMapLayer, ViewStrideAndLengths) {
    using C = std::complex<double>;
    // Two photons over three modes give 6 output states, and one photon gives 3 parent states.
    const FsArray current(3, 2), parent(3, 1);
    const FsMap map(current, parent);
    // U(j, k) = 10 j + k, stored with one padding column per row.
    std::vector<C> padded(3 * 4, C(-99.0, 0.0));
    std::vector<C> dense(9);
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) padded[j * 4 + k] = dense[j * 3 + k] = C(10.0 * j + k, 1.0);
    // Both views have 3 rows and 3 columns; the strided one steps 4 entries per row, so the -99
    // padding is never read.
    const Backend::MatrixView<const C> strided{padded.data(), 3, 3, 4}, plain{dense.data(), 3, 3, 3};
    const std::vector<C> in{C(1, 0), C(0, 2), C(3, -1)};
    std::vector<C> a(6), b(6);
    // The arguments after the view are the mode count 3 and column 2.
    map.compute_slos_layer(strided, 3, 2, a, in);
    map.compute_slos_layer(plain, 3, 2, b, in);
    EXPECT_EQ(a, b);
    // Only the parents that in holds contribute.
    std::vector<C> first(6);
    // With in holding only parent 0, each output gets in[0] times U(j, 1) for every mode j whose
    // child of parent 0 it is, and 0 otherwise.
    map.compute_slos_layer(plain, 3, 1, first, std::span<const C>(in.data(), 1));
    for (uint64_t c = 0; c < 6; ++c) {
        C expected = 0;
        for (int j = 0; j < 3; ++j)
            if (map.lookup(0, j) == c) expected += in[0] * dense[j * 3 + 1];
        EXPECT_EQ(first[c], expected) << c;
    }

    std::vector<C> out(6, C(7.0, 0.0));
    const std::vector<C> untouched = out;
    const std::vector<C> longer(4);
    std::vector<C> shorter(5);
    // two_rows lacks a row for mode 2, and wide has a fourth column.
    const Backend::MatrixView<const C> two_rows{dense.data(), 2, 3, 3}, wide{padded.data(), 3, 4, 4};
    // Refused in turn: too few rows, too many columns, an empty view, an input longer than the 3
    // parents, an output shorter than the 6 states, 4 modes, and column 3.
    EXPECT_THROW(map.compute_slos_layer(two_rows, 3, 0, out, in), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(wide, 3, 0, out, in), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer({}, 3, 0, out, in), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(plain, 3, 0, out, longer), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(plain, 3, 0, shorter, in), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(plain, 4, 0, out, in), std::invalid_argument);
    EXPECT_THROW(map.compute_slos_layer(plain, 3, 3, out, in), std::invalid_argument);
    // All checks run before any write, so the 7.0 fill is unchanged after every refusal.
    EXPECT_EQ(out, untouched);
}

namespace {

// The unmasked table comes from index arithmetic, the masked one from a walk over both arrays: a mask that keeps
// every state must give the same table.
TEST(FsMapTable, UnmaskedTableEqualsTheWalkOverBothArrays) {
    // n = 1 makes the parent the zero-photon array.
    for (const auto& [m, n] : std::vector<std::pair<int, int>>{{1, 3}, {2, 1}, {3, 4}, {5, 3}, {7, 2}}) {
        // One all-'*' condition keeps every state, so the masked arrays hold the same states as
        // the unmasked ones.
        const FsMask all(m, n, {std::string(static_cast<size_t>(m), '*')});
        const FsArray current(m, n), parent(m, n - 1), current_masked(m, n, all), parent_masked(m, n - 1, all);
        // The third argument builds the table; the two maps differ only in how their tables are
        // filled.
        const FsMap fast(current, parent, true), walked(current_masked, parent_masked, true);
        ASSERT_EQ(fast.count(), walked.count());
        for (uint64_t i = 0; i < fast.count(); ++i)
            for (int k = 0; k < m; ++k) EXPECT_EQ(fast.get(i, k), walked.get(i, k)) << m << " " << n << " " << i;
    }
}

}  // namespace

namespace {

// Kept bits derived from the states a mask accepts equal those of the predicate walk over every output state;
// the layer iteration, which jumps between kept states, visits the same states with the same indices.
TEST(FockSpaceFromMask, EqualsThePredicateWalk) {
    // The masks cover a digit condition, two alternative conditions, a digit larger than the
    // photon budget, and an unbounded mode 1.
    const std::vector<FsMask> masks{FsMask(6, 5, {"00****"}), FsMask(6, 5, {"1***0*", "**2***"}),
                                    FsMask(4, 3, {"5***"}), FsMask(5, 4, {"*1***"}, {1})};
    for (const auto& mask : masks) {
        // One space is pruned by calling match(s, true) on every state, and the other is built
        // straight from the mask.
        const FockSpace walked(mask.m(), mask.n(), [&mask](const FockState& s) { return mask.match(s, true); });
        const FockSpace derived(mask.m(), mask.n(), mask);
        for (int k = 0; k <= mask.n(); ++k) {
            ASSERT_EQ(walked.maskedLayerSize(k), derived.maskedLayerSize(k)) << k;
            auto a = walked.layer(k).begin();
            auto b = derived.layer(k).begin();
            for (; a.valid() && b.valid(); ++a, ++b) {
                EXPECT_EQ(a->index(), b->index());
                EXPECT_EQ(a->state(), b->state());
                EXPECT_EQ(derived.find(b->state()), walked.find(a->state()));
            }
            // Both walks must end together, so neither layer has extra states.
            EXPECT_EQ(a.valid(), b.valid());
        }
    }
    // A mask of 2 modes given to a 3-mode space throws runtime_error.
    EXPECT_THROW(FockSpace(3, 2, FsMask(2, 2, {"**"})), std::runtime_error);
}

}  // namespace

namespace {

// An unmasked map steps without its table exactly as it does with it: same sums, same order, same bits.
TEST(FsMapTable, StepWithoutTableEqualsTheTableStep) {
    // A fixed seed gives the same random matrix and input on every run.
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    for (const auto& [m, n] : std::vector<std::pair<int, int>>{{1, 4}, {2, 3}, {4, 3}, {6, 4}}) {
        Backend::ComplexMatrix u(m, m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) u(i, j) = {normal(rng), normal(rng)};
        const FsArray current(m, n), parent(m, n - 1);
        std::vector<std::complex<double>> in(parent.count());
        for (auto& a : in) a = {normal(rng), normal(rng)};
        const FsMap arithmetic(current, parent), tabled(current, parent, true);
        for (int modes = 1; modes <= m; ++modes) {
            // Leading square blocks let the mode count range from 1 to m while the arrays keep m
            // modes.
            Backend::ComplexMatrix v = u.topLeftCorner(modes, modes);
            for (unsigned col = 0; col < static_cast<unsigned>(modes); ++col) {
                std::vector<std::complex<double>> a(current.count()), b(current.count());
                arithmetic.compute_slos_layer(Backend::viewOf(v), modes, col, a, in);
                tabled.compute_slos_layer(Backend::viewOf(v), modes, col, b, in);
                // EXPECT_EQ on complex values demands bit-equal results, not results within a
                // tolerance.
                EXPECT_EQ(a, b) << m << " " << n << " " << modes << " " << col;
            }
        }
    }
}

}  // namespace
