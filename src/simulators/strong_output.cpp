// StrongSimulator: detector models, heralds and post-selection applied to the output distribution.
#include <cstdint>
#include <utility>
#include <vector>

#include "distributions/fs_distribution.h"
#include "simulators/selection.h"
#include "simulators/strong_simulator.h"

namespace {

// The state holding counts[i] photons in mode i (any total up to the code limit).
FockState stateOfCounts(const std::vector<int>& counts) {
    // Each photon's mode index is written once, with modes in ascending order. Example: counts {2,
    // 0, 1} give code bytes 0, 0, 2 and a total of 3.
    int total = 0;
    for (int c : counts) total += c;
    CodeBuffer code(static_cast<uint32_t>(total), 0);
    uint8_t* bytes = code.data();
    for (std::size_t mode = 0; mode < counts.size(); ++mode)
        for (int c = 0; c < counts[mode]; ++c) *bytes++ = static_cast<uint8_t>(mode);
    return FockState(static_cast<int>(counts.size()), std::move(code));
}

// One detection outcome of one mode: the detected count and its probability.
using Outcome = std::pair<int, double>;

// Per mode, the detection outcomes of output state s; empty when s cannot meet the heralds to test.
std::vector<std::vector<Outcome>> detectionOutcomes(const std::vector<int>& counts,
                                                    const Detector::DetectorList& detectors,
                                                    const simulators::Heralds& heralds) {
    std::vector<std::vector<Outcome>> outcomes(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const int k = counts[i];
        // A mode without a detector detects exactly its count, with probability 1.
        if (i >= detectors.size()) {  // the run checked the detector count against the input's modes
            outcomes[i].emplace_back(k, 1.0);
            continue;
        }
        auto& detector = *detectors[i];
        // Herald modes are uint8_t keys, so a mode from 256 up can never be heralded.
        const auto herald = i < 256 ? heralds.find(static_cast<uint8_t>(i)) : heralds.end();
        if (detector.isDeterministic(k)) {
            const int h = detector.detect(k);
            // A deterministic result that contradicts the herald rules out the whole state, and
            // the empty result tells the caller to skip it.
            if (herald != heralds.end() && herald->second != h) return {};
            outcomes[i].emplace_back(h, 1.0);
            continue;
        }
        const auto& distribution = detector.distribution(k);
        if (herald != heralds.end()) {
            const std::size_t l = herald->second;
            // A herald count outside the detector's distribution, or of zero probability, rules
            // out the state.
            if (l >= distribution.size() || distribution[l] == 0.0) return {};
            outcomes[i].emplace_back(static_cast<int>(l), distribution[l]);
            continue;
        }
        for (std::size_t j = 0; j < distribution.size(); ++j)
            if (distribution[j] > 0.0) outcomes[i].emplace_back(static_cast<int>(j), distribution[j]);
    }
    return outcomes;
}

// Depth-first over the modes' outcomes, keeping running products at or above u; calls leaf(counts, product).
template <class Leaf>
void prunedOutcomes(const std::vector<std::vector<Outcome>>& outcomes, double u, std::vector<int>& counts,
                    std::size_t mode, double a, Leaf&& leaf) {
    if (mode == outcomes.size()) {
        leaf(counts, a);
        return;
    }
    for (const auto& [detected, q] : outcomes[mode]) {
        // a starts at 1.0, so the first mode's product is simply its outcome probability.
        const double b = mode == 0 ? q : a * q;
        // A branch whose running product is below u, or NaN, is not explored further.
        if (!(b >= u)) continue;
        counts[mode] = detected;
        prunedOutcomes(outcomes, u, counts, mode + 1, b, leaf);
    }
}

}  // namespace

// Surviving mass is summed into `sum` before normalising, and physical_perf is multiplied by it.
FockSpaceFunction StrongSimulator::simulateDetectors(const FockSpaceFunction& f) {
    if (f.empty()) return f;
    const int floor = simulators::photonFloor(min_photons_filter, herald_photons_);
    double sum = 0.0;
    FockSpaceFunction out;
    const auto N = static_cast<double>(f.size());
    std::size_t c = 0;
    if (detector_kind_ == Detector::kThreshold) {
        for (const auto& e : f) {
            const FockState& s = e.key();
            const double p = e.value();
            // Without differentiate_perf, states failing the threshold heralds are dropped here.
            // Their probability then lowers physical_perf rather than logical_perf.
            if (!differentiate_perf && !simulators::thresholdHeraldsMet(heralds_, [&s](int mode) { return s[mode]; }))
                continue;
            FockState d = s.threshold_detection();
            // Detected states below the photon floor are dropped and not counted in sum.
            if (d.n() >= floor) {
                out[d] += p;
                sum += p;
            }
            ++c;
            progress.report(static_cast<double>(c) / N, "Simulating detectors...");
        }
    } else {
        const simulators::Heralds none;
        // With differentiate_perf, heralds are not tested here. They are left to
        // applyHeraldsAndPostSelect, whose losses go to logical_perf.
        const simulators::Heralds& heraldsToTest = differentiate_perf ? none : heralds_;
        std::vector<int> counts;
        std::vector<int> detected;
        for (const auto& e : f) {
            const FockState& s = e.key();
            const double p = e.value();
            progress.report(static_cast<double>(c) / N, "Simulating detectors...");
            ++c;
            s.fillModeCounts(counts);
            const auto outcomes = detectionOutcomes(counts, detectors_, heraldsToTest);
            if (outcomes.empty()) continue;
            // This u keeps leaves with v * p of at least a tenth of the threshold. Example:
            // threshold 1e-7 and p 0.01 give u = 1e-6.
            const double u = p > 0 ? 0.1 * probability_threshold_ / p : probability_threshold_;
            detected.assign(counts.size(), 0);
            prunedOutcomes(outcomes, u, detected, 0, 1.0, [&](const std::vector<int>& d, double v) {
                int photons = 0;
                for (int x : d) photons += x;
                if (photons < floor) return;
                const double B = v * p;
                // Mass at or below 1e-16 still counts in sum, though it is not stored.
                sum += B;
                if (B > 1e-16) out[stateOfCounts(d)] += B;
            });
        }
    }
    out.normalize();
    physical_perf_ *= sum;
    return out;
}

// `a` starts at 1 and loses each rejected state's probability, and logical_perf is multiplied by
// what remains.
FockSpaceFunction StrongSimulator::applyHeraldsAndPostSelect(const FockSpaceFunction& f) {
    if (f.empty()) return f;
    const bool removeHeralds = !keep_heralds && !heralds_.empty();
    double a = 1.0;
    FockSpaceFunction out;
    std::vector<int> counts;
    std::vector<int> reduced;
    for (const auto& e : f) {
        const FockState& s = e.key();
        const double v = e.value();
        s.fillModeCounts(counts);
        bool pass = true;
        // A herald on a mode beyond the state's modes fails the check.
        for (const auto& [mode, count] : heralds_) pass = pass && mode < counts.size() && counts[mode] == count;
        if (pass && postselect.hasCondition()) pass = postselect(s);
        if (!pass) {
            a -= v;
            continue;
        }
        if (!removeHeralds) {
            out[s] = v;
            continue;
        }
        reduced.clear();
        for (std::size_t mode = 0; mode < counts.size(); ++mode)
            if (mode >= 256 || !heralds_.contains(static_cast<uint8_t>(mode))) reduced.push_back(counts[mode]);
        out[stateOfCounts(reduced)] = v;
    }
    out.normalize();
    logical_perf_ *= a;
    return out;
}
