#pragma once
// Parallel L-BFGS trials over an optimisation problem, from random start points, keeping the best.
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "optimizer/optimization_problem.h"
#include "optimizer/trial_schedule.h"
#include "runtime/config.h"

namespace Circuit {

/// Minimises a problem's infidelity with NLopt's L-BFGS: trials from random start points run on the shared
/// thread pool, at most one per configured thread, in the order of their seeds, until max_trials have run or the
/// trial after the first one that reached the threshold has run (see TrialSchedule). The fit, the error and the
/// generator's state after a run do not depend on the number of threads. One run at a time per engine.
class CircuitOptimizerEngine {
public:
    CircuitOptimizerEngine(std::unique_ptr<ACircuitOptimizationProblem> problem, uint32_t seed);
    CircuitOptimizerEngine(const CircuitOptimizerEngine&) = delete;
    CircuitOptimizerEngine& operator=(const CircuitOptimizerEngine&) = delete;

    /// Runs up to `max_trials` trials in parallel; true when the best infidelity is below the threshold. Throws
    /// CircuitOptimizerIncompatibility "Circuit optimizer: No trial converged." when none converged, and
    /// KeyboardInterruptException "Process interrupted by user." once the interrupt flag is set (no trial starts
    /// after that). The exception of the last trial that counts reaches the caller; those of earlier trials do
    /// not, except a std::bad_alloc (ResultTooLarge when L-BFGS's storage cannot be had), which ends the run with
    /// no fit and the generator where the run found it.
    bool optimize(int32_t max_trials);
    /// One trial from `first_guess` on the calling thread. Throws std::runtime_error "First guess size does not
    /// match the number of parameters" for a non-empty guess of the wrong length, then as above.
    bool optimize(std::vector<double> first_guess);
    /// A copy of the problem's circuit with the best values set: the flattened template, every variable fixed.
    std::shared_ptr<CompositeCircuit> resultCircuit();
    double bestInfidelity() const { return best_; }

    double threshold = 1e-6;           ///< the stop value of every trial
    double maxTimePerTrial = 600.0;    ///< seconds; 0 or less: no limit
    int32_t maxEvalPerTrial = 200000;  ///< objective evaluations; 0 or less: no limit

private:
    std::vector<double> randomStart(uint32_t trialSeed) const;
    // One trial from x, stopped (abandoned) once `abandon` is set; what it threw is in the outcome.
    TrialOutcome runTrial(std::vector<double> x, const std::atomic<bool>* abandon) const;
    // Records the best fit of the last run (1 and no point before any converged).
    void keep(double f, std::vector<double> x);

    std::unique_ptr<ACircuitOptimizationProblem> problem_;
    std::mt19937 generator_;
    double best_ = 1.0;
    std::vector<double> bestParameters_;
};

}  // namespace Circuit
