// ComponentMap's storage under the sanitizers: entries kept inside the map up to its inline size, then in a heap
// array, then indexed; copies, moves and self-assignment on either side of each switch-over, and back down. Each
// map is checked against a plain list of its (key, value) pairs in insertion order.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "distributions/fs_function.h"
#include "distributions/state_vector.h"
#include "states/basic_state.h"

namespace {

// Entries like StateComponent's, kept inline two at a time: growth from the inline array goes through a size that
// is neither empty nor full.
struct TwoInline {
    using Key = BasicState;
    using Value = double;
    static constexpr const char* kOwner = "TwoInline";
    static constexpr std::size_t kInlineEntries = 2;

    BasicState state;
    double weight;
    std::uint64_t hash;

    const BasicState& key() const noexcept { return state; }
    BasicState& key() noexcept { return state; }
    double& value() noexcept { return weight; }
    double value() const noexcept { return weight; }
    static std::uint64_t hashKey(const BasicState& s) { return hashOf(s); }
};

// Distinct keys whose storage alternates: plain states, noisy states with tags inline, codes and tags on the heap.
BasicState keyNumber(int i) {
    std::vector<int> counts(12, 0);
    counts[static_cast<std::size_t>((i + 5) % 12)] = 1 + i / 12;
    switch (i % 3) {
        case 0: return FockState(counts);
        case 1: return NoisyFockState(FockState(counts));
        default: {
            counts[11] += 9;  // beyond 8 photons: code and tags on the heap
            const int n = 10 + i / 12;
            std::vector<std::uint8_t> tags(static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) tags[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k % 3);
            return NoisyFockState(FockState(counts), tags, false);
        }
    }
}

// The decimal digits of i (below 1000) as counts, and 9 more photons for even i: every other code on the heap.
FockState fockKey(int i) { return FockState(std::vector<int>{i % 10, i / 10 % 10, i / 100, i % 2 == 0 ? 9 : 0}); }

template <typename Map>
using Pairs = std::vector<std::pair<typename Map::Key, typename Map::Value>>;

// The map holds exactly `expected`, in that order, and finds each of its keys.
template <typename Map>
void expectHolds(const Map& map, const Pairs<Map>& expected) {
    ASSERT_EQ(map.size(), expected.size());
    EXPECT_EQ(map.empty(), expected.empty());
    std::size_t i = 0;
    for (const auto& e : map) {
        ASSERT_LT(i, expected.size());
        EXPECT_TRUE(e.key() == expected[i].first) << "position " << i;
        EXPECT_EQ(e.value(), expected[i].second);
        EXPECT_EQ(e.hash, Map::hashOf(e.key()));
        EXPECT_EQ(&map[i], &e);
        ++i;
    }
    for (const auto& [key, value] : expected) {
        const auto* found = map.find(key);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->value(), value);
    }
}

// The first `count` keys, key i with value i + 0.5, inserted one by one.
template <typename Map, typename KeyOf>
std::pair<Map, Pairs<Map>> filled(int count, KeyOf keyOf) {
    Map map;
    Pairs<Map> pairs;
    for (int i = 0; i < count; ++i) {
        map.at(keyOf(i)) = i + 0.5;
        pairs.emplace_back(keyOf(i), i + 0.5);
    }
    return {std::move(map), std::move(pairs)};
}

template <typename Map>
struct Storage {
    static auto key(int i) {
        if constexpr (std::is_same_v<typename Map::Key, FockState>) {
            return fockKey(i);
        } else {
            return keyNumber(i);
        }
    }
    static typename Map::Value value(double v) { return typename Map::Value(v); }
};

// Sizes around each switch-over: inline (0, 1, 2), heap without index (3 to 8), indexed (9 on).
const std::vector<int> kSizes = {0, 1, 2, 3, 8, 9, 17, 40};

}  // namespace

template <typename Map>
class ComponentMapStorage : public ::testing::Test {};

using Maps = ::testing::Types<ComponentsOfVector, ComponentMap<TwoInline>, FockWeights>;
TYPED_TEST_SUITE(ComponentMapStorage, Maps);

TYPED_TEST(ComponentMapStorage, GrowsOneEntryAtATimeThroughEverySwitchOver) {
    using Map = TypeParam;
    Map map;
    Pairs<Map> expected;
    expectHolds(map, expected);
    for (int i = 0; i < 40; ++i) {
        const auto before = map.revision();
        map.at(Storage<Map>::key(i)) = Storage<Map>::value(i);
        expected.emplace_back(Storage<Map>::key(i), Storage<Map>::value(i));
        EXPECT_NE(map.revision(), before);
        expectHolds(map, expected);
        EXPECT_EQ(map.find(Storage<Map>::key(i + 1)), nullptr);
    }
}

