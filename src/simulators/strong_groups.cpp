// StrongSimulator: the output distributions of the groups of indistinguishable photons, computed once per distinct
// group on the back-end, and their recombination into the output distribution of the whole input.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distributions/fs_distribution.h"
#include "runtime/memory.h"
#include "simulators/packed_states.h"
#include "simulators/selection.h"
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
        // Both lists come from one mask and photon count; the walk stops at the shorter one all the same.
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

    // Calls visit(state, position) for the outputs of (L, n) in the order the products walk them, position
    // being the state's place in the probability vectors of that (L, n).
    template <class Visit>
    void forEachOutput(int L, int n, Visit&& visit) const {
        for (const auto& [state, position] : index_.at(L).at(n)) visit(state, position);
    }

    // The probabilities stored for key (L, g), or null when none are.
    const std::vector<double>* probabilities(int L, const FockState& g) const {
        return storedProbabilities(probabilities_, L, g);
    }

private:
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
    void forEachOutput(int L, int n, Visit&& visit) const {
        const auto& states = states_.at(L).at(n);
        for (std::size_t i = 0; i < states.size(); ++i) visit(states[i], i);
    }

    const std::vector<double>* probabilities(int L, const FockState& g) const {
        return storedProbabilities(probabilities_, L, g);
    }

private:
    std::map<int, std::map<int, std::vector<FockState>>> states_;
    ProbabilityStore probabilities_;
};

// The outputs of one (L, n) as the products walk them: the code of each output state and its position in the
// probability vectors of the groups of that (L, n).
template <class Code>
struct OutputList {
    std::vector<Code> codes;
    std::vector<std::uint32_t> positions;
};

// The outputs of one computed group: its list and its probabilities (an output whose position lies beyond them
// is not one of the group's), and the outputs that can pass some product again by decreasing probability (ties
// in walk order), so that those a running product still passes are found without looking at the others.
template <class Code>
struct GroupOutputs {
    const OutputList<Code>* list = nullptr;  // null when the group stored nothing
    const double* probabilities = nullptr;
    std::size_t probabilityCount = 0;
    std::vector<double> sortedProbabilities;
    std::vector<std::uint32_t> sortedOutputs;  // places in the list

    bool holds(std::size_t i) const noexcept { return list->positions[i] < probabilityCount; }
    double probability(std::size_t i) const noexcept { return probabilities[list->positions[i]]; }

    // Sorts the outputs of probability `floor` or more (NaN never passes a test and is left out too).
    void sortFrom(double floor) {
        std::vector<std::pair<double, std::uint32_t>> sorted;
        for (std::uint32_t i = 0; i < list->positions.size(); ++i) {
            if (!holds(i)) continue;
            const double q = probability(i);
            if (q >= floor) sorted.emplace_back(q, i);
        }
        std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
            return x.first > y.first || (x.first == y.first && x.second < y.second);
        });
        sortedProbabilities.resize(sorted.size());
        sortedOutputs.resize(sorted.size());
        for (std::size_t k = 0; k < sorted.size(); ++k) {
            sortedProbabilities[k] = sorted[k].first;
            sortedOutputs[k] = sorted[k].second;
        }
    }
};

inline std::uint64_t mergeCodes(std::uint64_t a, std::uint64_t b) { return a + b; }
inline unsigned __int128 mergeCodes(unsigned __int128 a, unsigned __int128 b) { return a + b; }
inline FockState mergeCodes(const FockState& a, const FockState& b) { return a.merge(b); }

// How many additions ahead the walks start loading the place of a sum.
constexpr std::size_t kPrefetchDistance = 8;

// The depth-first pruned product of the groups' outputs: every combination whose running product stays at or
// above t, merged photon-wise, added into `out` in the order of a walk over each group's outputs in list order.
template <class Code>
class PrunedProduct {
public:
    // Room for inputs of up to `depth` groups of up to `width` outputs, so that run() does not allocate.
    PrunedProduct(std::size_t depth, std::size_t width)
        : passing_(depth, std::vector<std::uint64_t>(width / 64 + 1)), leafCodes_(width), leafWeights_(width) {}

