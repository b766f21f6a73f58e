// StrongSimulator: the output distributions of the groups of indistinguishable photons, computed once per distinct
// group on the back-end, and their recombination into the output distribution of the whole input.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distributions/fs_distribution.h"
#include "runtime/memory.h"
#include "simulators/strong_simulator.h"
#include "source/simple_source_iterator.h"
#include "source/source.h"

namespace {

struct FockStateHash {
    std::size_t operator()(const FockState& s) const noexcept { return s.hash(); }
};

using GroupKey = std::pair<int, FockState>;  // (mask photon count L, group state g), ordered by L then g

// Group probabilities by L, then by group state.
using ProbabilityStore = std::map<int, std::unordered_map<FockState, std::vector<double>, FockStateHash>>;

// The probabilities stored for key (L, g), or null when none are.
const std::vector<double>* storedProbabilities(const ProbabilityStore& store, int L, const FockState& g) {
    const auto byL = store.find(L);
    if (byL == store.end()) return nullptr;
    const auto entry = byL->second.find(g);
    if (entry == byL->second.end() || entry->second.empty()) return nullptr;
    return &entry->second;
}

// Group probabilities kept only where they can matter for some input, at positions shared by every group of the
// same (L, n).
class IndexedGroupStore {
public:
    explicit IndexedGroupStore(double threshold) : threshold_(threshold) {}

    void store(int L, const FockState& g, double pmax, Backend::IProbBackend& backend,
               const std::vector<double>& probabilities) {
        const int n = g.n();
        if (current_states_.empty() || current_key_ != std::pair{L, n}) {
            current_states_ = backend.get_states();
            current_key_ = {L, n};
        }
        auto& index = index_[L][n];
        std::vector<double> kept(index.size(), 0.0);
        index.reserve(current_states_.size());
        if (pmax == 0.0) return;
        const double t = threshold_ / pmax;
        // A callback may have changed the back-end's mask meanwhile: only positions present in both are read.
        const std::size_t count = std::min(current_states_.size(), probabilities.size());
        for (std::size_t i = 0; i < count; ++i) {
            if (!(probabilities[i] >= t)) continue;
            const auto [position, inserted] = index.try_emplace(current_states_[i], kept.size());
            if (inserted) kept.push_back(probabilities[i]);
            else kept[position->second] = probabilities[i];
        }
        probabilities_[L][g] = std::move(kept);
    }

    void endStoring() { current_states_.clear(); }

    // Calls visit(state, probability) for the outputs of key (L, g); false when the key holds none.
    template <class Visit>
    bool forEachOutput(int L, const FockState& g, Visit&& visit) const {
        const auto* probabilities = find(L, g);
        if (!probabilities) return false;
        const auto& index = index_.at(L).at(g.n());
        for (const auto& [state, position] : index)
            if (position < probabilities->size()) visit(state, (*probabilities)[position]);
        return true;
    }

    bool hasOutputs(int L, const FockState& g) const { return find(L, g) != nullptr; }

private:
    const std::vector<double>* find(int L, const FockState& g) const {
        return storedProbabilities(probabilities_, L, g);
    }

    std::map<int, std::map<int, std::unordered_map<FockState, std::size_t, FockStateHash>>> index_;
    ProbabilityStore probabilities_;
    double threshold_;
    std::vector<FockState> current_states_;
    std::pair<int, int> current_key_{0, 0};
};

// Every group's full probability vector, aligned with the back-end's output list of its (L, n).
class VectorGroupStore {
public:
    // Keeps everything: the threshold acts only in the pruned products.
    explicit VectorGroupStore(double /*threshold*/) {}

    void store(int L, const FockState& g, double /*pmax*/, Backend::IProbBackend& backend,
               std::vector<double>&& probabilities) {
        auto& states = states_[L][g.n()];
        if (states.empty()) states = backend.get_states();
        probabilities_[L][g] = std::move(probabilities);
    }

    void endStoring() {}

    template <class Visit>
    bool forEachOutput(int L, const FockState& g, Visit&& visit) const {
        const auto* probabilities = find(L, g);
        if (!probabilities) return false;
        const auto& states = states_.at(L).at(g.n());
        const std::size_t count = std::min(states.size(), probabilities->size());
        for (std::size_t i = 0; i < count; ++i) visit(states[i], (*probabilities)[i]);
        return true;
    }

    bool hasOutputs(int L, const FockState& g) const { return find(L, g) != nullptr; }

private:
    const std::vector<double>* find(int L, const FockState& g) const {
        return storedProbabilities(probabilities_, L, g);
    }

    std::map<int, std::map<int, std::vector<FockState>>> states_;
    ProbabilityStore probabilities_;
};

// The depth-first pruned product of the groups' outputs: every combination whose running product stays at or
// above t, merged photon-wise, added into `out`.
template <class Store>
class PrunedProduct {
public:
    PrunedProduct(const Store& store, const std::vector<std::pair<int, const FockState*>>& groups, double t,
                  FockSpaceFunction& out)
        : store_(store), groups_(groups), t_(t), out_(out) {}

