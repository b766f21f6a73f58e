#include <gtest/gtest.h>
#include <nlopt.h>

#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "circuit/composite_circuit.h"
#include "optimizer/lbfgs_storage.h"
#include "optimizer/optimization_problem.h"
#include "optimizer/optimizer_engine.h"
#include "optimizer/trial_schedule.h"

namespace {

using Backend::ComplexMatrix;
using Circuit::CircuitOptimizationFidelity;
using Circuit::CompositeCircuit;
using cdouble = std::complex<double>;

std::shared_ptr<Symb::Parameter> var(const std::string& name) { return std::make_shared<Symb::Parameter>(name); }
std::shared_ptr<Symb::Parameter> val(double v) { return std::make_shared<Symb::Parameter>(v); }

template <class BS>
std::shared_ptr<Circuit::ACircuit> splitter(const std::string& theta, const double phases[4]) {
    return std::make_shared<BS>(var(theta), val(phases[0]), val(phases[1]), val(phases[2]), val(phases[3]));
}

ComplexMatrix haar(int n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal;
    ComplexMatrix z(n, n);
    for (int i = 0; i < n * n; ++i) z.data()[i] = {normal(g), normal(g)};
    Eigen::HouseholderQR<ComplexMatrix> qr(z);
    return qr.householderQ();
}

/// Value and gradient at x the long way: values into the circuit, its unitary, then the problem.
double valueAt(CircuitOptimizationFidelity& p, const std::vector<double>& x, std::vector<double>* grad = nullptr) {
    const ComplexMatrix u = p.setVariableValues(x)->computeUnitary();
    if (grad) {
        p.setWrapperValues(x);
        *grad = p.gradient(u);
    }
    return p.value(u);
}

TEST(CircuitOptimizationFidelity, TwoModePhaseShifter) {
    auto c = std::make_shared<CompositeCircuit>(2, "");
    c->add(0, std::make_shared<Circuit::PhaseShifter>(var("phi")));
    ComplexMatrix target = ComplexMatrix::Identity(2, 2);
    target(0, 0) = std::polar(1.0, 0.3);
    CircuitOptimizationFidelity p(target, c, {});
    for (const double phi : {0.3, 1.0, -2.0, 4.5}) {
        std::vector<double> grad;
        EXPECT_NEAR(valueAt(p, {phi}, &grad), (1 - std::cos(phi - 0.3)) / 2, 1e-14);
        ASSERT_EQ(grad.size(), 1u);
        EXPECT_NEAR(grad[0], 0.5 * std::sin(phi - 0.3), 1e-14);
        double fast[1];
        EXPECT_NEAR(p.evaluate(&phi, fast), (1 - std::cos(phi - 0.3)) / 2, 1e-14);
        EXPECT_NEAR(fast[0], grad[0], 1e-14);
    }
}

// Gradients against central differences of the value, for each convention, with zero and non-zero phases, in a
// template that also holds fixed components of one and two modes.
class Gradient : public ::testing::TestWithParam<int> {};

TEST_P(Gradient, MatchesCentralDifferences) {
    const bool phased = GetParam() % 2 == 1;
    const double zero[4] = {0, 0, 0, 0};
    const double some[4] = {0.3, -1.2, 2.0, 0.7};
    const double* ph = phased ? some : zero;
    auto c = std::make_shared<CompositeCircuit>(4, "");
    c->add(0, splitter<Circuit::BeamSplitter_H>("a", ph));
    c->add(1, std::make_shared<Circuit::PhaseShifter>(var("b")));
    c->add(2, splitter<Circuit::BeamSplitter_Rx>("c", ph));
    c->add(1, std::make_shared<Circuit::BeamSplitter_Ry>(0.8));
    c->add(3, std::make_shared<Circuit::PhaseShifter>(0.4));
    c->add(1, splitter<Circuit::BeamSplitter_Ry>("d", ph));
    c->add(0, std::make_shared<Circuit::Permutation>(std::vector<int>{2, 0, 1}));
    c->add(0, splitter<Circuit::BeamSplitter_Rx>("e", ph));
    const std::vector<int> empty = GetParam() >= 2 ? std::vector<int>{1} : std::vector<int>{};
    CircuitOptimizationFidelity p(haar(4, 5), c, empty);
    const std::vector<double> x = {0.7, 1.9, -0.4, 2.6, 1.1};
    std::vector<double> grad;
    const double f = valueAt(p, x, &grad);
    ASSERT_EQ(grad.size(), x.size());
    std::vector<double> fast(x.size());
    EXPECT_NEAR(p.evaluate(x.data(), fast.data()), f, 1e-13);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = 1e-6;
        std::vector<double> up = x, down = x;
        up[i] += h;
        down[i] -= h;
        const double numeric = (valueAt(p, up) - valueAt(p, down)) / (2 * h);
        EXPECT_NEAR(grad[i], numeric, 1e-8) << i;
        EXPECT_NEAR(fast[i], grad[i], 1e-13) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(PhasesAndEmptyModes, Gradient, ::testing::Values(0, 1, 2, 3));

TEST(CircuitOptimizationFidelity, EmptyModesAndClones) {
    auto c = std::make_shared<CompositeCircuit>(4, "");
    c->add(1, std::make_shared<Circuit::PhaseShifter>(var("phi")));
    const ComplexMatrix target = haar(4, 2);
    CircuitOptimizationFidelity p(target, c, {1, 1, 7});
    EXPECT_EQ(p.nonEmptyModes(), 3u);
    auto clone = p.clone();
    // Column 1 does not count: the identity with any phase on mode 1 has the same value.
    const double a = valueAt(p, {0.0}), b = valueAt(p, {2.0});
    EXPECT_NEAR(a, b, 1e-14);
    cdouble t = 0;
    for (int i = 0; i < 4; ++i)
        if (i != 1) t += std::conj(target(i, i));
    EXPECT_NEAR(a, 1 - std::norm(t) / 9.0, 1e-14);

    clone->setVariableValues({1.5});
    const auto source = std::dynamic_pointer_cast<Circuit::PhaseShifter>(p.circuit()->components().front().second);
    EXPECT_DOUBLE_EQ(source->getParameter(0)->value(), 2.0);  // the source keeps its own value
    const double x = 0.5;
    EXPECT_NEAR(clone->evaluate(&x, nullptr), p.evaluate(&x, nullptr), 0.0);
}

TEST(CircuitOptimizerEngine, SameSeedSameRun) {
    auto c = std::make_shared<CompositeCircuit>(2, "");
    c->add(0, std::make_shared<Circuit::PhaseShifter>(var("a")));
    c->add(0, std::make_shared<Circuit::BeamSplitter_Rx>(var("t"), val(0), val(0), val(0), val(0)));
    // A target the template reaches: itself at a = 0.7, t = 1.3.
    CompositeCircuit at(2, "");
    at.add(0, std::make_shared<Circuit::PhaseShifter>(0.7));
    at.add(0, std::make_shared<Circuit::BeamSplitter_Rx>(1.3));
    const ComplexMatrix target = at.computeUnitary();
    auto run = [&](uint32_t seed) {
        Circuit::CircuitOptimizerEngine engine(
            std::make_unique<CircuitOptimizationFidelity>(target, c, std::vector<int>{}), seed);
        engine.threshold = 1e-12;
        EXPECT_TRUE(engine.optimize(3));
        const double best = engine.bestInfidelity();
        const ComplexMatrix u = engine.resultCircuit()->computeUnitary();
        cdouble t = (target.adjoint() * u).trace();
        EXPECT_NEAR(1 - std::norm(t) / 4.0, best, 1e-12);
        return best;
    };
    EXPECT_EQ(run(4), run(4));
}

/// Where L-BFGS ends on sum_i (1 + i mod 97)^2 (x_i - 1)^2 from 0, a quadratic it needs many steps for, with
/// `storage` past steps or, at 0, as many as NLopt chooses.
std::vector<double> lbfgsEnd(unsigned n, int32_t maxEval, unsigned storage) {
    nlopt_opt opt = nlopt_create(NLOPT_LD_LBFGS, n);
    nlopt_set_min_objective(
        opt,
        [](unsigned m, const double* x, double* grad, void*) {
            double f = 0;
            for (unsigned i = 0; i < m; ++i) {
                const double c = (1 + i % 97) * (1 + i % 97);
                f += c * (x[i] - 1) * (x[i] - 1);
                if (grad) grad[i] = 2 * c * (x[i] - 1);
            }
            return f;
        },
        nullptr);
    nlopt_set_maxeval(opt, maxEval);
    nlopt_set_ftol_rel(opt, 1e-15);
    if (storage > 0) nlopt_set_vector_storage(opt, storage);
    std::vector<double> x(n, 0.0);
    double f = 0;
    EXPECT_GT(nlopt_optimize(opt, x.data(), &f), 0);
    nlopt_destroy(opt);
    return x;
}

struct StorageCase {
    unsigned n;
    int32_t maxEval;
    unsigned storage;
};

class LbfgsStorage : public ::testing::TestWithParam<StorageCase> {};

// The storage we set is the one NLopt picks: the same steps, to the last bit, where fewer or more would differ.
TEST_P(LbfgsStorage, IsTheOneNLoptChooses) {
    const auto [n, maxEval, storage] = GetParam();
    ASSERT_EQ(Circuit::lbfgsVectorStorage(n, maxEval), storage);
    const auto chosen = lbfgsEnd(n, maxEval, 0);
    EXPECT_EQ(lbfgsEnd(n, maxEval, storage), chosen);
    EXPECT_NE(lbfgsEnd(n, maxEval, storage + 1), chosen);
    if (storage > 1) {
        EXPECT_NE(lbfgsEnd(n, maxEval, storage - 1), chosen);
    }
}

INSTANTIATE_TEST_SUITE_P(Optimizer, LbfgsStorage,
                         ::testing::Values(StorageCase{131072, 30, 10},  // 10 MiB of vectors, 10 steps
                                           StorageCase{100000, 30, 13},  // rounded down
                                           StorageCase{36, -1, 1}));     // a negative cap: one step, and no cap

TEST(LbfgsWorkBytes, AreWhatNLoptAllocates) {
    // What NLopt 2.7 was seen asking malloc for.
    EXPECT_EQ(Circuit::lbfgsWorkBytes(36, Circuit::lbfgsVectorStorage(36, 200000)), 21554688u);
    EXPECT_EQ(Circuit::lbfgsWorkBytes(36, Circuit::lbfgsVectorStorage(36, 1000)), 593152u);
    EXPECT_EQ(Circuit::lbfgsWorkBytes(200000, Circuit::lbfgsVectorStorage(200000, 0)), 41600000u);
    EXPECT_EQ(Circuit::lbfgsWorkBytes(36, 1), 2304u);
}

/// How trial i of the schedule tests ends: failures, a fit above the threshold (1), two that reach it (3 and 5)
/// and an error in trial 4, the last trial that counts once trial 3 reached the threshold.
Circuit::TrialOutcome scripted(int64_t i) {
    Circuit::TrialOutcome o;
    if (i == 1 || i == 3 || i == 5) {
        o.converged = true;
        o.reached = i != 1;
        o.f = i == 1 ? 1e-3 : i == 3 ? 1e-12 : 1e-14;
        o.x = {static_cast<double>(i)};
    }
    if (i == 4) o.error = std::make_exception_ptr(std::length_error("trial 4"));
    return o;
}

struct Folded {
    int64_t counted;
    int32_t converged;
    double best;
    std::vector<double> point;
    bool error;
    std::mt19937 generator;
};

Folded fold(Circuit::TrialSchedule& s, std::mt19937& g) {
    s.settleGenerator();
    return {s.counted(), s.convergedCount(), s.best(), s.bestPoint(), s.lastError() != nullptr, g};
}

TEST(TrialSchedule, ResultDoesNotDependOnTheOrderTrialsEndIn) {
    const std::atomic<bool> stop{false};
    // One slot: trials 0 .. 4 run, trial 3 being the first to reach the threshold and trial 4 the last that counts.
    std::mt19937 g1(77);
    Circuit::TrialSchedule one(50, 1, g1);
    std::mt19937 draws(77);
    std::vector<uint32_t> seeds(8);
    for (auto& seed : seeds) seed = static_cast<uint32_t>(draws());  // trial i is seeded with draw i
    while (const auto c = one.claim(0, stop)) {
        EXPECT_EQ(c->seed, seeds.at(static_cast<std::size_t>(c->index)));
        one.finish(0, c->index, scripted(c->index));
    }
    const Folded a = fold(one, g1);
    EXPECT_EQ(a.counted, 5);
    EXPECT_EQ(a.converged, 2);
    EXPECT_EQ(a.best, 1e-12);
    EXPECT_EQ(a.point, std::vector<double>{3.0});  // trial 5 did not count
    EXPECT_TRUE(a.error);                          // the error of trial 4, the last that counts

    // Four slots, trials ending out of order: 5 reaches the threshold first and is dropped once 3 does.
    std::mt19937 g3(77);
    Circuit::TrialSchedule four(50, 4, g3);
    auto claim = [&](std::size_t slot, int64_t expected) {
        const auto c = four.claim(slot, stop);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->index, expected);
        EXPECT_EQ(c->seed, seeds.at(static_cast<std::size_t>(expected)));
    };
    claim(0, 0);
    claim(1, 1);
    four.finish(1, 1, scripted(1));  // a fit above the threshold: trials may now run ahead
    claim(1, 2);
    claim(2, 3);
    four.finish(1, 2, scripted(2));
    claim(1, 4);
    four.finish(1, 4, scripted(4));
    claim(1, 5);
    four.finish(1, 5, scripted(5));  // for now trial 6 is the last that counts
    claim(1, 6);
    four.finish(2, 3, scripted(3));  // now trial 4 is: trial 6 no longer counts
    EXPECT_TRUE(four.abandoned(1).load());
    EXPECT_FALSE(four.claim(2, stop).has_value());
    Circuit::TrialOutcome stopped;
    stopped.abandoned = true;
    four.finish(1, 6, stopped);
    four.finish(0, 0, scripted(0));
    const Folded b = fold(four, g3);
    EXPECT_EQ(b.counted, a.counted);
    EXPECT_EQ(b.converged, a.converged);
    EXPECT_EQ(b.best, a.best);
    EXPECT_EQ(b.point, a.point);
    EXPECT_EQ(b.error, a.error);
    EXPECT_EQ(b.generator, a.generator);  // where one slot left it, past five seeds
    std::mt19937 past(77);
    past.discard(5);
    EXPECT_EQ(b.generator, past);
}

TEST(TrialSchedule, OnlyTheFirstTwoTrialsStartUntilOneFails) {
    const std::atomic<bool> stop{false};
    std::mt19937 g(3);
    Circuit::TrialSchedule s(50, 4, g);
    ASSERT_EQ(s.claim(0, stop)->index, 0);
    ASSERT_EQ(s.claim(1, stop)->index, 1);
    Circuit::TrialOutcome reached;
    reached.converged = reached.reached = true;
    reached.f = 1e-13;
    s.finish(0, 0, reached);  // trial 1 is the last that counts: nothing else ever starts
    EXPECT_FALSE(s.claim(2, stop).has_value());
    EXPECT_FALSE(s.claim(0, stop).has_value());
    s.finish(1, 1, Circuit::TrialOutcome{});
    EXPECT_EQ(s.counted(), 2);
    EXPECT_EQ(s.convergedCount(), 1);
}

TEST(TrialSchedule, ATrialThatCountsAndRunsOutOfMemoryEndsTheRun) {
    const std::atomic<bool> stop{false};
    std::mt19937 g(3);
    Circuit::TrialSchedule s(50, 1, g);
    ASSERT_EQ(s.claim(0, stop)->index, 0);
    s.finish(0, 0, Circuit::TrialOutcome{});  // a failure: trials may run ahead
    ASSERT_EQ(s.claim(0, stop)->index, 1);
    Circuit::TrialOutcome outOfMemory;
    outOfMemory.error = std::make_exception_ptr(std::bad_alloc());
    outOfMemory.outOfMemory = true;
    s.finish(0, 1, outOfMemory);
    EXPECT_FALSE(s.claim(0, stop).has_value());
    EXPECT_TRUE(s.memoryError() != nullptr);
    s.settleGenerator();
    EXPECT_EQ(g, std::mt19937(3));  // where the run found it: a run with more memory draws the same seeds
}

}  // namespace