    void run(const std::vector<const GroupOutputs<Code>*>& groups, double t, OrderedSums<Code>& out) {
        groups_ = &groups;
        t_ = t;
        out_ = &out;
        descend(0, Code{}, 1.0);
    }

private:
    // Starts on a cache line, so that the placement of its loops, and their speed, does not depend on how much code
    // the linker puts before it.
    [[gnu::aligned(64)]] void descend(std::size_t j, const Code& partial, double a) {
        const GroupOutputs<Code>& g = *(*groups_)[j];
        const Code* codes = g.list->codes.data();
        const std::size_t n = g.list->codes.size();
        const bool last = j + 1 == groups_->size();
        std::size_t leaves = 0;
        const auto visit = [&](std::size_t i, double b) {
            Code merged = j == 0 ? codes[i] : mergeCodes(partial, codes[i]);
            if (last) {
                leafCodes_[leaves] = std::move(merged);
                leafWeights_[leaves++] = b;
            } else {
                descend(j + 1, merged, b);
            }
        };
        if (!(a > 0.0)) {
            // a = 0 only when t = 0, where 0 * q passes for every finite q: no order to exploit.
            for (std::size_t i = 0; i < n; ++i) {
                if (!g.holds(i)) continue;
                const double b = a * g.probability(i);
                if (b >= t_) visit(i, b);
            }
        } else {
            // a * q falls with q, so the outputs that pass lead the probability order; they are marked, then
            // walked in list order.
            std::uint64_t* marks = passing_[j].data();
            std::size_t count = 0;
            const std::size_t sorted = g.sortedOutputs.size();
            while (count < sorted && a * g.sortedProbabilities[count] >= t_) {
                const std::uint32_t i = g.sortedOutputs[count++];
                marks[i / 64] |= std::uint64_t{1} << (i % 64);
            }
            if (count == 0) return;
            for (std::size_t w = 0, words = (n + 63) / 64; w < words; ++w) {
                std::uint64_t bits = marks[w];
                marks[w] = 0;
                while (bits != 0) {
                    const std::size_t i = 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
                    bits &= bits - 1;
                    visit(i, a * g.probability(i));
                }
            }
        }
        // The leaves of one node are added together, so that the places of their sums load ahead.
        for (std::size_t k = 0; k < leaves; ++k) {
            if (k + kPrefetchDistance < leaves) out_->prefetch(leafCodes_[k + kPrefetchDistance]);
            out_->add(leafCodes_[k], leafWeights_[k]);
        }
    }

    std::vector<std::vector<std::uint64_t>> passing_;  // per level, a bit per output that passes
    std::vector<Code> leafCodes_;                      // the leaves of the node being walked at the last level
    std::vector<double> leafWeights_;
    const std::vector<const GroupOutputs<Code>*>* groups_ = nullptr;
    double t_ = 0.0;
    OrderedSums<Code>* out_ = nullptr;
};

// The outputs of one (L, n) as a store lists them: how many, the most photons of one, and their mode count
// (-1 for none, -2 for several).
struct ListedStates {
    int L = 0;
    int n = 0;
    std::size_t count = 0;
    int photons = 0;
    int m = -1;
};

// One key of the group computation: the largest probability of an input holding it, its list, and what the
// store kept for it.
struct GroupSlot {
    double pmax = 0.0;
    std::size_t index = 0;  // its place in the key-ordered list of slots
    std::size_t list = 0;
    const std::vector<double>* probabilities = nullptr;
};

// States passed through as they are, for outputs that do not pack into an integer.
struct UnpackedStates {
    const FockState& pack(const FockState& s) const noexcept { return s; }
    const FockState& unpack(const FockState& s) const noexcept { return s; }
};