    void run() {
        for (const auto& [L, g] : groups_)
            if (!store_.hasOutputs(L, *g)) return;
        descend(0, nullptr, 1.0);
    }

private:
    void descend(std::size_t j, const FockState* partial, double a) {
        const auto& [L, g] = groups_[j];
        store_.forEachOutput(L, *g, [&](const FockState& o, double q) {
            const double b = j == 0 ? q : a * q;
            if (!(b >= t_)) return;
            const FockState merged = partial ? partial->merge(o) : o;
            if (j + 1 == groups_.size()) out_[merged] += b;
            else descend(j + 1, &merged, b);
        });
    }

    const Store& store_;
    const std::vector<std::pair<int, const FockState*>>& groups_;
    double t_;
    FockSpaceFunction& out_;
};

}  // namespace

FockSpaceFunction StrongSimulator::computeFromSource(const Source& source, const FockState& expected_input) {
    auto iterator = source.create_simple_iterator(expected_input, min_photons_filter + herald_photons_);
    probability_threshold_ = std::max(iterator.max_p() * rel_precision, 1e-16);
    iterator.set_prob_threshold(probability_threshold_);
    physical_perf_ = iterator.physical_perf();
    // Every arrangement is held at once: refuse what memory cannot hold before collecting them.
    const auto totals = iterator.totals();
    const double bytes = totals.arrangements * sizeof(GroupedInput) + totals.groups * sizeof(FockState);
    if (bytes > static_cast<double>(memoryBudget()))
        throw ResultTooLarge(fmt::format("probs_svd: the {:.0f} inputs of the source need {:.0f} bytes, which memory "
                                         "cannot hold", totals.arrangements, bytes));
    std::vector<GroupedInput> inputs;
    inputs.reserve(static_cast<std::size_t>(totals.arrangements));
    for (const auto& [groups, probability] : iterator) {
        int32_t photons = 0;
        for (const auto& g : groups) photons += g.n();
        inputs.push_back({probability, std::vector<FockState>(groups.begin(), groups.end()), photons});
    }
    return computeGroups(inputs);
}

FockSpaceFunction StrongSimulator::computeGroups(const std::vector<GroupedInput>& inputs) {
    logical_perf_ = 0.0;
    if (inputs.size() == 1 && inputs[0].groups.size() == 1)
        return computeSingle(inputs[0].groups[0], inputs[0].photons, inputs[0].probability);
    return use_vector_cache ? computeGroupsWith<VectorGroupStore>(inputs)
                            : computeGroupsWith<IndexedGroupStore>(inputs);
}

template <class Store>
FockSpaceFunction StrongSimulator::computeGroupsWith(const std::vector<GroupedInput>& inputs) {
    std::map<GroupKey, double> keys;
    for (const auto& input : inputs)
        for (const auto& g : input.groups) {
            double& pmax = keys[GroupKey{maskPhotonCount(input.photons, g.n()), g}];
            pmax = std::max(pmax, input.probability);
        }

    Store store(0.1 * probability_threshold_);
    {
        const auto range = progress.pushRange(0, 0.5);
        const auto K = static_cast<double>(keys.size());
        std::size_t k = 0;
        int previousL = 0;
        for (const auto& [key, pmax] : keys) {
            progress.report(static_cast<double>(k) / K, "Computing probability distributions...");
            const auto& [L, g] = key;
            if (k == 0 || L != previousL) backend_->set_mask(makeMask(L, g));
            previousL = L;
            backend_->set_input_state(g);
            store.store(L, g, pmax, *backend_, backend_->all_probabilities());
            ++k;
        }
        store.endStoring();
    }

    FockSpaceFunction result;
    const auto range = progress.pushRange(0.5, 1);
    const auto E = static_cast<double>(inputs.size());
    std::size_t c = 0;
    std::vector<std::pair<int, const FockState*>> groups;
    for (const auto& input : inputs) {
        ++c;
        const double p = input.probability;
        if (p != 0.0 && !input.groups.empty()) {
            groups.clear();
            for (const auto& g : input.groups) groups.emplace_back(maskPhotonCount(input.photons, g.n()), &g);
            FockSpaceFunction product;
            PrunedProduct<Store>(store, groups, 0.1 * probability_threshold_ / p, product).run();
            for (const auto& e : product) {
                const double w = e.value() * p;
                logical_perf_ += w;
                result[e.key()] += w;
            }
        }
        progress.report(static_cast<double>(c) / E, "Recombining distributions...");
    }
    result.normalize();
    return result;
}

FockSpaceFunction StrongSimulator::computeSingle(const FockState& group, int photons, double probability) {
    backend_->set_mask(makeMask(maskPhotonCount(photons, photons), group));
    backend_->set_input_state(group);
    FockSpaceFunction distribution = backend_->distribution();
    const double x = distribution.sum();
    logical_perf_ += x * probability;
    if (x > 1e-16) distribution /= x;
    return distribution;
}
