#pragma once
// SLOS_V2: every output amplitude of one input state, walking the photon-number layers of a FockSpace through
// the one-photon neighbours that its size table gives, optionally filtered by one predicate on output states.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backends/prob_backend.h"
#include "fockspace/fock_space.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "postselect/post_select.h"
#include "states/fock_state.h"

namespace Backend {

/// The output filter of the layered back-ends: empty keeps every state.
using StatePredicate = std::function<bool(const FockState&)>;

/// A predicate holding its own copy of `mask` that answers FsMask::match(state, allow_missing = true); the empty
/// predicate for no mask.
StatePredicate makeMaskPredicate(std::optional<FsMask> mask);
/// A predicate holding its own copy of `post_select` that answers PostSelect::operator()(state); the empty
/// predicate for none.
StatePredicate makePostSelectPredicate(std::optional<PostSelect> post_select);

/// The strong back-end over a FockSpace of m modes (the unitary's rows) and layers 0 to n. A filter keeps the
/// output states it accepts and, in the lower layers, the states that lead to one; the steps visit kept states
/// only and the work vectors are indexed by position among the kept states. The space depends on m, n and the
/// filter alone and survives new unitaries and inputs of the same photon count.
class SLOS_V2 : public IProbBackend {
public:
    SLOS_V2() = default;
    SLOS_V2(const SLOS_V2& other);
    SLOS_V2(SLOS_V2&& other) noexcept = default;
    SLOS_V2& operator=(const SLOS_V2&) = delete;
    SLOS_V2& operator=(SLOS_V2&&) = delete;
    ~SLOS_V2() override = default;

    std::shared_ptr<IProbBackend> clone() const override;
    /// m := the row count; the amplitudes are discarded, the space kept.
    void set_unitary(ComplexMatrix unitary) override;
    /// No effect when `input` equals the current input.
    void set_input_state(const FockState& input) override;
    /// The mask filter (set_predicate of makeMaskPredicate), also for a mask equal to the current one.
    void set_mask(std::optional<FsMask> mask) override;
    /// The kept states of layer n, in natural order. Throws the FockSpace and predicate errors.
    std::vector<FockState> get_states() override;
    /// Throws backend_errors::sizesMismatch (std::runtime_error) when the input's mode count differs from
    /// the unitary's column count; the FockSpace, predicate and prodnfact errors.
    const std::vector<std::complex<double>>& all_amplitudes() override;
    std::vector<double> all_probabilities() override;
    FockSpaceFunction distribution() override;

    /// Replaces the filter (an empty predicate removes it) and discards the space and the amplitudes.
    void set_predicate(StatePredicate predicate);
    /// The post-selection filter (set_predicate of makePostSelectPredicate); none removes the filter.
    void set_post_select(std::optional<PostSelect> post_select);
    /// Chooses the kernel: gathering from the parents (true) or pushing to the children (false). Keeps results.
    void set_backward(bool backward);
    /// Position of `state` among the kept output states of the current space, without building it: none for
    /// another mode or photon count than the space's, or a state outside the filter.
    std::optional<uint64_t> get_index(const FockState& state) const;

private:
    void ensureSpace(int n);
    void compute();
    void computeForward(std::vector<std::complex<double>>& current, std::vector<std::complex<double>>& next);
    void computeBackward(std::vector<std::complex<double>>& current, std::vector<std::complex<double>>& next);
    /// Position of a state of layer k in the work vectors: its index among the kept states.
    uint64_t position(int k, uint64_t full_index) const;

    ComplexMatrix unitary_;
    FockState input_;
    StatePredicate predicate_;
    std::optional<FsMask> mask_;  // the mask behind predicate_, when set_mask installed it
    int32_t m_ = 0;
    int32_t n_ = 0;
    FockSpace space_{0, 0};
    std::vector<std::complex<double>> amplitudes_;
    bool backward_ = false;
};

}  // namespace Backend
