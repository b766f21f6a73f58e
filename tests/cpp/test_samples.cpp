// What Python cannot reach of BSSamples and BSCount: their fmt specifications.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "distributions/bs_samples.h"

namespace {

FockState counts(std::vector<int> c) { return FockState(c); }

}  // namespace

TEST(SampleContainers, FormatSpecifications) {
    const BSSamples samples{counts({1, 0}), counts({0, 1})};
    EXPECT_EQ(fmt::format("{}", samples), "[ |1,0>, |0,1> ]");
    EXPECT_EQ(fmt::format("{:3}", samples), "[ |1,0>, |0,1> ]");  // the number does not change the output
    try {
        (void)fmt::format(fmt::runtime("{:1x}"), samples);
        ADD_FAILURE();
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ(e.what(), "invalid format for BSSamples 1x}");
    }
    EXPECT_EQ(fmt::format("{}", BSCount{{counts({2}), 7}}), "{\n  |2>: 7\n}");
}
