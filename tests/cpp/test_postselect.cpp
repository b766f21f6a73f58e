/*
 * Tests the post-selection expression tree built from parsed PostSelect text. The cases cover
 * neededPhotons for given counts and missing photons, pushing negations down to the leaves, the
 * rules that a Not node keeps exactly one child, merging And nodes with deep copies, and
 * evaluating one tree from several threads at once.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "postselect/ast.h"
#include "postselect/post_select.h"
#include "states/fock_state.h"

namespace {

using post_selection::ast::Node;
using post_selection::ast::PhotonNeed;
namespace leaf = post_selection::ast::LeafNodes;
namespace op = post_selection::ast::OperatorNodes;

const Node& rootOf(const PostSelect& ps) { return ps.root; }

// One case pairs an expression with photon counts per mode, a missing photon count and the
// PhotonNeed expected back.
struct NeedCase {
    const char* expression;
    std::vector<int> counts;
    long long missing;
    PhotonNeed expected;
};

// Lets gtest print a failing case as its expression and missing count instead of raw bytes.
void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.expression << " missing " << c.missing; }

class NeededPhotons : public ::testing::TestWithParam<NeedCase> {};

TEST_P(NeededPhotons, MatchesTheRules) {
    const NeedCase& c = GetParam();
    const PostSelect ps(c.expression);
    // The wrapping Node and the node reached through get() must give the same answer.
    EXPECT_EQ(rootOf(ps).neededPhotons(c.counts, c.missing), c.expected) << c.expression << " " << c.missing;
    // Through the node's own interface as well.
    EXPECT_EQ(rootOf(ps).get().neededPhotons(c.counts, c.missing), c.expected);
}

// The last three cases sit at the edges of a 32-bit int: a bound of 2147483647, a missing count
// one below it, and a missing count below the smallest int.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeededPhotons,
    ::testing::Values(
        NeedCase{"[0] == 2", {1, 0}, 1, {true, 1}}, NeedCase{"[0] == 2", {1, 0}, 0, {true, 0}},
        NeedCase{"[0] == 2", {3, 0}, 1, {true, -1}}, NeedCase{"[0] == 2", {2, 0}, 3, {false, 0}},
        NeedCase{"[0] < 2", {2, 0}, 5, {true, 0}}, NeedCase{"[0] < 2", {1, 0}, 5, {false, 0}},
        NeedCase{"[0] <= 1", {2, 0}, 0, {true, 0}}, NeedCase{"[0] > 1", {1, 0}, 2, {true, 1}},
        NeedCase{"[0] >= 1", {1, 0}, 0, {false, 0}}, NeedCase{"[0] > 1", {0, 0}, 1, {true, 0}},
        NeedCase{"[0] != 1", {1, 0}, 1, {true, 1}}, NeedCase{"[0] != 1", {1, 0}, 0, {true, 0}},
        NeedCase{"[0] != 1", {0, 0}, 0, {false, -1}}, NeedCase{"[0] != 1", {0, 0}, 3, {false, 0}},
        NeedCase{"[0] == 1 & [1] == 1", {0, 0}, 2, {false, 2}}, NeedCase{"[0] == 1 & [1] == 1", {0, 0}, 1, {true, 0}},
        NeedCase{"[0] == 1 & [0, 1] == 1", {0, 0}, 1, {false, 1}},
        NeedCase{"[0] == 2 | [1] == 1", {0, 0}, 2, {false, 1}}, NeedCase{"[0] == 2 | [1] == 1", {0, 1}, 2, {false, 0}},
        NeedCase{"[0] == 1 ^ [1] == 1", {1, 1}, 1, {false, 1}}, NeedCase{"[0] == 1 ^ [1] == 1", {1, 0}, 0, {false, 0}},
        NeedCase{"! ([0] == 1 & [1] < 2)", {0, 0}, 2, {false, 0}}, NeedCase{"! [0] != 2", {1, 0}, 1, {true, 1}},
        NeedCase{"[0] > 2147483647", {0}, 2147483647LL, {true, 0}},
        NeedCase{"[0] >= 2147483647", {1}, 2147483646LL, {true, 2147483646LL}},
        NeedCase{"[0] == 1", {0}, -2147483649LL, {true, 0}}),
    [](const ::testing::TestParamInfo<NeedCase>& info) { return std::to_string(info.index); });

// Parses the expression and prints the tree after negations are pushed down, so the cases compare
// plain text.
std::string eliminated(const char* expression) { return rootOf(PostSelect(expression)).eliminateNot().toString(); }

// In the fourth case the outer negation lands on the first xor operand only: [0] >= 1 becomes [0]
// < 1, [1] != 1 stays, and ![2] < 1 becomes [2] >= 1.
TEST(PostSelectTree, EliminateNot) {
    EXPECT_EQ(eliminated("! ([0] == 1 & [1] < 2)"), "([0] != 1 | [1] >= 2)");
    EXPECT_EQ(eliminated("!![0] == 1"), "[0] == 1");
    EXPECT_EQ(eliminated("! ([0] == 1 | [1] <= 2 | [2] > 0)"), "([0] != 1 & [1] > 2 & [2] <= 0)");
    EXPECT_EQ(eliminated("! ([0] >= 1 ^ [1] != 1 ^ ![2] < 1)"), "([0] < 1 ^ [1] != 1 ^ [2] >= 1)");
    EXPECT_EQ(eliminated("[0] == 1 & ! ([1] == 1 | ! [2] == 0)"), "([0] == 1 & ([1] != 1 & [2] == 0))");
}

// Zero or two children fail at construction; a valid Not given a second child afterwards fails
// only when validate() is called.
TEST(PostSelectTree, NotTakesExactlyOneChild) {
    EXPECT_THROW(op::Not(std::vector<Node>{}), std::runtime_error);
    try {
        op::Not(std::vector<Node>{leaf::Equal({0}, 1), leaf::Equal({1}, 1)});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't create a not node with more than one node");
    }
    op::Not single(std::vector<Node>{leaf::Equal({0}, 1)});
    single.children.push_back(leaf::Equal({1}, 1));
    try {
        single.validate();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not node can have only one node.");
    }
}

// An empty Node evaluates to true on empty counts.
TEST(PostSelectTree, ComparatorsAndTexts) {
    const leaf::GreaterOrEqual ge({0, 1}, 2);
    EXPECT_TRUE(ge.comparator()(2, 2));
    EXPECT_FALSE(leaf::LessThan({0}, 2).comparator()(2, 2));
    EXPECT_EQ(fmt::format("{}", Node(ge)), "[0, 1] >= 2");
    EXPECT_EQ(op::Xor().operatorString(), "^");
    const Node root = Node();
    EXPECT_TRUE(root.evaluate(std::vector<int>{}));
}

// Merging an And flattens its terms into the target's list, and merging the target into itself
// leaves the text unchanged; shifting the target's modes afterwards must leave the earlier copy as
// it was.
TEST(PostSelectTree, MergeAndCopiesAreDeep) {
    Node target = leaf::Equal({0}, 1);
    post_selection::ast::mergeAnd(target, leaf::Equal({1}, 1));
    EXPECT_EQ(target.toString(), "([0] == 1 & [1] == 1)");
    post_selection::ast::mergeAnd(target, rootOf(PostSelect("[1] == 1 & [2] == 1")));
    EXPECT_EQ(target.toString(), "([0] == 1 & [1] == 1 & [2] == 1)");
    const Node copy = target;
    post_selection::ast::mergeAnd(target, target);
    EXPECT_EQ(target.toString(), copy.toString());
    target.shift_modes(1);
    EXPECT_EQ(copy.toString(), "([0] == 1 & [1] == 1 & [2] == 1)");
}

// Four threads each check 20000 count patterns against the same boolean written out by hand; a
// two-mode state is rejected with invalid_argument because the expression reads mode 2.
TEST(PostSelectTree, EvaluatesOnAReusedBufferFromManyThreads) {
    const PostSelect ps("([0,1] == 1 & [2] > 1) | [2] == 0");
    ASSERT_TRUE(ps.hasCondition());
    ASSERT_EQ(ps.root.maxMode(), 2);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> counts(3);
            for (int i = 0; i < 20000; ++i) {
                counts = {i % 2, (i / 2) % 2, (i / 4) % 4};
                const bool expected = (counts[0] + counts[1] == 1 && counts[2] > 1) || counts[2] == 0;
                if (ps.root.evaluate(counts) != expected) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_TRUE(ps(FockState(std::vector<int>{0, 1, 0})));
    EXPECT_THROW(ps(FockState(std::vector<int>{0, 1})), std::invalid_argument);
}

}  // namespace
