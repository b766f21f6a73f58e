#pragma once
// The problem the circuit optimizer minimises: the infidelity between a template interferometer's unitary and a
// target, with its analytic gradient with respect to the template's free phases and beam-splitter angles.
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_visitor.h"
#include "circuit/composite_circuit.h"
#include "matrix/matrix.h"

namespace Circuit {

/// A template or an input the circuit optimizer cannot handle; reaches Python as RuntimeError.
class CircuitOptimizerIncompatibility : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One component of the flattened template as the problem sees it: its place, and either its fixed unitary or
/// the kind of its one variable (a phase shifter's phase or a beam splitter's angle) with the beam splitter's
/// fixed phases. Visiting the component at construction decides which; the wrapper keeps no pointer to it.
class ComponentWrapper : public ICircuitVisitor {
public:
    enum class Kind { Fixed, PhaseShifter, BeamSplitter_H, BeamSplitter_Ry, BeamSplitter_Rx };

    /// Classifies `component`, placed at `position`. Throws CircuitOptimizerIncompatibility for a composite, for
    /// a beam splitter phase without a value (naming it), and std::invalid_argument for a fixed component whose
    /// matrix is not square of its mode count (a polarization unitary).
    ComponentWrapper(uint32_t position, ACircuit& component);

    void visit(Barrier& component) override;
    void visit(Permutation& component) override;
    void visit(Unitary& component) override;
    void visit(CompositeCircuit& component) override;
    void visit(PhaseShifter& component) override;
    void visit(BeamSplitter_H& component) override;
    void visit(BeamSplitter_Ry& component) override;
    void visit(BeamSplitter_Rx& component) override;

    /// Stores the component's unitary and its adjoint; the wrapper becomes fixed.
    void fix(ACircuit& component);

    uint32_t position = 0;
    uint32_t modes = 0;
    bool fixed = false;
    Kind kind = Kind::Fixed;
    Backend::ComplexMatrix unitary;         ///< fixed wrappers only
    Backend::ComplexMatrix unitaryAdjoint;  ///< fixed wrappers only
    double value = 0.0;                     ///< the variable's current value (variable wrappers)
    /// A variable beam splitter's fixed phases: top-left, bottom-left (inputs), top-right, bottom-right (outputs).
    double phases[4] = {0.0, 0.0, 0.0, 0.0};
    /// The free parameter of a variable wrapper, only while the problem is being built.
    std::shared_ptr<Symb::Parameter> variable;

private:
    void visitBeamSplitter(ABeamSplitter& component, Kind kind);
};

/// An optimisation problem over the free variables of a flattened template.
class ACircuitOptimizationProblem {
public:
    /// Throws CircuitOptimizerIncompatibility for the size mismatches (target rows against template modes, then a
    /// target that is not square).
    ACircuitOptimizationProblem(Backend::ComplexMatrix reference, std::shared_ptr<CompositeCircuit> circuit);
    ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other);
    ACircuitOptimizationProblem& operator=(const ACircuitOptimizationProblem&) = delete;
    virtual ~ACircuitOptimizationProblem() = default;

    /// An independent copy (its own circuit, parameters and scratch).
    virtual std::unique_ptr<ACircuitOptimizationProblem> clone() const = 0;
    /// The infidelity of `u`, the unitary of the problem's circuit.
    virtual double value(const Backend::ComplexMatrix& u) = 0;
    /// The gradient at `u`, one entry per variable wrapper; the wrapper values must be those `u` was made with.
    virtual std::vector<double> gradient(const Backend::ComplexMatrix& u) = 0;
    /// The value at `x` (nFreeVariables() entries) and, when `grad` is not null, the gradient written to it, from
    /// the wrappers alone: no circuit is touched and nothing is allocated.
    virtual double evaluate(const double* x, double* grad) = 0;

    /// Sets variable group i of the circuit to values[i] and returns the circuit. Throws std::runtime_error
    /// "ACircuit::setAllVariableValues: invalid values size" unless there is one value per group.
    std::shared_ptr<CompositeCircuit> setVariableValues(const std::vector<double>& values);
    /// Gives the i-th variable wrapper values[i]. Throws std::out_of_range "invalid vector subscript" when there
    /// are fewer values than variable wrappers; surplus values are ignored.
    void setWrapperValues(const std::vector<double>& values);
    int32_t nFreeVariables() const { return nFreeVariables_; }
    int32_t modeCount() const { return modeCount_; }
    const std::shared_ptr<CompositeCircuit>& circuit() const { return circuit_; }
    const std::vector<ComponentWrapper>& wrappers() const { return wrappers_; }

protected:
    int32_t modeCount_;
    int32_t nFreeVariables_;
    Backend::ComplexMatrix reference_;
    Backend::ComplexMatrix referenceAdjoint_;
    std::vector<ComponentWrapper> wrappers_;
    std::shared_ptr<CompositeCircuit> circuit_;
};

/// The infidelity 1 - |Tr(R^dagger U)|^2 / N^2, R the target with the columns of the empty modes zeroed and N the
/// number of modes that are not empty, with its gradient by one sweep over the components.
class CircuitOptimizationFidelity final : public ACircuitOptimizationProblem {
public:
    /// Flattens `templateCircuit` and builds the problem. Throws CircuitOptimizerIncompatibility for the size
    /// mismatches, for a template outside the optimizer's form (a beam splitter phase without a value, a variable
    /// name shared by several components) and when every mode is empty; std::invalid_argument for a target entry
    /// that is not finite and for a component whose matrix does not fit its modes.
    CircuitOptimizationFidelity(const Backend::ComplexMatrix& target,
                                const std::shared_ptr<CompositeCircuit>& templateCircuit,
                                const std::vector<int>& emptyModes);
    CircuitOptimizationFidelity(const CircuitOptimizationFidelity& other) = default;

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override;
    double value(const Backend::ComplexMatrix& u) override;
    std::vector<double> gradient(const Backend::ComplexMatrix& u) override;
    double evaluate(const double* x, double* grad) override;

    /// N, the number of modes that are not empty.
    uint64_t nonEmptyModes() const { return nonEmpty_; }

private:
    using cdouble = std::complex<double>;

    /// The 2x2 block of a variable beam splitter at angle `theta` (phases included), and its derivative.
    static void beamSplitterBlocks(const ComponentWrapper& w, double theta, cdouble b[4], cdouble d[4]);
    /// Tr(R^dagger U) over the scratch unitary.
    cdouble trace() const;
    /// The unitary of the wrappers' current values into the scratch unitary.
    void multiplyOut();
    /// The sweep: writes one entry per variable wrapper to `grad`, from the scratch unitary and conj(T).
    void sweep(cdouble conjTrace, double* grad);
    double infidelity(cdouble t) const;

    uint64_t nonEmpty_ = 0;
    Backend::ComplexMatrix u_;  ///< scratch: the unitary of the current values
    Backend::ComplexMatrix m_;  ///< scratch: the running product of the sweep
};

}  // namespace Circuit
