#pragma once
// Runners that draw output states of n photons sent through an m-mode interferometer, photon by photon: the
// photons are put in random order and each one's output mode is drawn with weights |perm|^2 of the sub-matrices
// over the modes drawn so far, all candidate modes of a step at once from the row-deleted sub-permanents.
//
// One runner per thread: a runner is never shared while it samples. Give it a photon matrix with setUnitary or
// setMatrix (at least one photon), then call sample, or sampleLoop from several runners on a shared countdown.
#include <Eigen/Core>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/permanent_sub.h"
#include "matrix/matrix.h"
#include "runtime/interrupt.h"
#include "runtime/parallel_run.h"
#include "states/fock_state.h"

namespace Backend {

/// The photon matrix of `input` through `unitary`: one row per photon, photons in ascending order of their input
/// modes, the row of a photon in mode i being column i of the unitary (A[r][k] = U[k][i]).
/// Throws backend_errors::sizesMismatch (std::runtime_error) unless the unitary is input.m() x input.m().
ComplexMatrix photonMatrix(const ComplexMatrix& unitary, const FockState& input);

/// The message of a draw whose weights are all zero (or not finite).
inline constexpr const char* kNoWeightMessage =
    "Clifford2017: every output mode has probability 0 (is the matrix degenerate?)";

/// One sampling worker. Owned and used by one thread at a time.
struct ICliffordRunner {
    virtual ~ICliffordRunner() = default;

    /// One output state of m modes and n photons, drawn from the calling thread's random_engine(). Leaves the
    /// photon order and the rows of the photon matrix permuted for the next sample. Throws
    /// KeyboardInterruptException when a stop (interruptRequested() or the flag given to setStop) is seen inside
    /// a sub-permanent walk, and std::runtime_error (kNoWeightMessage) when a step has no mode of positive weight.
    virtual FockState sample() = 0;

    /// Claims samples from `countdown` by compare-and-swap (never below 0; slices of 1/1024 of what is left, one
    /// at a time near the end or in a bounded `slice`) and appends each to `list`, until the countdown is 0 or a
    /// stop (interruptRequested() or the flag given to setStop) is seen, then returns true; a stop seen inside a
    /// sample drops that sample. Returns false after a sample that found `slice` over, to be called again. When
    /// `drawn` is given it is incremented after each append, so that another thread can follow the count.
    virtual bool sampleLoop(std::atomic<uint32_t>* countdown, std::vector<FockState>* list,
                            std::atomic<uint32_t>* drawn = nullptr, const TaskSlice& slice = {}) = 0;

    /// The stop request of the run this runner works for, polled beside interruptRequested() between samples and
    /// inside the sub-permanent walks; null for none. Set it back to null before the flag goes.
    virtual void setStop(const std::atomic<bool>* stop) = 0;

    /// Builds the photon matrix of `input` through `unitary` (see photonMatrix) and resets the photon order.
    virtual void setUnitary(const ComplexMatrix& unitary, const FockState& input) = 0;

    /// Takes a photon matrix (one row per photon, one column per mode) and resets the photon order.
    /// Throws std::invalid_argument beyond 256 columns (modes) or 63 rows (photons).
    virtual void setMatrix(const ComplexMatrix& photons) = 0;

    /// Puts the photon order and the row order back where setUnitary or setMatrix left them, so that the same
    /// seed on the thread draws the same samples again.
    virtual void restart() = 0;
};

/// Precision tags of Clifford2017CPU.
struct SinglePrecision {
    using Real = float;
};
struct DoublePrecision {
    using Real = double;
};

/// The runner in complex float (SinglePrecision) or complex double (DoublePrecision): sub-permanents, amplitudes
/// and squared moduli in that precision, the draws in double.
template <class P>
class Clifford2017CPU final : public ICliffordRunner {
public:
    using Real = typename P::Real;
    using Element = std::complex<Real>;

    FockState sample() override;
    bool sampleLoop(std::atomic<uint32_t>* countdown, std::vector<FockState>* list,
                    std::atomic<uint32_t>* drawn = nullptr, const TaskSlice& slice = {}) override;
    void setUnitary(const ComplexMatrix& unitary, const FockState& input) override;
    void setMatrix(const ComplexMatrix& photons) override;
    void restart() override;
    void setStop(const std::atomic<bool>* stop) override { workspace_.stop = stop; }

private:
    bool stopRequested() const {
        return interruptRequested() || (workspace_.stop != nullptr && workspace_.stop->load(std::memory_order_relaxed));
    }
    void resize(int64_t photons, int64_t modes);  // throws beyond 63 photons or 256 modes
    void permuteRows();
    uint32_t draw();  // from weights_, throws when none is positive

    std::vector<int32_t> modes_;                   // output mode of each photon, in drawing order
    std::vector<std::vector<Element>> work_;       // entry t: (t + 2) x (t + 1), columns of the drawn modes
    std::vector<Element> subPermanents_;           // the k sub-permanents of the current step
    std::vector<Real> amplitudeRe_, amplitudeIm_;  // candidate amplitudes of the current step, m each
    std::vector<double> weights_;                  // their squared moduli, then cumulative sums
    std::vector<int32_t> order_;                   // photon order, reshuffled by every sample
    std::vector<int32_t> rowOf_;                   // row r of the permuted photon matrix is stored row rowOf_[r]
    std::vector<int32_t> moved_;                   // scratch for rowOf_ while the rows move
    std::vector<Real> photonRe_, photonIm_;        // photon matrix as given, n x m row-major, in two planes
    std::vector<uint8_t> code_;                    // scratch for the sorted output modes
    SubPermanentWorkspace<Element> workspace_;
    int32_t m_ = 0;
    int32_t n_ = 0;
};

extern template class Clifford2017CPU<SinglePrecision>;
extern template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
