/*
 * Checks that SimpleSourceIterator's totals() match what a full walk of the iterator yields. The
 * walk counts arrangements, their groups, and the groups whose last state holds more photons than
 * CodeBuffer::kInlineCapacity, together with the photon sum of those groups. The cases vary source
 * settings, input photon counts per mode and probability threshold, including a single photon and
 * a vacuum input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "source/simple_source_iterator.h"
#include "source/source.h"

// The totals that a caller sizes its storage by are those of a whole pass: arrangements and their groups, and the
// indistinguishable groups (the last of each arrangement) whose code is too long to be inline, at the iterator's
// threshold.
TEST(SimpleSourceIterator, TotalsCountWhatAPassYields) {
    // A source, the photons per mode of the input state, and the threshold passed to
    // set_prob_threshold before the walk.
    struct Case {
        Source source;
        std::vector<int> counts;
        double threshold;
    };
    const std::vector<Case> cases = {
        {Source(0.9, 0.05, 0.8, 0.1, true), {1, 1, 1, 0, 1}, 0.0},
        {Source(0.9, 0.05, 0.8, 0.1, true), {1, 1, 1, 0, 1}, 1e-4},
        {Source(0.9, 0.05, 0.8, 0.1, false), {2, 0, 1, 1}, 0.0},
        {Source(0.8, 0.0, 0.7, 0.2, true), {1, 1, 1, 1, 1, 1}, 1e-3},
        {Source(0.95, 0.1, 1.0, 0.0, true), {1, 1, 1}, 0.0},
        {Source(0.9, 0.0, 1.0, 0.1, true), {1}, 0.0},
        {Source(0.9, 0.0, 1.0, 0.1, true), {0, 0}, 0.0},
        {Source(0.9, 0.05, 0.8, 0.1, false), {2, 2, 1, 1, 1}, 0.0},
        {Source(0.95, 0.1, 0.9, 0.0, true), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1e-5},
    };
    for (const auto& c : cases) {
        SimpleSourceIterator iterator = c.source.create_simple_iterator(FockState(c.counts), 0);
        // The threshold is set before the walk, so the counted pass and totals() see the same
        // thresholded arrangements.
        iterator.set_prob_threshold(c.threshold);
        double arrangements = 0;
        double groups = 0;
        double longGroups = 0;
        double longGroupPhotons = 0;
        for (const auto& [states, probability] : iterator) {
            arrangements += 1;
            groups += static_cast<double>(states.size());
            // The comparison is strict, so a group with exactly kInlineCapacity photons counts as
            // inline.
            if (states.back().n() > static_cast<int>(CodeBuffer::kInlineCapacity)) {
                longGroups += 1;
                longGroupPhotons += states.back().n();
            }
        }
        // Both sides are sums of whole numbers held in doubles, so exact equality is expected.
        const auto totals = iterator.totals();
        EXPECT_EQ(totals.arrangements, arrangements) << c.counts.size() << " modes, threshold " << c.threshold;
        EXPECT_EQ(totals.groups, groups) << c.counts.size() << " modes, threshold " << c.threshold;
        EXPECT_EQ(totals.longGroups, longGroups) << c.counts.size() << " modes, threshold " << c.threshold;
        EXPECT_EQ(totals.longGroupPhotons, longGroupPhotons) << c.counts.size() << " modes, threshold " << c.threshold;
    }
}