// Adds the pruned products of every input's group outputs, weighted by the input's probability, into the
// normalised output distribution, and their mass into `logicalPerf`. Outputs are handled as the codes of `codec`.
template <class Code, class Codec, class Store>
FockSpaceFunction recombineAs(const Codec& codec, const Store& store, const std::vector<GroupedInput>& inputs,
                              const std::vector<const GroupSlot*>& inputSlots,
                              const std::vector<const GroupSlot*>& slots, const std::vector<ListedStates>& listed,
                              double threshold, ProgressTracker& progress, double& logicalPerf) {
    std::vector<OutputList<Code>> lists(listed.size());
    std::size_t width = 0;
    bool probabilitiesAtMostOne = true;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        OutputList<Code>& list = lists[k];
        list.codes.reserve(listed[k].count);
        list.positions.reserve(listed[k].count);
        store.forEachOutput(listed[k].L, listed[k].n, [&](const FockState& state, std::size_t position) {
            list.codes.push_back(codec.pack(state));
            list.positions.push_back(static_cast<std::uint32_t>(position));
        });
        width = std::max(width, list.codes.size());
    }
    for (const GroupSlot* slot : slots) {
        if (slot->probabilities == nullptr) continue;
        for (const double q : *slot->probabilities) probabilitiesAtMostOne = probabilitiesAtMostOne && !(q > 1.0);
    }
    bool positiveInputs = true;
    for (const auto& input : inputs) positiveInputs = positiveInputs && input.probability > 0.0;
    std::vector<GroupOutputs<Code>> outputs(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const GroupSlot& slot = *slots[k];
        if (slot.probabilities == nullptr) continue;
        GroupOutputs<Code>& out = outputs[k];
        out.list = &lists[slot.list];
        out.probabilities = slot.probabilities->data();
        out.probabilityCount = slot.probabilities->size();
        // The inputs holding the group test its outputs against threshold / p >= threshold / pmax, scaled by
        // running products of at most 1 when no probability exceeds 1: smaller outputs never pass.
        const bool bounded = probabilitiesAtMostOne && positiveInputs && std::isfinite(slot.pmax);
        out.sortFrom(bounded ? threshold / slot.pmax : -std::numeric_limits<double>::infinity());
    }
    std::size_t depth = 0;
    for (const auto& input : inputs) depth = std::max(depth, input.groups.size());

    PrunedProduct<Code> walk(depth, width);
    // One input's product, summed per output state before it is weighted by the input's probability.
    OrderedSums<Code> product;
    OrderedSums<Code> sums;
    std::vector<const GroupOutputs<Code>*> groups;
    groups.reserve(depth);
    const auto E = static_cast<double>(inputs.size());
    std::size_t c = 0;
    std::size_t next = 0;
    for (const auto& input : inputs) {
        ++c;
        const std::size_t first = next;
        next += input.groups.size();
        const double p = input.probability;
        if (p != 0.0 && !input.groups.empty()) {
            groups.clear();
            bool complete = true;
            for (std::size_t j = first; j < next; ++j) {
                const GroupOutputs<Code>& o = outputs[inputSlots[j]->index];
                complete = complete && o.list != nullptr;
                groups.push_back(&o);
            }
            if (complete) {
                product.clear();
                walk.run(groups, threshold / p, product);
                const std::size_t count = product.size();
                for (std::size_t k = 0; k < count; ++k) {
                    if (k + kPrefetchDistance < count) sums.prefetch(product.codeAt(k + kPrefetchDistance));
                    const double w = product.sumAt(k) * p;
                    logicalPerf += w;
                    sums.add(product.codeAt(k), w);
                }
            }
        }
        progress.report(static_cast<double>(c) / E, "Recombining distributions...");
    }

    FockWeights map;
    map.reserve(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) {
        FockState s = codec.unpack(sums.codeAt(k));
        const std::uint64_t hash = FockWeights::hashOf(s);
        map.appendUnindexed(std::move(s), hash, sums.sumAt(k));  // the codes, and so the states, are distinct
    }
    map.reindex();
    FockSpaceFunction result(std::move(map), true);
    result.normalize();
    return result;
}

// recombineAs over the narrowest integer that holds every merged output state photon-wise, or over the states
// themselves when none does (or when the outputs disagree on their mode count, which the merges then report).
template <class Store>
FockSpaceFunction recombine(const Store& store, const std::vector<GroupedInput>& inputs,
                            const std::vector<const GroupSlot*>& inputSlots, const std::vector<const GroupSlot*>& slots,
                            const std::vector<ListedStates>& listed, double threshold, ProgressTracker& progress,
                            double& logicalPerf) {
    int m = -1;
    bool oneModeCount = true;
    for (const ListedStates& list : listed) {
        if (list.m == -1) continue;
        if (m == -1) m = list.m;
        oneModeCount = oneModeCount && list.m == m;
    }
    // A merged state holds no more photons than the largest outputs of its groups together.
    std::int64_t largest = 0;
    std::size_t next = 0;
    for (const auto& input : inputs) {
        std::int64_t total = 0;
        for (std::size_t j = 0; j < input.groups.size(); ++j) total += listed[inputSlots[next++]->list].photons;
        largest = std::max(largest, total);
    }
    if (oneModeCount && largest <= CodeBuffer::kMaxLength) {
        const int most = static_cast<int>(largest);
        if (PackedStates<std::uint64_t>::fits(m, most)) {
            return recombineAs<std::uint64_t>(PackedStates<std::uint64_t>(m, most), store, inputs, inputSlots, slots,
                                              listed, threshold, progress, logicalPerf);
        }
        if (PackedStates<unsigned __int128>::fits(m, most)) {
            return recombineAs<unsigned __int128>(PackedStates<unsigned __int128>(m, most), store, inputs, inputSlots,
                                                  slots, listed, threshold, progress, logicalPerf);
        }
    }
    return recombineAs<FockState>(UnpackedStates{}, store, inputs, inputSlots, slots, listed, threshold, progress,
                                  logicalPerf);
}

