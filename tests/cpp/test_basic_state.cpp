// What Python cannot reach of BasicState: the promotions of merge and * across the state kinds, and the kind a
// ket text is read into.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "states/basic_state.h"

namespace {

BasicState plain(std::vector<int> counts) { return FockState(counts); }
BasicState noisy(const char* ket) { return parseBasicState(ket); }

}  // namespace

TEST(BasicStateCore, MergePromotesToTheWiderKind) {
    const BasicState merged = merge(plain({1, 0}), noisy("|0,{1}>"));
    ASSERT_EQ(merged.index(), 1u);
    EXPECT_EQ(merged, noisy("|{0},{1}>"));
    EXPECT_EQ(merge(plain({1, 0}), plain({1, 1})), plain({2, 1}));
    EXPECT_THROW(merge(plain({1, 0}), plain({1})), std::runtime_error);
}

TEST(BasicStateCore, TensorProductPromotesNoisyToAnnotated) {
    const BasicState product = noisy("|{2}>") * parseBasicState("|{a:1}>");
    ASSERT_EQ(product.index(), 2u);
    EXPECT_EQ(product, parseBasicState("|{_:2},{a:1}>"));
    EXPECT_EQ(plain({1}) * noisy("|{3}>"), noisy("|{0},{3}>"));
}

TEST(BasicStateCore, ParseChoosesTheKind) {
    EXPECT_EQ(parseBasicState("|1,0>").index(), 0u);
    EXPECT_EQ(parseBasicState("|{0},0>").index(), 1u);
    EXPECT_EQ(parseBasicState("|{a:1},0>").index(), 2u);
    EXPECT_THROW(parseBasicState("|1,"), std::invalid_argument);
}
