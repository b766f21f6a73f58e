#pragma once
// SLAPSampler: counts of output states drawn for one input state, the samples travelling in groups through the
// tree of partial outcomes.
#include <cstdint>
#include <vector>

#include "backends/slap_kernels.h"
#include "matrix/matrix.h"
#include "states/fock_state.h"

namespace Backend {

/// Draws output states of a perfect input state through a unitary and counts them per output state. The
/// samples that share a node of the tree of partial outcomes (the output modes of the photons placed so far, in
/// drawing order) and a set of unplaced photons are split together, by binomial draws (a small group by one draw
/// per sample), with the weights of the SLAP subset table. Draws come from the calling thread's random_engine().
/// One thread at a time.
class SLAPSampler {
public:
    SLAPSampler() = default;

    /// Takes the matrix when its columns are orthonormal within config().unitary_check_precision; m becomes its
    /// column count. Throws std::runtime_error "Matrix is not unitary" and keeps the previous matrix otherwise. A
    /// matrix with more rows than columns is taken and refused by sampling.
    void set_unitary(ComplexMatrix u);

    /// The counts of n_samples draws (none when n_samples <= 0), one per output state of m modes in natural
    /// order; every call starts from zero. An input without photons gives [max(n_samples, 0)] without drawing.
    /// Throws before changing anything: std::invalid_argument beyond 30 photons, std::runtime_error for photons
    /// without a unitary, std::runtime_error (backend_errors::sizesMismatch) for a matrix that is not square,
    /// std::out_of_range "invalid mode" for an input of fewer modes than m, the same mismatch for a photon at or
    /// beyond mode m, the Fock space's overflow error for a count list that 64 bits cannot size, std::bad_alloc
    /// (ResultTooLarge) when memoryHeadroom() cannot hold the working storage and the list of Python ints the counts
    /// become; std::runtime_error when a split finds no mode of positive weight.
    const std::vector<int32_t>& sampling(const FockState& input_state, int32_t n_samples);

private:
    void walk(const ComplexMatrix& photons);
    void splitNode(int k, int a, const ComplexMatrix& photons);
    void place(uint32_t group, int32_t samples, int k, const ComplexMatrix& photons);

    int32_t m_ = 0;
    int32_t n_ = 0;
    ComplexMatrix unitary_;
    FockState input_state_;
    int32_t n_samples_ = 0;
    std::vector<int32_t> sample_counts_;
    std::vector<int32_t> pending_samples_;     // m * 2^n: entry c + a * 2^n, photons c unplaced, last mode a
    std::vector<int32_t> node_mode_counts_;    // m * n: row j, the next modes of the samples of the node of depth j
    std::vector<double> mode_weights_;         // m
    std::vector<std::complex<double>> table_;  // the subset table of the current walk
};

}  // namespace Backend
