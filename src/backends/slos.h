#pragma once
// SLOS: every output amplitude of one input state, by adding its photons to the vacuum one layer at a time
// through the layer maps of the Fock space.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backends/prob_backend.h"
#include "fockspace/fs_array.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "states/fock_state.h"

namespace Backend {

/// The strong back-end that walks the photon-number layers 0 to n of m modes (m the unitary's column count),
/// masked by the allow-missing test of its FsMask when it has one. Step k maps the (k-1)-photon layer to the
/// k-photon layer through an FsMap table and one column of the unitary; the photons are taken from the input
/// mode that still holds the most, the lowest such mode first.
///
/// Each layer map lives only for its own step: a computation never reuses one, since every setter discards the
/// amplitudes they lead to. What later calls reuse is kept: the output array and the amplitudes of the input.
class SLOS : public IProbBackend {
public:
    SLOS() = default;
    /// Copies the unitary, the input and the mask; the copy computes afresh.
    SLOS(const SLOS& other);
    SLOS(SLOS&& other) noexcept = default;
    SLOS& operator=(const SLOS&) = delete;
    SLOS& operator=(SLOS&&) = delete;
    ~SLOS() override = default;

    std::shared_ptr<IProbBackend> clone() const override;
    /// m := the matrix's column count. No test of shape or unitarity here: a computation tests the shape.
    void set_unitary(ComplexMatrix unitary) override;
    /// Discards every result, also when `input` equals the current input.
    void set_input_state(const FockState& input) override;
    /// Keeps the results when the mask equals the current one (both absent included).
    void set_mask(std::optional<FsMask> mask) override;

    /// The states of the (masked) output array of n photons, in natural order. Throws the FsArray and FsMask
    /// errors (a mask of another mode count: "FsMask::match(): incoherent sizes: ...").
    std::vector<FockState> get_states() override;
    /// Throws backend_errors::sizesMismatch (std::runtime_error) when the input has photons and the unitary
    /// is not square of the input's mode count, before reading it; std::overflow_error "overflow error in
    /// FockState::prodnfact()"; the errors of get_states. A mask that rejects every output (the vacuum
    /// included) gives no amplitude.
    const std::vector<std::complex<double>>& all_amplitudes() override;
    std::vector<double> all_probabilities() override;
    FockSpaceFunction distribution() override;

private:
    void discard();
    const FsArray& outputArray();
    void compute();
    /// The input mode of each photon in the order they are added.
    std::vector<int> photonOrder() const;

    ComplexMatrix unitary_;
    FockState input_;
    std::optional<FsMask> mask_;
    int32_t m_ = 0;
    // The results of the current input: its output array (n photons, masked) and its amplitudes.
    std::optional<FsArray> output_;
    std::vector<std::complex<double>> amplitudes_;
    bool computed_ = false;
};

/// c[i] *= the product of the factorials of the counts of state i of fsa, for i below `length`; a shorter c
/// leaves the further states unread. Checks before writing, so that a failure leaves c unchanged:
/// std::out_of_range "index too large" when c is longer than fsa, std::overflow_error
/// "overflow error in FockState::prodnfact()" when a product is not finite.
void all_prob_normalize_output(double* c, uint64_t length, const FsArray& fsa);

}  // namespace Backend
