#include "optimizer/optimizer_engine.h"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "optimizer/lbfgs_storage.h"
#include "runtime/interrupt.h"
#include "runtime/parallel_run.h"
#include "runtime/random_draws.h"

namespace Circuit {

namespace {

constexpr const char* kNoTrialConverged = "Circuit optimizer: No trial converged.";

/// What the objective needs, and what it leaves for the trial: no exception may cross NLopt's C frames, so the
/// objective stores it, stops the run and the trial rethrows it once NLopt has returned.
struct ObjectiveData {
    ACircuitOptimizationProblem* problem;
    nlopt_opt opt;
    const std::atomic<bool>* abandon;  // set when the trial no longer counts; may be null
    LbfgsReservation* reservation;     // released by the first call: L-BFGS has its storage by then
    std::exception_ptr error;
    bool interrupted = false;
    bool abandoned = false;
};

double objective(unsigned n, const double* x, double* grad, void* data) {
    auto* d = static_cast<ObjectiveData*>(data);
    if (d == nullptr) return 1.0;  // NLopt always passes the data it was given
    if (d->reservation != nullptr) d->reservation->release();
    try {
        if (x == nullptr && n > 0) throw CircuitOptimizerIncompatibility("Bad inputs");
        if (interruptRequested()) {
            d->interrupted = true;
            nlopt_force_stop(d->opt);
            return 1.0;
        }
        if (d->abandon != nullptr && d->abandon->load(std::memory_order_relaxed)) {
            d->abandoned = true;
            nlopt_force_stop(d->opt);
            return 1.0;
        }
        return d->problem->evaluate(x, grad);
    } catch (...) {
        d->error = std::current_exception();
        nlopt_force_stop(d->opt);
        return 1.0;
    }
}

struct OptDeleter {
    void operator()(nlopt_opt opt) const { nlopt_destroy(opt); }
};

/// Throws std::bad_alloc when NLopt reports that it could not allocate. Its other failures are left as they were:
/// the setters here get values they accept, and the trial judges a run by its result.
void requireMemory(nlopt_result result) {
    if (result == NLOPT_OUT_OF_MEMORY) throw std::bad_alloc();
}

}  // namespace

CircuitOptimizerEngine::CircuitOptimizerEngine(std::unique_ptr<ACircuitOptimizationProblem> problem, uint32_t seed)
    : problem_(std::move(problem)), generator_(seed) {}

std::vector<double> CircuitOptimizerEngine::randomStart(uint32_t trialSeed) const {
    std::mt19937 g(trialSeed);
    std::vector<double> x(static_cast<std::size_t>(std::max(problem_->nFreeVariables(), 0)));
    for (double& v : x) v = 6.283185307179586 * draws::uniformDouble(g);
    return x;
}

TrialOutcome CircuitOptimizerEngine::runTrial(std::vector<double> x, const std::atomic<bool>* abandon) const {
    TrialOutcome outcome;
    try {
        const auto n = static_cast<unsigned>(std::max(problem_->nFreeVariables(), 0));
        std::unique_ptr<std::remove_pointer_t<nlopt_opt>, OptDeleter> opt(nlopt_create(NLOPT_LD_LBFGS, n));
        if (!opt) throw std::bad_alloc();
        std::unique_ptr<ACircuitOptimizationProblem> problem = problem_->clone();
        ObjectiveData data{problem.get(), opt.get(), abandon, nullptr, nullptr, false, false};
        requireMemory(nlopt_set_min_objective(opt.get(), objective, &data));
        requireMemory(nlopt_set_lower_bounds1(opt.get(), -HUGE_VAL));
        requireMemory(nlopt_set_upper_bounds1(opt.get(), HUGE_VAL));
        requireMemory(nlopt_set_xtol_rel(opt.get(), 1e-16));
        requireMemory(nlopt_set_ftol_rel(opt.get(), 1e-16));
        requireMemory(nlopt_set_stopval(opt.get(), threshold));
        requireMemory(nlopt_set_maxeval(opt.get(), maxEvalPerTrial));
        requireMemory(nlopt_set_maxtime(opt.get(), maxTimePerTrial));
        // A parameter takes heap entries, and NLopt counts the new one before it has them: when they cannot be
        // had, the run and nlopt_destroy would read the list through a null pointer, so the object is given up.
        if (nlopt_set_param(opt.get(), "tolg", 1e-16) == NLOPT_OUT_OF_MEMORY) {
            (void)opt.release();
            throw std::bad_alloc();
        }
        // The storage NLopt would choose, set here so that its size is known before the run: the reservation makes
        // sure it can be had, so that a fit never depends on the memory left (see LbfgsReservation).
        std::optional<LbfgsReservation> reservation;
        if (n > 0) {
            const unsigned storage = lbfgsVectorStorage(n, maxEvalPerTrial);
            requireMemory(nlopt_set_vector_storage(opt.get(), storage));
            data.reservation = &reservation.emplace(n, storage);
        }

        double f = 1.0;
        const nlopt_result result = nlopt_optimize(opt.get(), x.empty() ? nullptr : x.data(), &f);
        reservation.reset();
        opt.reset();
        problem.reset();
        if (data.error) std::rethrow_exception(data.error);
        // A trial that saw the flag never counts, whatever NLopt made of the forced stop.
        outcome.interrupted = data.interrupted;
        if (data.interrupted) throw KeyboardInterruptException(kInterruptedByUser);
        outcome.abandoned = data.abandoned;
        if (data.abandoned) return outcome;
        // What the run could not allocate, L-BFGS's block once even its memoryless fallback found none included.
        requireMemory(result);
        if (result == NLOPT_FORCED_STOP) throw KeyboardInterruptException(kInterruptedByUser);
        if (result < NLOPT_SUCCESS || result > NLOPT_XTOL_REACHED) return outcome;
        outcome.converged = true;
        outcome.reached = f < threshold;
        outcome.f = f;
        outcome.x = std::move(x);
    } catch (const std::bad_alloc&) {
        outcome.error = std::current_exception();
        outcome.outOfMemory = true;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

void CircuitOptimizerEngine::keep(double f, std::vector<double> x) {
    best_ = f;
    bestParameters_ = std::move(x);
}

bool CircuitOptimizerEngine::optimize(int32_t max_trials) {
    keep(1.0, {});
    if (max_trials <= 0) throw CircuitOptimizerIncompatibility(kNoTrialConverged);
    const auto slots =
        static_cast<std::size_t>(std::min<int64_t>(max_trials, static_cast<int64_t>(effectiveThreadCount())));
    TrialSchedule schedule(max_trials, slots, generator_);
    std::atomic<bool> stop{false};
    runParallel(
        slots,
        [&](std::size_t slot, const TaskSlice&) {
            while (const auto claim = schedule.claim(slot, stop))
                schedule.finish(slot, claim->index, runTrial(randomStart(claim->seed), &schedule.abandoned(slot)));
            return true;
        },
        stop);
    schedule.settleGenerator();
    // A trial short of memory leaves no fit: without that trial it would not be the seeded one.
    if (schedule.memoryError()) std::rethrow_exception(schedule.memoryError());
    if (schedule.convergedCount() > 0) keep(schedule.best(), schedule.bestPoint());
    if (schedule.lastError()) std::rethrow_exception(schedule.lastError());
    if (schedule.interrupted()) throw KeyboardInterruptException(kInterruptedByUser);
    if (schedule.convergedCount() == 0) throw CircuitOptimizerIncompatibility(kNoTrialConverged);
    return best_ < threshold;
}

bool CircuitOptimizerEngine::optimize(std::vector<double> first_guess) {
    if (!first_guess.empty() && first_guess.size() != static_cast<std::size_t>(problem_->nFreeVariables()))
        throw std::runtime_error("First guess size does not match the number of parameters");
    keep(1.0, {});
    TrialOutcome outcome = runTrial(std::move(first_guess), nullptr);
    if (outcome.converged && outcome.f < 1.0) keep(outcome.f, std::move(outcome.x));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (!outcome.converged) throw CircuitOptimizerIncompatibility(kNoTrialConverged);
    return best_ < threshold;
}

std::shared_ptr<CompositeCircuit> CircuitOptimizerEngine::resultCircuit() {
    return std::make_shared<CompositeCircuit>(*problem_->setVariableValues(bestParameters_));
}

}  // namespace Circuit
