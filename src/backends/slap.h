#pragma once
// SLAP: every output amplitude of one input state in a single depth-first walk over the output states.
#include <complex>
#include <memory>
#include <optional>
#include <vector>

#include "backends/prob_backend.h"
#include "backends/slap_feed_forward.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "states/fock_state.h"

namespace Backend {

/// A strong back-end that places the photons of each output state one at a time, in non-decreasing modes, and
/// keeps for the current prefix the partial sums over every subset of the unplaced input photons: each prefix is
/// computed once from its parent and serves all of its completions. Results are computed on the first result
/// call after a change and kept until the next one; copies carry them. One thread at a time.
class SLAP final : public IProbBackend {
public:
    SLAP() = default;
    SLAP(const SLAP&) = default;
    SLAP(SLAP&&) = default;
    SLAP& operator=(const SLAP&) = delete;
    SLAP& operator=(SLAP&&) = delete;
    ~SLAP() override = default;

    std::shared_ptr<IProbBackend> clone() const override;
    /// Takes the matrix when its columns are orthonormal within config().unitary_check_precision; m becomes its
    /// column count. Throws std::runtime_error "Matrix is not unitary" and keeps everything otherwise. A matrix
    /// with more rows than columns is taken and refused by the computation.
    void set_unitary(ComplexMatrix unitary) override;
    /// Takes the state unless it equals the current one.
    void set_input_state(const FockState& input) override;
    /// Takes the mask unless it equals the current one.
    void set_mask(std::optional<FsMask> mask) override;
    /// The output states of m modes and n photons that the mask keeps, in natural order.
    std::vector<FockState> get_states() override;
    /// Computes when nothing is cached. Throws, at computation: std::invalid_argument beyond 30 photons,
    /// backend_errors::sizesMismatch (std::runtime_error) for an input with photons and more modes than m
    /// (no unitary included) or a matrix that is not square, std::out_of_range "invalid mode" for fewer modes,
    /// the mask's error when its mode count is not m, backend_errors::matrixTooBig for a feed-forward entry that
    /// no longer fits in the m modes; nothing is cached then.
    const std::vector<std::complex<double>>& all_amplitudes() override;
    std::vector<double> all_probabilities() override;
    /// Every output state that the mask keeps, with its probability (zeros included).
    FockSpaceFunction distribution() override;

    /// Appends a copy of the configurator. Throws std::runtime_error, the back-end unchanged: "The main unitary
    /// must be set before setting feed-forward" without a unitary, backend_errors::matrixTooBig
    /// when its default block does not fit in the m modes, then a message naming the fault for negative modes,
    /// measured modes not below m, configured modes not after the measured ones, blocks that are not square, map
    /// blocks of another size than the default one, and a block that mixes an earlier configurator's measured
    /// modes with the modes after them.
    void add_feed_forward_config(const ConfiguratorMap& cfg);
    /// Appends a copy of the block. Throws std::runtime_error, the back-end unchanged: "The main unitary must be
    /// set before setting feed-forward" without a unitary, "Matrix is not unitary" (config()'s precision),
    /// backend_errors::matrixTooBig when it does not fit in the m modes, then a message naming the
    /// fault for a negative mode, a block that is not square, or one that mixes an earlier configurator's measured
    /// modes with the modes after them.
    void add_feed_forward_config(const FixedBlock& block);
    /// Empties the feed-forward list.
    void reset_feed_forward();

private:
    void compute();

    std::vector<std::complex<double>> amplitudes_;  // empty: nothing computed
    int m_ = 0;
    int n_ = 0;
    ComplexMatrix unitary_;
    FockState input_;
    std::optional<FsMask> mask_;
    std::vector<FeedForwardEntry> feed_forward_;
};

}  // namespace Backend
