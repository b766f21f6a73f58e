/*
 * Computes every output amplitude of one input state by adding its photons one at a time, starting
 * from the vacuum, over a FockSpace held in space_. ensureSpace builds that space from m_, the
 * photon count and the filter, and keeps it across new unitaries and new inputs while m_ and the
 * photon count stay the same; only set_predicate and set_mask replace it. compute scales the
 * vacuum by the input norm, runs n steps of computeForward or computeBackward, and each step
 * applies the unitary column of one photon's input mode. It then scales each output by
 * sqrt(prodnfact) and stores the result in amplitudes_. An empty amplitudes_ means "compute
 * again", and every setter that changes the result clears it.
 */
#include "backends/slos_v2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"

namespace Backend {

StatePredicate makeMaskPredicate(std::optional<FsMask> mask) {
    if (!mask) return {};
    return [mask = std::move(*mask)](const FockState& state) { return mask.match(state, true); };
}

StatePredicate makePostSelectPredicate(std::optional<PostSelect> post_select) {
    if (!post_select) return {};
    return [post_select = std::move(*post_select)](const FockState& state) { return post_select(state); };
}

SLOS_V2::SLOS_V2(const SLOS_V2& other)
    : IProbBackend(other),
      unitary_(other.unitary_),
      input_(other.input_),
      predicate_(other.predicate_),
      mask_(other.mask_),
      m_(other.m_),
      n_(other.n_),
      space_(other.space_),
      amplitudes_(other.amplitudes_),
      backward_(other.backward_) {}

std::shared_ptr<IProbBackend> SLOS_V2::clone() const { return std::make_shared<SLOS_V2>(*this); }

void SLOS_V2::set_unitary(ComplexMatrix unitary) {
    refuseWhileComputing("SLOS_V2.set_unitary");
    unitary_ = std::move(unitary);
    // m comes from the row count, while compute checks the input against the column count;
    // ensureSpace rebuilds the space only when this m differs from the space's.
    m_ = static_cast<int32_t>(unitary_.rows());
    amplitudes_.clear();
}

void SLOS_V2::set_input_state(const FockState& input) {
    refuseWhileComputing("SLOS_V2.set_input_state");
    if (input == input_) return;
    input_ = input;
    n_ = input_.n();
    amplitudes_.clear();
}

void SLOS_V2::set_mask(std::optional<FsMask> mask) {
    refuseWhileComputing("SLOS_V2.set_mask");
    // set_predicate resets mask_, so the mask is stored after it; makeMaskPredicate received its
    // own copy before the move.
    set_predicate(makeMaskPredicate(mask));
    mask_ = std::move(mask);
}

void SLOS_V2::set_post_select(std::optional<PostSelect> post_select) {
    refuseWhileComputing("SLOS_V2.set_post_select");
    set_predicate(makePostSelectPredicate(std::move(post_select)));
}

void SLOS_V2::set_backward(bool backward) {
    refuseWhileComputing("SLOS_V2.set_backward");
    // Both kernels give the same amplitudes up to rounding, so the cache is kept.
    backward_ = backward;
}

void SLOS_V2::set_predicate(StatePredicate predicate) {
    refuseWhileComputing("SLOS_V2.set_predicate");
    predicate_ = std::move(predicate);
    mask_.reset();
    // A space of 0 modes and 0 photons makes the next ensureSpace rebuild with the new filter,
    // unless m_ and n are both 0.
    space_ = FockSpace(0, 0);
    amplitudes_.clear();
}

void SLOS_V2::ensureSpace(int n) {
    n_ = n;
    // The filter is not compared here: set_predicate, the only way to change it, already replaced
    // the space.
    if (space_.m() == m_ && space_.maxN() == n) return;
    // A mask is walked from the states it accepts; any other filter is asked about every output state.
    space_ = mask_ ? FockSpace(m_, n, *mask_) : FockSpace(m_, n, predicate_);
}

uint64_t SLOS_V2::position(int k, uint64_t full_index) const {
    const FockSpace::Mask* mask = space_.mask();
    // Without a mask every state is kept and the full index is already the position; with one,
    // rank counts the kept states below it, e.g. kept bits 1,0,1,1 send full index 3 to position
    // 2.
    return mask ? mask->layers[k].rank(full_index) : full_index;
}

std::optional<uint64_t> SLOS_V2::get_index(const FockState& state) const {
    // Answers for the space last built only; a const call never builds one.
    if (state.m() != space_.m() || state.n() != space_.maxN()) return std::nullopt;
    return space_.find(state);
}

std::vector<FockState> SLOS_V2::get_states() {
    refuseWhileComputing("SLOS_V2.get_states");
    ensureSpace(input_.n());
    std::vector<FockState> states;
    states.reserve(space_.maskedLayerSize(n_));
    for (auto it = space_.layer(n_).begin(); it.valid(); ++it) states.push_back(it->state());
    return states;
}

void SLOS_V2::computeForward(std::vector<std::complex<double>>& current, std::vector<std::complex<double>>& next) {
    const auto* code = input_.code();
    for (int k = 1; k <= n_; ++k) {
        // code[k-1] is used as the input mode of the k-th photon, so step k multiplies by column c
        // of the unitary.
        const int c = code[k - 1];
        // Zeroed at the kept size of layer k, because several parents add into the same child.
        next.assign(space_.maskedLayerSize(k), {0.0, 0.0});
        for (auto it = space_.layer(k - 1).begin(); it.valid(); ++it) {
            const std::complex<double> a = current[position(k - 1, it->index())];
            const FockSpace::StateNode node = space_.node(*it);
            for (auto child = node.children(); child != node.end(); ++child)
                next[position(k, child.index())] += a * unitary_(child.mode(), c);
        }
        // current now holds layer k; next keeps the old buffer for the next assign.
        current.swap(next);
    }
}

void SLOS_V2::computeBackward(std::vector<std::complex<double>>& current, std::vector<std::complex<double>>& next) {
    const auto* code = input_.code();
    for (int k = 1; k <= n_; ++k) {
        const int c = code[k - 1];
        next.assign(space_.maskedLayerSize(k), {0.0, 0.0});
        uint64_t q = 0;
        // q counts the kept states in natural order, so it is the child's position without a rank.
        for (auto it = space_.layer(k).begin(); it.valid(); ++it, ++q) {
            const FockSpace::StateNode node = space_.node(*it);
            std::complex<double> sum = 0.0;
            for (auto parent = node.parents(); parent != node.end(); ++parent)
                sum += current[position(k - 1, parent.index())] * unitary_(parent.mode(), c);
            // Each child entry is written once, as the sum over its parents of the same factors
            // the forward kernel pushes along those edges.
            next[q] = sum;
        }
        current.swap(next);
    }
}

void SLOS_V2::compute() {
    // Unlike the check in SLOS, this one also runs for an input of no photons.
    if (input_.m() != unitary_.cols()) backend_errors::sizesMismatch();
    ensureSpace(input_.n());
    // amplitudes_ then stays empty, so every later all_amplitudes call runs compute again.
    if (space_.maskedLayerSize(n_) == 0) return;  // the filter keeps nothing
    // Work vectors hold the kept states of a layer in natural order.
    std::vector<std::complex<double>> current(1, {1.0 / std::sqrt(input_.prodnfact()), 0.0});
    std::vector<std::complex<double>> next;
    if (backward_) computeBackward(current, next);
    else computeForward(current, next);
    uint64_t i = 0;
    // Traced with input |2,0> and the identity: |1,0> gets 1/sqrt(2), then |2,0> gets 1/sqrt(2),
    // and sqrt(2!) brings it to 1.
    for (auto it = space_.layer(n_).begin(); it.valid(); ++it, ++i) current[i] *= std::sqrt(it->prodnfact());
    amplitudes_ = std::move(current);
}

const std::vector<std::complex<double>>& SLOS_V2::all_amplitudes() {
    refuseWhileComputing("SLOS_V2.all_amplitudes");
    if (amplitudes_.empty()) compute();
    return amplitudes_;
}

std::vector<double> SLOS_V2::all_probabilities() {
    refuseWhileComputing("SLOS_V2.all_probabilities");
    return squaredModuli(all_amplitudes());
}

FockSpaceFunction SLOS_V2::distribution() {
    refuseWhileComputing("SLOS_V2.distribution");
    const std::vector<double> probabilities = all_probabilities();
    FockSpaceFunction result;
    result.reserve(probabilities.size());
    uint64_t i = 0;
    // all_probabilities has just built space_ for n_, so the layer lists the states in the order
    // of the probabilities; the bound on i stops at an empty result.
    for (auto it = space_.layer(n_).begin(); it.valid() && i < probabilities.size(); ++it, ++i)
        result[it->state()] = probabilities[i];
    return result;
}

}  // namespace Backend
