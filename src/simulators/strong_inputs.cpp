// StrongSimulator: inputs given as distributions of state vectors, reduced to the entries worth simulating and
// cut into groups, mixed or superposed.
#include <algorithm>
#include <complex>
#include <iterator>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "distributions/fs_distribution.h"
#include "distributions/sv_distribution.h"
#include "simulators/photon_groups.h"
#include "simulators/selection.h"
#include "simulators/strong_simulator.h"

namespace {

// The state vector and the probability of one part of a split vector.
template <class Entry>
const StateVector& partOf(const Entry& e) {
    // The member is picked at compile time: an entry with a `first` member, as a std::pair has,
    // gives that, and any other entry gives key(). weightOf below does the same with `second` and
    // value(), so the loop over separateByNoise() works with either entry shape.
    if constexpr (requires { e.first; }) return e.first;
    else return e.key();
}
template <class Entry>
double weightOf(const Entry& e) {
    if constexpr (requires { e.second; }) return e.second;
    else return e.value();
}

using GroupKey = std::pair<int, FockState>;  // (mask photon count L, group state g)

}  // namespace

// Two probability thresholds are set in turn. The first comes from the largest entry that reaches
// the floor and drops whole vectors before they are split. The second comes from the largest
// weight after splitting and prunes the result. Example: with rel_precision 1e-6 and kept entries
// 0.9 and 1e-7, the first threshold is 9e-7 and the 1e-7 entry goes. The 1e-16 bound keeps the
// threshold positive even when nothing is kept.
StateVectorDistribution StrongSimulator::prepareInput(const StateVectorDistribution& input) {
    // Reset because each entry or part below the floor subtracts its probability from 1, so the
    // figure ends as the share of input that reached the floor.
    physical_perf_ = 1.0;
    const int floor = simulators::photonFloor(min_photons_filter, herald_photons_);

    std::vector<std::pair<const StateVector*, double>> kept;
    double largestKept = 0.0;
    for (const auto& entry : input) {
        const auto& sv = entry.key();
        const double p = entry.value();
        // A vector without components counts as reaching the floor: it fails below unless the threshold drops it.
        int photons = sv.empty() ? floor : 0;
        // The vector's count is the largest over its components, so one component reaching the
        // floor keeps the whole vector.
        for (const auto& component : sv) photons = std::max(photons, photonCountOf(component.state));
        if (photons < floor) {
            physical_perf_ -= p;
            continue;
        }
        kept.emplace_back(&sv, p);
        largestKept = std::max(largestKept, p);
    }
    probability_threshold_ = std::max(largestKept * rel_precision, 1e-16);
    // The comparison is <=, so an entry exactly at the threshold is dropped as well.
    std::erase_if(kept, [this](const auto& entry) { return entry.second <= probability_threshold_; });

    StateVectorDistribution result;
    double largestWeight = 0.0;
    for (const auto& [sv, p] : kept) {
        if (sv->empty()) throw std::invalid_argument("Received empty state vector");
        if (sv->size() == 1) {
            // A distribution of vectors holds states: a lone component stands for its state whatever its amplitude
            // (a global factor is no probability), as the parts of a vector of several components are normalised.
            // Both the mixed and the superposed computation then weigh the entry by its probability alone.
            result[StateVector(sv->begin()->state)] += p;
            largestWeight = std::max(largestWeight, p);
            continue;
        }
        StateVector normalised = *sv;
        // Only a copy is normalised, so the caller's distribution stays as given.
        normalised.normalize();
        for (const auto& component : normalised) simulators::refuseAnnotated(component.state);
        for (const auto& split : normalised.separateByNoise()) {
            const auto& part = partOf(split);
            // Each part's share is scaled by its entry's probability. Example: parts of 0.75 and
            // 0.25 in an entry of 0.4 weigh 0.3 and 0.1.
            const double weight = weightOf(split) * p;
            if (part.empty()) continue;  // a vector of zero amplitudes only splits into nothing to simulate
            // Only the part's first component is tested against the floor.
            if (photonCountOf(part.begin()->state) < floor) {
                physical_perf_ -= weight;
                continue;
            }
            // The += merges equal parts coming from different entries into one key.
            result[part] += weight;
            largestWeight = std::max(largestWeight, weight);
        }
    }
    probability_threshold_ = std::max(largestWeight * rel_precision, 1e-16);
    for (auto it = result.begin(); it != result.end();)
        it = it->value() <= probability_threshold_ ? result.erase(it) : std::next(it);
    return result;
}

// prepareInput runs on the work copy before the checks, so the run's physical_perf and threshold
// come from it. The superposed path is chosen when any reduced entry keeps more than one
// component.
FockSpaceDistribution StrongSimulator::probs_svd(const StateVectorDistribution& input) {
    return run([&input](StrongSimulator& work) {
        const int modes = input.m();
        simulators::refuseAnnotated(input);
        auto reduced = work.prepareInput(input);
        work.checkDetectorCount(modes);
        simulators::checkSelectionModes(work.heralds_, work.postselect, modes);
        work.startGroups(modes);
        // The range spans the whole computation. It ends at 0.9 when detectors are modelled, which
        // leaves the last tenth to simulateDetectors in finish.
        const auto range = work.progress.pushRange(0, work.detector_kind_ == Detector::kPerfect ? 1.0 : 0.9);
        bool superposed = false;
        for (const auto& entry : reduced) superposed = superposed || entry.key().size() > 1;
        return superposed ? work.computeSuperposed(reduced) : work.computeMixed(reduced);
    });
}

