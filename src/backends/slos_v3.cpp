/*
 * Computes the same layered amplitudes from precomputed transition tables. For each step j,
 * Tables::build lists every (from, to, mode) move from the kept states of layer j to the kept
 * states of layer j + 1, with both ends already given as positions among the kept states. These
 * indices are stored in the narrowest unsigned type that the unmasked space allows. ensureTables
 * rebuilds the tables only when m_ or the photon count changes, or after resetTables. propagate
 * then only multiplies and adds, and computeAmplitudes scales each result by sqrt(prodnfact) of
 * the kept output state at the same position. get_states, get_index and distribution all read the
 * same list of kept output states.
 */
#include "backends/slos_v3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"

namespace Backend {

namespace {

template <class I>
using Table = SLOS_V3::TransitionTable<I>;

/// Step j in child order: for each kept state of layer j + 1, its parents by mode ascending (each one kept),
/// with `from` as the parent's full-layer index until the layer below is complete; marks the parents' kept bits.
template <class I>
void buildStepBackward(const FockSpace& space, int j, const FockSpace::MaskLayer* children,
                       FockSpace::MaskLayer* parents, Table<I>& table) {
    auto& transitions = table.transitions[j];
    auto& modes = table.modes[j];
    uint64_t to = 0;
    // A null children pointer walks every state of layer j + 1; `to` counts the visited ones,
    // which makes it the child's kept position.
    for (FockSpace::LayerIterator it(&space, children, space.m(), j + 1); it.valid(); ++it, ++to) {
        const FockSpace::StateNode node = space.node(*it);
        for (auto parent = node.parents(); parent != node.end(); ++parent) {
            // Each parent of a kept child is marked kept, which is how the filter on layer n
            // reaches down: a lower state is kept when it leads to a kept output.
            if (parents) parents->set(parent.index());
            // from stays a full-layer index for now: it can be ranked only once marking of layer j
            // has ended and its count is known.
            transitions.push_back({static_cast<I>(parent.index()), static_cast<I>(to)});
            modes.push_back(static_cast<uint8_t>(parent.mode()));
        }
    }
}

/// Step j in parent order: for each kept state of layer j, its kept children by mode ascending.
template <class I>
void buildStepForward(const FockSpace& space, int j, const FockSpace::MaskLayer* parents,
                      const FockSpace::MaskLayer* children, Table<I>& table) {
    auto& transitions = table.transitions[j];
    auto& modes = table.modes[j];
    uint64_t from = 0;
    for (FockSpace::LayerIterator it(&space, parents, space.m(), j); it.valid(); ++it, ++from) {
        const FockSpace::StateNode node = space.node(*it);
        for (auto child = node.children(); child != node.end(); ++child) {
            // Children outside the kept bits are dropped, so no transition points past the kept
            // positions of layer j + 1.
            if (children && !children->test(child.index())) continue;
            // rank turns the full index into a kept position; without a filter the two are equal.
            const uint64_t to = children ? children->rank(child.index()) : child.index();
            transitions.push_back({static_cast<I>(from), static_cast<I>(to)});
            modes.push_back(static_cast<uint8_t>(child.mode()));
        }
    }
}

}  // namespace

// The default holds a vacuum-only table of 0 modes and 0 photons, so m(), n() and states() answer
// before any build.
SLOS_V3::Tables::Tables() : table_(EmptyTable{0, 0, {FockState()}}) {}

template <class I>
void SLOS_V3::Tables::buildWidth(int m, int n, const StatePredicate& predicate, const std::optional<FsMask>& mask,
                                 bool backward) {
    // Over the unmasked space, with one set of kept bits per layer when there is a filter. Forward, the filter's
    // own masked space supplies them; backward, the walk down marks each layer's parents while it lists the
    // transitions, from the accepted states of layer n (for a mask, only those are visited).
    const FockSpace space(m, n);
    const bool filtered = mask || predicate;
    std::optional<FockSpace> masked;
    std::vector<FockSpace::MaskLayer> marked;
    std::vector<const FockSpace::MaskLayer*> bits(static_cast<size_t>(n) + 1, nullptr);
    // Forward steps need every layer's kept bits before the first step, and the filtered FockSpace
    // provides them all at once.
    if (filtered && !backward) {
        masked.emplace(mask ? FockSpace(m, n, *mask) : FockSpace(m, n, predicate));
        for (int k = 0; k <= n; ++k) bits[k] = &masked->mask()->layers[k];
    } else if (filtered) {
        marked.resize(static_cast<size_t>(n) + 1);
        for (int k = 0; k <= n; ++k) {
            // Bits are rounded up to whole 64-state words; for example, a layer of 70 states takes
            // 2 words.
            marked[k].kept.assign((space.layerSize(k) + 63) / 64, 0);
            bits[k] = &marked[k];
        }
        if (mask) {
            // A state of m modes goes to match first, so a mask of another mode count meets
            // match's size check before any code is walked.
            if (mask->m() != m) mask->match(FockState(static_cast<uint32_t>(m), static_cast<uint32_t>(n)));
            mask->forEachMatch(n, [&](const uint8_t* code) {
                // Each accepted code of n photons is looked up in the unmasked space, and its bit
                // is set there.
                marked[n].set(*space.find(FockState(m, CodeBuffer::borrow(code, static_cast<uint32_t>(n)))));
            });
        } else {
            for (auto it = space.layer(n).begin(); it.valid(); ++it)
                if (predicate(it->state())) marked[n].set(it->index());
        }
        // keptCount, which count() reads as the layer's size, is filled here for layer n and by
        // each backward step for the layer below.
        marked[n].countKept();
    }
    // A layer without bits keeps all its states.
    const auto count = [&](int k) { return bits[k] ? bits[k]->keptCount : space.layerSize(k); };

    Table<I> table;
    table.m = m;
    table.n = n;
    table.transitions.resize(static_cast<size_t>(n));
    table.modes.resize(static_cast<size_t>(n));
    table.counts.assign(static_cast<size_t>(n) + 1, 0);
    table.counts[n] = count(n);
    table.states.reserve(table.counts[n]);
    // The kept outputs in natural order; their positions are the amplitude indices used everywhere
    // else.
    for (FockSpace::LayerIterator it(&space, bits[n], m, n); it.valid(); ++it) table.states.push_back(it->state());
    // With no kept output, no transition is listed and every lower count stays 0.
    if (table.counts[n] > 0) {
        // Forward, every layer's count is known already; backward, each step gives the count of the layer below.
        if (!backward)
            for (int k = 0; k < n; ++k) table.counts[k] = count(k);
        for (int step = 0; step < n; ++step) {
            // Backward steps go from the top down, because a layer's bits come from marking while
            // the step above it is listed.
            const int j = backward ? n - 1 - step : step;
            // A child of j + 1 photons has at most j + 1 occupied modes, so at most that many parents.
            const uint64_t bound = table.counts[j + 1] * static_cast<uint64_t>(std::min(j + 1, m));
            table.transitions[j].reserve(bound);
            table.modes[j].reserve(bound);
            if (backward) {
                // bits[j + 1] was completed by the previous step (or is marked[n]); marked[j] is
                // filled by this step.
                buildStepBackward(space, j, bits[j + 1], filtered ? &marked[j] : nullptr, table);
                if (filtered) {
                    marked[j].countKept();
                    // Layer j is now fully marked, so each full index becomes a kept position; for
                    // example, kept bits 0,1,1 send full index 2 to position 1.
                    for (auto& t : table.transitions[j]) t.from = static_cast<I>(marked[j].rank(t.from));
                }
            } else {
                buildStepForward(space, j, bits[j], bits[j + 1], table);
            }
            if (backward) table.counts[j] = count(j);
        }
    }
    table_ = std::move(table);
}

void SLOS_V3::Tables::build(int m, int n, const StatePredicate& predicate, const std::optional<FsMask>& mask,
                            bool backward) {
    // The size of the unmasked space of layers 1 to n picks the narrowest index that holds any full-layer index.
    const uint64_t d = FockSpace(m, n).size();
    // With no state to index, the table lists only the vacuum of m modes, and computeAmplitudes
    // gives it the input norm directly.
    if (d == 0) {
        EmptyTable empty;
        empty.m = m;
        empty.n = n;
        empty.states.assign(1, FockState(static_cast<uint32_t>(m)));
        table_ = std::move(empty);
    } else if (d <= std::numeric_limits<uint8_t>::max()) {
        buildWidth<uint8_t>(m, n, predicate, mask, backward);
    } else if (d <= std::numeric_limits<uint16_t>::max()) {
        buildWidth<uint16_t>(m, n, predicate, mask, backward);
    } else if (d <= std::numeric_limits<uint32_t>::max()) {
        buildWidth<uint32_t>(m, n, predicate, mask, backward);
    } else {
        buildWidth<uint64_t>(m, n, predicate, mask, backward);
    }
}

// buildWidth is defined only in this file; these lines instantiate it for each width that build
// can choose.
template void SLOS_V3::Tables::buildWidth<uint8_t>(int, int, const StatePredicate&, const std::optional<FsMask>&, bool);
template void SLOS_V3::Tables::buildWidth<uint16_t>(int, int, const StatePredicate&, const std::optional<FsMask>&,
                                                    bool);
template void SLOS_V3::Tables::buildWidth<uint32_t>(int, int, const StatePredicate&, const std::optional<FsMask>&,
                                                    bool);
template void SLOS_V3::Tables::buildWidth<uint64_t>(int, int, const StatePredicate&, const std::optional<FsMask>&,
                                                    bool);

int SLOS_V3::Tables::m() const {
    // Every alternative carries m, n and states, so one generic lambda serves them all.
    return std::visit([](const auto& t) { return static_cast<int>(t.m); }, table_);
}

int SLOS_V3::Tables::n() const {
    return std::visit([](const auto& t) { return static_cast<int>(t.n); }, table_);
}

const std::vector<FockState>& SLOS_V3::Tables::states() const {
    return std::visit([](const auto& t) -> const std::vector<FockState>& { return t.states; }, table_);
}

std::shared_ptr<IProbBackend> SLOS_V3::clone() const { return std::make_shared<SLOS_V3>(*this); }

void SLOS_V3::set_unitary(ComplexMatrix unitary) {
    refuseWhileComputing("SLOS_V3.set_unitary");
    unitary_ = std::move(unitary);
    // The tables are kept; ensureTables rebuilds them only when this m differs from theirs.
    m_ = static_cast<int32_t>(unitary_.rows());
    amplitudes_.clear();
}

void SLOS_V3::set_input_state(const FockState& input) {
    refuseWhileComputing("SLOS_V3.set_input_state");
    if (input == input_) return;
    input_ = input;
    n_ = input_.n();
    amplitudes_.clear();
}

void SLOS_V3::resetTables() {
    // Tables of 0 modes and 0 photons make the next ensureTables rebuild with the new filter,
    // unless m_ and n are both 0.
    tables_.build(0, 0, {}, std::nullopt, false);
    amplitudes_.clear();
}

void SLOS_V3::set_mask(std::optional<FsMask> mask) {
    refuseWhileComputing("SLOS_V3.set_mask");
    // These are assigned directly rather than through set_predicate, which would clear mask_.
    predicate_ = makeMaskPredicate(mask);
    mask_ = std::move(mask);
    resetTables();
}

void SLOS_V3::set_post_select(std::optional<PostSelect> post_select) {
    refuseWhileComputing("SLOS_V3.set_post_select");
    set_predicate(makePostSelectPredicate(std::move(post_select)));
}

void SLOS_V3::set_backward(bool backward) {
    refuseWhileComputing("SLOS_V3.set_backward");
    // Only the order of the transitions depends on the direction, and propagate sums them in any
    // order (up to rounding), so the tables and the cache stay; the direction takes effect at the
    // next build.
    backward_ = backward;
}

void SLOS_V3::set_predicate(StatePredicate predicate) {
    refuseWhileComputing("SLOS_V3.set_predicate");
    predicate_ = std::move(predicate);
    mask_.reset();
    resetTables();
}

void SLOS_V3::ensureTables(int n) {
    n_ = n;
    // The filter is not compared here: every setter that changes it resets the tables first.
    if (tables_.m() == m_ && tables_.n() == n) return;
    tables_.build(m_, n, predicate_, mask_, backward_);
}

std::optional<uint64_t> SLOS_V3::get_index(const FockState& state) const {
    // This method never builds anything, so when the tables are for another m or n, the answer is
    // none.
    if (state.m() != m_ || state.n() != n_ || tables_.m() != m_ || tables_.n() != n_) return std::nullopt;
    const auto& states = tables_.states();
    const size_t length = static_cast<size_t>(state.n());
    const auto less = [length](const FockState& a, const FockState& b) {
        return std::memcmp(a.code(), b.code(), length) < 0;
    };
    // lower_bound needs states in ascending order under this comparison of the n code bytes.
    const auto it = std::lower_bound(states.begin(), states.end(), state, less);
    // lower_bound returns the first state that is not below; the equality test confirms a hit.
    if (it == states.end() || !(*it == state)) return std::nullopt;
    return static_cast<uint64_t>(it - states.begin());
}

std::vector<FockState> SLOS_V3::get_states() {
    refuseWhileComputing("SLOS_V3.get_states");
    ensureTables(input_.n());
    // Returns a copy of the table's list.
    return tables_.states();
}

template <class I>
void SLOS_V3::propagate(const TransitionTable<I>& table) {
    const uint8_t* code = input_.code();
    layer_.reserve(table.counts[table.n]);
    next_layer_.reserve(table.counts[table.n]);
    // The vacuum starts at 1/sqrt(prodnfact(input)); for example, input |2,0> starts at 1/sqrt(2).
    layer_.assign(1, {1.0 / std::sqrt(input_.prodnfact()), 0.0});
    const int64_t columns = unitary_.cols();
    const std::complex<double>* u = unitary_.data();
    for (int j = 0; j < table.n; ++j) {
        // code[j] picks the unitary column for the photon added at step j.
        const int64_t c = code[j];
        next_layer_.assign(table.counts[j + 1], {0.0, 0.0});
        const auto& transitions = table.transitions[j];
        const uint8_t* modes = table.modes[j].data();
        for (size_t t = 0; t < transitions.size(); ++t)
            next_layer_[transitions[t].to] += layer_[transitions[t].from] * u[modes[t] * columns + c];
        // layer_ now holds layer j + 1, and the old buffer is reused by the next assign.
        layer_.swap(next_layer_);
    }
    // When no output is kept, no amplitude is left, so amplitudes_ ends empty and the next
    // all_amplitudes call computes again.
    if (table.counts[table.n] == 0) layer_.clear();
}

void SLOS_V3::computeAmplitudes() {
    // The size check is skipped for an input of no photons.
    if (input_.n() > 0 && input_.m() != unitary_.cols()) backend_errors::sizesMismatch();
    ensureTables(input_.n());
    if (const auto* empty = std::get_if<EmptyTable>(&tables_.variant())) {
        (void)empty;
        layer_.assign(1, {1.0 / std::sqrt(input_.prodnfact()), 0.0});
    } else {
        std::visit(
            [this](const auto& table) {
                // The empty alternative is excluded at compile time: it has no counts or
                // transitions for propagate to read.
                if constexpr (!std::is_same_v<std::decay_t<decltype(table)>, EmptyTable>) propagate(table);
            },
            tables_.variant());
    }
    // Normalised before the cache takes them, so that a failure leaves nothing half done behind.
    const auto& states = tables_.states();
    // layer_ and states share positions, both ordered as the kept outputs of layer n; for example,
    // |2,0> at 1/sqrt(2) times sqrt(2!) gives 1.
    for (size_t k = 0; k < layer_.size(); ++k) layer_[k] *= std::sqrt(states[k].prodnfact());
    // layer_ receives the old, empty cache and serves as the next work buffer.
    amplitudes_.swap(layer_);
}

const std::vector<std::complex<double>>& SLOS_V3::all_amplitudes() {
    refuseWhileComputing("SLOS_V3.all_amplitudes");
    if (amplitudes_.empty()) computeAmplitudes();
    return amplitudes_;
}

std::vector<double> SLOS_V3::all_probabilities() {
    refuseWhileComputing("SLOS_V3.all_probabilities");
    return squaredModuli(all_amplitudes());
}

FockSpaceFunction SLOS_V3::distribution() {
    refuseWhileComputing("SLOS_V3.distribution");
    const std::vector<double> probabilities = all_probabilities();
    const auto& states = tables_.states();
    FockSpaceFunction result;
    result.reserve(probabilities.size());
    // all_amplitudes has just ensured the tables for n_, so states[k] is the state of
    // probabilities[k].
    for (size_t k = 0; k < probabilities.size(); ++k) result[states[k]] = probabilities[k];
    return result;
}

}  // namespace Backend