TYPED_TEST(ComponentMapStorage, CopiesAndMovesKeepEntriesOrderAndIndependence) {
    using Map = TypeParam;
    for (const int size : kSizes) {
        SCOPED_TRACE(size);
        auto [map, expected] = filled<Map>(size, Storage<Map>::key);

        Map copy(map);
        expectHolds(copy, expected);
        copy.at(Storage<Map>::key(100)) = Storage<Map>::value(1.0);  // the copy grows, the original stays
        expectHolds(map, expected);

        Map moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        copy.at(Storage<Map>::key(101)) = Storage<Map>::value(2.0);  // a moved-from map is usable
        expectHolds(copy, {{Storage<Map>::key(101), Storage<Map>::value(2.0)}});
        auto grown = expected;
        grown.emplace_back(Storage<Map>::key(100), Storage<Map>::value(1.0));
        expectHolds(moved, grown);

        for (const int other : kSizes) {  // assignment over a map of every other size
            SCOPED_TRACE(other);
            Map target = filled<Map>(other, [](int i) { return Storage<Map>::key(i + 50); }).first;
            const auto revision = target.revision();
            target = map;
            EXPECT_NE(target.revision(), revision);
            expectHolds(target, expected);
            auto [source, sourcePairs] = filled<Map>(other, [](int i) { return Storage<Map>::key(i + 70); });
            target = std::move(source);
            EXPECT_TRUE(source.empty());
            expectHolds(target, sourcePairs);
        }
    }
}

TYPED_TEST(ComponentMapStorage, SelfAssignmentKeepsTheEntries) {
    using Map = TypeParam;
    for (const int size : kSizes) {
        SCOPED_TRACE(size);
        auto [map, expected] = filled<Map>(size, Storage<Map>::key);
        Map& alias = map;
        map = alias;
        expectHolds(map, expected);
        map = std::move(alias);
        expectHolds(map, expected);
    }
}

TYPED_TEST(ComponentMapStorage, ShrinksBackAndGrowsAgainWithHoles) {
    using Map = TypeParam;
    for (const int size : kSizes) {
        SCOPED_TRACE(size);
        auto [map, expected] = filled<Map>(size, Storage<Map>::key);
        // Every other key erased one by one: holes, then squeezed out by the next growth or copied as they are.
        Pairs<Map> kept;
        for (int i = 0; i < size; ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(map.erase(Storage<Map>::key(i)), 1u);
            } else {
                kept.push_back(expected[static_cast<std::size_t>(i)]);
            }
        }
        expectHolds(map, kept);
        const Map withHoles(map);
        expectHolds(withHoles, kept);
        map.at(Storage<Map>::key(200)) = Storage<Map>::value(3.0);
        kept.emplace_back(Storage<Map>::key(200), Storage<Map>::value(3.0));
        expectHolds(map, kept);

        // Down to at most one entry, so that a copy fits inline again, then up past the index once more.
        map.eraseIf([](const auto& e) { return !(e.key() == Storage<Map>::key(200)); });
        expectHolds(map, {{Storage<Map>::key(200), Storage<Map>::value(3.0)}});
        const Map small(map);
        expectHolds(small, {{Storage<Map>::key(200), Storage<Map>::value(3.0)}});
        map.clear();
        expectHolds(map, {});
        const Pairs<Map> again = filled<Map>(size, Storage<Map>::key).second;
        for (const auto& [key, value] : again) map.at(key) = value;
        expectHolds(map, again);
    }
}

TYPED_TEST(ComponentMapStorage, ReserveAndUnindexedAppendsKeepWhatIsStored) {
    using Map = TypeParam;
    for (const int size : kSizes) {
        SCOPED_TRACE(size);
        auto [map, expected] = filled<Map>(size, Storage<Map>::key);
        map.reserve(static_cast<std::size_t>(size) + 30);
        expectHolds(map, expected);
        for (int i = 0; i < 30; ++i) {
            auto key = Storage<Map>::key(300 + i);
            const auto hash = Map::hashOf(key);
            map.appendUnindexed(std::move(key), hash, Storage<Map>::value(i));
            expected.emplace_back(Storage<Map>::key(300 + i), Storage<Map>::value(i));
        }
        map.reindex();
        expectHolds(map, expected);
    }
}

TEST(StateVectorStorage, OneComponentVectorsCopyMoveAndCompareAsBefore) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const StateVector one(keyNumber(i));
        StateVector copy(one);
        EXPECT_EQ(copy, one);
        EXPECT_EQ(copy.hash(), one.hash());
        EXPECT_EQ(fmt::format("{}", copy), fmt::format("{}", one));
        StateVector moved(std::move(copy));
        EXPECT_EQ(moved, one);
        EXPECT_EQ(copy.size(), 0u);
        moved += StateVector(keyNumber(i + 12));  // one component to two: out of the vector
        EXPECT_EQ(moved.size(), 2u);
        EXPECT_NE(moved, one);
        moved = one;
        EXPECT_EQ(moved, one);
        const StateVector product = StateVector::tensor(one, StateVector(keyNumber(i + 1)));
        EXPECT_EQ(product, StateVector(keyNumber(i) * keyNumber(i + 1)));
    }
}