FockSpaceFunction StrongSimulator::computeMixed(const StateVectorDistribution& reduced) {
    std::vector<GroupedInput> inputs;
    inputs.reserve(reduced.size());
    for (const auto& entry : reduced) {
        const auto& sv = entry.key();
        const double p = entry.value();
        // This path runs only when every reduced entry holds a single component, so begin() is
        // that entry's only state.
        const BasicState& state = sv.begin()->state;
        inputs.push_back({p, indistinguishableGroups(state), photonCountOf(state)});
    }
    return computeGroups(inputs);
}

// There are two phases. The first collects every distinct (mask photon count, group) pair over all
// components and asks the back-end once per pair for all amplitudes. The second, per input,
// combines each component's groups with mergeWithThreshold, adds the components' amplitudes
// coherently, and turns the summed amplitudes into probabilities.
FockSpaceFunction StrongSimulator::computeSuperposed(const StateVectorDistribution& reduced) {
    logical_perf_ = 0.0;
    struct Component {
        std::complex<double> amplitude;
        std::map<uint8_t, FockState> groups;
    };
    struct Input {
        double probability;
        int photons;
        std::vector<Component> components;
    };
    std::vector<Input> inputs;
    std::set<GroupKey> keys;
    for (const auto& entry : reduced) {
        const auto& sv = entry.key();
        const double p = entry.value();
        Input input{p, photonCountOf(sv.begin()->state), {}};
        for (const auto& component : sv) {
            Component c{component.amplitude, {}};
            if (const auto* plain = std::get_if<FockState>(&component.state)) {
                c.groups.emplace(0, *plain);
            } else if (const auto* noisy = std::get_if<NoisyFockState>(&component.state)) {
                c.groups = noisy->split_state();
                // A photonless noisy component is one vacuum group, tag 0, so that its amplitude still counts.
                if (c.groups.empty()) c.groups.emplace(0, noisy->fockState());
            } else {
                // An annotated state alone in its vector passes prepareInput, which splits only superpositions.
                simulators::refuseAnnotated(component.state);
            }
            // The set removes duplicates, so a group shared by several components or inputs is
            // computed only once.
            for (const auto& [tag, g] : c.groups) keys.emplace(maskPhotonCount(input.photons, g.n()), g);
            input.components.push_back(std::move(c));
        }
        inputs.push_back(std::move(input));
    }

    std::map<GroupKey, std::vector<std::complex<double>>> amplitudes;
    // Output state lists are keyed by (L, photon count) and fetched once per pair. Every group
    // with that pair reuses the list.
    std::map<std::pair<int, int>, std::vector<FockState>> states;
    {
        const auto range = progress.pushRange(0, 0.5);
        const auto K = static_cast<double>(keys.size());
        std::size_t k = 0;
        int previousL = 0;
        for (const auto& key : keys) {
            const auto& [L, g] = key;
            {
                // Holds the back-end's busy flag for these calls; run claimed the back-end for
                // this simulator.
                const BusyFlag::Acting acting(backend_->computing());
                // Keys are ordered by L first, so all keys of one L are adjacent and the mask is
                // set once for each L.
                if (k == 0 || L != previousL) backend_->set_mask(makeMask(L, g));
                previousL = L;
                backend_->set_input_state(g);
                amplitudes[key] = backend_->all_amplitudes();
                auto& outputs = states[{L, g.n()}];
                if (outputs.empty()) outputs = backend_->get_states();
            }
            ++k;
            progress.report(static_cast<double>(k) / K, "Computing probs...");
        }
    }

    FockSpaceFunction result;
    const auto range = progress.pushRange(0.5, 1);
    const auto E = static_cast<double>(inputs.size());
    std::size_t c = 0;
    for (const auto& input : inputs) {
        ++c;
        const double p = input.probability;
        StateVector acc;
        for (const auto& component : input.components) {
            const double weight = std::norm(component.amplitude);
            // R scales the pruning so merged terms are judged by their final weight. Example:
            // threshold 1e-7, component weight 0.5 and p 0.2 give R = 1e-8 / 0.1 = 1e-7.
            const double R = weight > 0 && p > 0 ? 0.1 * probability_threshold_ / (weight * p) : 0.0;
            StateVector a;
            bool first = true;
            for (const auto& [tag, g] : component.groups) {
                const int L = maskPhotonCount(input.photons, g.n());
                const auto& amps = amplitudes.at({L, g});
                const auto& outs = states.at({L, g.n()});
                StateVector outputs;
                // Only indices present in both the amplitudes and the state list are used.
                const std::size_t count = std::min(amps.size(), outs.size());
                for (std::size_t i = 0; i < count; ++i) {
                    // The negated form also skips a NaN amplitude.
                    if (!(std::norm(amps[i]) > outputs.threshold())) continue;
                    // Every photon of the group's outputs carries the group's tag, so photons from
                    // different groups stay distinguishable when merged.
                    outputs[BasicState(NoisyFockState(outs[i], std::vector<uint8_t>(outs[i].n(), tag), true))] +=
                        amps[i];
                }
                // The first group is taken as it is, and each later one is merged into the running
                // product.
                a = first ? std::move(outputs) : mergeWithThreshold(a, outputs, R);
                first = false;
                // Once the product is empty, merging more groups cannot refill it.
                if (a.empty()) break;
            }
            // Components add as amplitudes, so they interfere before any squaring.
            if (!a.empty()) acc += component.amplitude * a;
        }
        for (const auto& term : acc) {
            const double w = std::norm(term.amplitude) * p;
            // Terms below the threshold count neither in the result nor in logical_perf.
            if (w < probability_threshold_) continue;
            // Terms that map to the same key under photonsOf add their probabilities.
            result[photonsOf(term.state)] += w;
            logical_perf_ += w;
        }
        progress.report(static_cast<double>(c) / E, "Recombining distributions...");
    }
    result.normalize();
    return result;
}
