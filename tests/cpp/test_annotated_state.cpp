// What Python cannot reach of the noisy and annotated states: set_mode_annotations on a state that survives its
// failure (Python reaches it only through constructors), moved-from states, and the fmt specifications.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>

#include "states/annotated_fock_state.h"
#include "states/basic_state.h"
#include "states/noisy_fock_state.h"

namespace {

// Builds the annotation list one text at a time, in the order given, for set_mode_annotations.
std::list<Annotation> annotations(std::initializer_list<const char*> texts) {
    std::list<Annotation> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

TEST(AnnotatedFockState, RefusedAnnotationsLeaveTheOldGroups) {
    AnnotatedFockState s(std::vector<int>{2, 0});
    s.set_mode_annotations(0, annotations({"a:1"}));
    const AnnotatedFockState before = s;
    // Mode 0 holds two photons, so three annotations are refused, and the comparison with the copy
    // checks that the old groups were kept.
    EXPECT_THROW(s.set_mode_annotations(0, annotations({"a:1", "b:1", "c:1"})), std::invalid_argument);
    EXPECT_EQ(s, before);
    EXPECT_EQ(s.str(), "|{a:1}1,0>");
    // Mode 2 is past the last of the two modes, and mode 1 holds no photon, so both calls throw
    // and the text is unchanged.
    EXPECT_THROW(s.set_mode_annotations(2, annotations({"a:1"})), std::invalid_argument);
    EXPECT_THROW(s.set_mode_annotations(1, annotations({"a:1"})), std::invalid_argument);
    EXPECT_EQ(s.str(), "|{a:1}1,0>");
    // An empty list removes the annotations of the mode, leaving none in the state.
    s.set_mode_annotations(0, {});
    EXPECT_FALSE(s.has_annotations());
}

TEST(AnnotatedFockState, MovedFromStateIsUnannotatedAndReusable) {
    AnnotatedFockState s(std::vector<int>{1}, {{0, {"a:1"}}});
    AnnotatedFockState t = std::move(s);
    EXPECT_EQ(t.str(), "|{a:1}>");
    // Assigning to the moved-from state makes it usable again and equal to its source.
    s = t;
    EXPECT_EQ(s, t);
    s = s;  // self-assignment keeps the value
    EXPECT_EQ(s, t);
}

}  // namespace

TEST(StatePrinters, SpecificationsOfTheNoisyAndAnnotatedKets) {
    const NoisyFockState noisy(FockState(std::vector<int>{3, 0}), {1, 0, 0}, false);
    // Noise labels are grouped per mode with their counts: the labels 1, 0, 0 of three photons
    // print as 2{0}{1}, while any number of h specs drops them and prints the plain count.
    EXPECT_EQ(fmt::format("{}", noisy), "|2{0}{1},0>");
    EXPECT_EQ(fmt::format("{:h}", noisy), "|3,0>");
    EXPECT_EQ(fmt::format("{:hhh}", noisy), "|3,0>");
    const AnnotatedFockState annotated(std::vector<int>{3, 0}, {{0, {"a:1", "a:1"}}});
    // Of three photons, two carry the same annotation and print as 2{a:1}; the one left
    // unannotated prints as 1.
    EXPECT_EQ(fmt::format("{}", annotated), "|2{a:1}1,0>");
    EXPECT_EQ(fmt::format("{:h}", annotated), "|3,0>");
    try {
        (void)fmt::format(fmt::runtime("{:hh}"), annotated);
        FAIL() << "{:hh} accepted";
    } catch (const fmt::format_error& e) {
        // The message ends with the rest of the specification, closing brace included.
        EXPECT_STREQ(e.what(), "invalid format for FockState hh}");
    }
    try {
        (void)fmt::format(fmt::runtime("{:x}"), noisy);
        FAIL() << "{:x} accepted";
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ(e.what(), "invalid format for FockState x}");
    }
}

TEST(StatePrinters, BasicStatePrintsItsKindWithTheSameSpecification) {
    // Labels 3 and 0 on mode 0 print in ascending order as {0}{3}, and label 1 on mode 1 as {1}.
    const BasicState noisy = NoisyFockState(FockState(std::vector<int>{2, 1}), {3, 0, 1}, false);
    const BasicState annotated = AnnotatedFockState(std::vector<int>{2}, {{0, {"a:1"}}});
    EXPECT_EQ(fmt::format("{}", noisy), "|{0}{3},{1}>");
    EXPECT_EQ(fmt::format("{:h}", noisy), "|2,1>");
    EXPECT_EQ(fmt::format("{:h}", annotated), "|2>");
    EXPECT_EQ(fmt::format("{:h}", BasicState(FockState(std::vector<int>{1, 0}))), "|1,0>");
    // A BasicState holding an annotated ket refuses the same specifications, with the same
    // messages as the annotated state itself.
    for (const auto& [spec, message] : {std::pair{"{:hh}", "invalid format for FockState hh}"},
                                        std::pair{"{:x}", "invalid format for FockState x}"}}) {
        try {
            (void)fmt::format(fmt::runtime(spec), annotated);
            ADD_FAILURE() << spec << " accepted";
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}