// What the arrangements of a pass cost, at the peak, from their collection until the groups are computed: each
// arrangement's GroupedInput, in a vector reserved to their number, and the heap block of its groups (glibc adds
// an 8-byte header to a request and rounds it up to 16, so a block of 16 bytes a group costs 16 more); the heap
// code of an indistinguishable group beyond 8 photons, its photons and at most 24 bytes of header and rounding;
// and the slot of every group in computeGroupsWith, a pointer in a vector grown by doubling, which at its last
// doubling holds the old array beside the new one: at most 3 pointers a group.
// measured (peak address space over arrangements): 371 bytes an arrangement for the 9,371,965 arrangements
// (83,757,195 groups) of ten photons of Source(0.9, 0.05, 0.8, 0.1), 232 for the 9,760,505 (48,799,965 groups)
// with g2_distinguishable false; budget 414 and 270.
double arrangementBytes(const SimpleSourceIterator::Totals& totals) {
    const double perArrangement = sizeof(GroupedInput) + 16;
    const double perGroup = sizeof(FockState) + 3 * sizeof(const GroupSlot*);
    return totals.arrangements * perArrangement + totals.groups * perGroup + totals.longGroupPhotons +
           totals.longGroups * 24;
}

}  // namespace

FockSpaceFunction StrongSimulator::computeFromSource(const Source& source, const FockState& expected_input) {
    auto iterator =
        source.create_simple_iterator(expected_input, simulators::photonFloor(min_photons_filter, herald_photons_));
    probability_threshold_ = std::max(iterator.max_p() * rel_precision, 1e-16);
    iterator.set_prob_threshold(probability_threshold_);
    physical_perf_ = iterator.physical_perf();
    // Every arrangement is held at once: refuse what memory cannot hold before collecting them.
    const auto totals = iterator.totals();
    const double bytes = arrangementBytes(totals);
    if (bytes > static_cast<double>(memoryHeadroom()))
        throw ResultTooLarge(
            fmt::format("probs_svd: the {:.0f} inputs of the source need {:.0f} bytes, which memory "
                        "cannot hold",
                        totals.arrangements, bytes));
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
    std::map<GroupKey, GroupSlot> keys;
    std::vector<const GroupSlot*> inputSlots;  // the key of every group of every input, in input order
    for (const auto& input : inputs)
        for (const auto& g : input.groups) {
            GroupSlot& slot = keys[GroupKey{maskPhotonCount(input.photons, g.n()), g}];
            slot.pmax = std::max(slot.pmax, input.probability);
            inputSlots.push_back(&slot);
        }

    Store store(0.1 * probability_threshold_);
    {
        const auto range = progress.pushRange(0, 0.5);
        const auto K = static_cast<double>(keys.size());
        std::size_t k = 0;
        int previousL = 0;
        for (const auto& [key, slot] : keys) {
            progress.report(static_cast<double>(k) / K, "Computing probability distributions...");
            const auto& [L, g] = key;
            const BusyFlag::Acting acting(backend_->computing());
            if (k == 0 || L != previousL) backend_->set_mask(makeMask(L, g));
            previousL = L;
            backend_->set_input_state(g);
            store.store(L, g, slot.pmax, *backend_, backend_->all_probabilities());
            ++k;
        }
        store.endStoring();
    }

    // One list per (L, n), in key order, which makes equal (L, n) neighbours.
    std::vector<ListedStates> listed;
    std::vector<const GroupSlot*> slots;
    std::pair<int, int> listedKey{0, 0};
    for (auto& [key, slot] : keys) {
        const auto& [L, g] = key;
        if (listed.empty() || listedKey != std::pair{L, g.n()}) {
            listedKey = {L, g.n()};
            ListedStates& list = listed.emplace_back(ListedStates{L, g.n()});
            store.forEachOutput(L, g.n(), [&list](const FockState& state, std::size_t) {
                ++list.count;
                list.photons = std::max(list.photons, state.n());
                list.m = list.m == -1 || list.m == state.m() ? state.m() : -2;
            });
        }
        slot.index = slots.size();
        slot.list = listed.size() - 1;
        slot.probabilities = store.probabilities(L, g);
        slots.push_back(&slot);
    }
    const auto range = progress.pushRange(0.5, 1);
    return recombine(store, inputs, inputSlots, slots, listed, 0.1 * probability_threshold_, progress, logical_perf_);
}

FockSpaceFunction StrongSimulator::computeSingle(const FockState& group, int photons, double probability) {
    const BusyFlag::Acting acting(backend_->computing());
    backend_->set_mask(makeMask(maskPhotonCount(photons, photons), group));
    backend_->set_input_state(group);
    FockSpaceFunction distribution = backend_->distribution();
    const double x = distribution.sum();
    logical_perf_ += x * probability;
    if (x > 1e-16) distribution /= x;
    return distribution;
}
