#pragma once
// What the strong back-end and the sampler share of the SLAP walk: the photon matrix, the table of
// partial sums over subsets of unplaced photons, the per-photon step and the depth-first walk over output states.
#include <complex>
#include <cstdint>
#include <vector>

#include "backends/simd_buffer.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "states/fock_state.h"

namespace Backend {

/// The subset table is indexed by 32-bit masks of the input photons, so it holds at most this many.
inline constexpr int kMaxSubsetPhotons = 30;

/// Throws std::invalid_argument naming kMaxSubsetPhotons when n exceeds it.
void checkSubsetPhotons(int n);

/// The m x n photon matrix: column j is column mode(j) of `unitary`, the photons numbered in ascending order of
/// their input modes. Throws backend_errors::sizesMismatch (std::runtime_error) for a matrix that is not square;
/// reads the input's counts of modes 0 to m - 1 (throws std::out_of_range "invalid mode" when the input has fewer
/// modes), then throws the same mismatch when some photon lies in a mode at or beyond m.
ComplexMatrix buildPhotonMatrix(const ComplexMatrix& unitary, const FockState& input, int m);

/// The partial sums of one prefix of the walk, indexed by the mask of the photons not yet placed (bit j: photon
/// j). Starts with every entry 0 but the full set, 1 / sqrt(prodnfact) of the input.
struct SubsetAmplitudes {
    int n = 0;
    std::vector<std::complex<double>> table;

    explicit SubsetAmplitudes(const FockState& input);
};

/// The general per-photon step: for every mask t with s of the n bits set, in ascending order,
/// table[t] = (sum over j not in t, ascending, of row[j] * table[t | 2^j]) * factor.
void subsetStep(const std::complex<double>* row, double factor, std::complex<double>* table, int n, int s);

/// Above this many photons the level tables below would take more than 16 MiB: the walk then steps through the
/// subset table with subsetStep.
inline constexpr int kMaxLevelPhotons = 16;

/// The subset amplitudes split by level (the number of unplaced photons), in real and imaginary planes, for the
/// vectorised per-photon step. Level L holds its C(n, L) values in ascending mask order. The values of the level
/// of depth d (n - d photons unplaced) are also spread out into n rows, row j holding for every subset t of the
/// level below the value of t plus photon j (0 when t holds j), so that the next step is one weighted sum of
/// contiguous rows. Rows and values are padded to whole vectors of 8 doubles and start on cache lines, so that
/// every vector of the step lies within one line.
class SubsetLevels {
public:
    /// Level n holds 1 / sqrt(prodnfact) of the input, spread out. Requires 1 <= n <= kMaxLevelPhotons.
    explicit SubsetLevels(const FockState& input);

    /// The values of depth `depth` (1 to n) after a photon with weights w (one per input photon, the factor of
    /// its mode's count included) was placed: sum over j of w[j] times row j of depth - 1.
    void combine(int depth, const double* wRe, const double* wIm);
    /// Spreads the values of depth `depth` (below n) out into its rows, for the step of the next photon.
    void spread(int depth);

    /// Value i of depth `depth` (the entry of the i-th subset of its level).
    std::complex<double> value(int depth, int64_t i) const { return {valuesRe_[depth][i], valuesIm_[depth][i]}; }
    const double* valuesRe(int depth) const { return valuesRe_[depth].data(); }
    const double* valuesIm(int depth) const { return valuesIm_[depth].data(); }
    /// The rows spread at `depth`, each of stride(n - depth - 1) entries.
    const double* rowsRe(int depth) const { return rowsRe_[depth].data(); }
    const double* rowsIm(int depth) const { return rowsIm_[depth].data(); }
    int64_t stride(int level) const { return stride_[level]; }

private:
    int n_;
    std::vector<int64_t> stride_;               // per level L: C(n, L) rounded up to whole vectors
    std::vector<int64_t> size_;                 // per level L: C(n, L)
    std::vector<std::vector<uint32_t>> to_;     // per level L >= 1: where each value goes in the rows of L - 1
    std::vector<SimdVector<double>> valuesRe_;  // per depth d: level n - d
    std::vector<SimdVector<double>> valuesIm_;
    std::vector<SimdVector<double>> rowsRe_;  // per depth d < n: n rows of level n - d - 1
    std::vector<SimdVector<double>> rowsIm_;
};

/// Places the n photons one at a time in non-decreasing modes, depth first, so that complete states come out in
/// natural order. A masked walker refuses, as soon as it is placed, a photon after which the mask can no longer
/// be met (FsMask::matchAllowMissing); the mask must have m modes.
class OutputWalker {
public:
    /// A plain walker starts with one photon in mode 0; a masked one with its first accepted placement, or over.
    OutputWalker(int m, int n, const FsMask* mask);

    /// Moves to the next placement; depth() becomes 0 when the walk is over.
    void advance();
    /// Makes the next advance pass over every completion of the current prefix, for a caller that handled them
    /// all at once.
    void skipCompletions() { cursor_ = m_; }

    int depth() const { return depth_; }
    /// The mode of the photon just placed.
    int mode() const { return stack_[depth_ - 1]; }
    /// The mode of the photon placed before it, -1 for the first photon.
    int previousMode() const { return depth_ >= 2 ? stack_[depth_ - 2] : -1; }
    const std::vector<int>& counts() const { return counts_; }

private:
    bool place();  // places a photon in the cursor's mode; false (and nothing placed) when the mask refuses it

    int m_;
    int n_;
    std::vector<int> stack_;
    int cursor_ = 0;
    int depth_ = 0;
    std::vector<int> counts_;
    const FsMask* mask_;
};

}  // namespace Backend
