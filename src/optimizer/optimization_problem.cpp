/*
 * Builds the infidelity problem for a flattened template and evaluates it with its analytic
 * gradient. Each component is visited once into a ComponentWrapper, which keeps either its fixed
 * unitary and adjoint or the kind, value and fixed phases of its single variable. The wrappers are
 * then checked one-to-one against the circuit's variable groups. evaluate writes x into the
 * wrappers, multiplyOut rebuilds the scratch unitary from them, trace gives T = Tr(R^dagger U),
 * and sweep turns conj(T) into the gradient. trace and sweep read u_, so multiplyOut, or the copy
 * in value or gradient, must run first.
 */
#include "optimizer/optimization_problem.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Circuit {

namespace {

using cdouble = std::complex<double>;

cdouble expi(double x) { return {std::cos(x), std::sin(x)}; }

/// The convention's base matrix at angle theta (row-major 2x2) and its derivative in theta.
void baseBlocks(ComponentWrapper::Kind kind, double theta, cdouble b[4], cdouble d[4]) {
    // Blocks use the half angle, so every derivative entry carries a factor 0.5. For example,
    // BeamSplitter_H at theta = 0 gives b = [1, 0, 0, -1] and d = [0, 0.5, 0.5, 0].
    const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
    const cdouble i(0.0, 1.0);
    switch (kind) {
        case ComponentWrapper::Kind::BeamSplitter_H:
            b[0] = c, b[1] = s, b[2] = s, b[3] = -c;
            d[0] = -0.5 * s, d[1] = 0.5 * c, d[2] = 0.5 * c, d[3] = 0.5 * s;
            break;
        case ComponentWrapper::Kind::BeamSplitter_Ry:
            b[0] = c, b[1] = -s, b[2] = s, b[3] = c;
            d[0] = -0.5 * s, d[1] = -0.5 * c, d[2] = 0.5 * c, d[3] = -0.5 * s;
            break;
        default:  // Rx
            b[0] = c, b[1] = i * s, b[2] = i * s, b[3] = c;
            d[0] = -0.5 * s, d[1] = 0.5 * i * c, d[2] = 0.5 * i * c, d[3] = -0.5 * s;
            break;
    }
}

std::shared_ptr<CompositeCircuit> flattened(const std::shared_ptr<CompositeCircuit>& source) {
    return std::make_shared<CompositeCircuit>(source, true);
}

Backend::ComplexMatrix withEmptyColumns(const Backend::ComplexMatrix& target, const std::vector<int>& emptyModes) {
    // Out-of-range and repeated indices are ignored. A zeroed column drops U's entries in that
    // mode from the trace; with 3 modes and empty {2}, only columns 0 and 1 count.
    Backend::ComplexMatrix r = target;
    for (const int e : emptyModes)
        if (e >= 0 && e < r.cols()) r.col(e).setZero();
    return r;
}

/// rows (p, p+1) of the n-column row-major matrix `a` := B * rows, B row-major 2x2.
void leftMultiply2(cdouble* a, Eigen::Index n, Eigen::Index p, const cdouble b[4]) {
    // Both new rows depend on both old ones, hence the temporaries t and bt. The caller must
    // ensure p + 1 < n.
    cdouble* top = a + p * n;
    cdouble* bottom = top + n;
    for (Eigen::Index c = 0; c < n; ++c) {
        const cdouble t = top[c], bt = bottom[c];
        top[c] = b[0] * t + b[1] * bt;
        bottom[c] = b[2] * t + b[3] * bt;
    }
}

/// columns (p, p+1) of the n x n row-major matrix `a` := columns * B^dagger.
void rightMultiplyAdjoint2(cdouble* a, Eigen::Index n, Eigen::Index p, const cdouble b[4]) {
    // B^dagger(i, j) is conj(B(j, i)), so the new left column is left·conj(b0) + right·conj(b1).
    // That is why b1 and b2 appear swapped relative to leftMultiply2.
    const cdouble b0 = std::conj(b[0]), b1 = std::conj(b[1]), b2 = std::conj(b[2]), b3 = std::conj(b[3]);
    for (Eigen::Index r = 0; r < n; ++r) {
        cdouble* row = a + r * n + p;
        const cdouble left = row[0], right = row[1];
        row[0] = left * b0 + right * b1;
        row[1] = left * b2 + right * b3;
    }
}

}  // namespace

// ---- wrappers

ComponentWrapper::ComponentWrapper(uint32_t position_, ACircuit& component)
    : position(position_), modes(component.nModes()) {
    // Double dispatch: exactly one visit overload runs and decides fixed, kind, unitary and
    // variable.
    component.accept(*this);
}

void ComponentWrapper::fix(ACircuit& component) {
    unitary = component.computeUnitary();
    if (unitary.rows() != modes || unitary.cols() != modes)
        throw std::invalid_argument(fmt::format("Circuit optimizer: a {}x{} component matrix cannot act on {} modes",
                                                unitary.rows(), unitary.cols(), modes));
    // The adjoint is cached for sweep's general k-mode step, which undoes the component from the
    // right.
    unitaryAdjoint = unitary.adjoint();
    fixed = true;
    kind = Kind::Fixed;
}

void ComponentWrapper::visit(Barrier& component) { fix(component); }
void ComponentWrapper::visit(Permutation& component) { fix(component); }
void ComponentWrapper::visit(Unitary& component) { fix(component); }
void ComponentWrapper::visit(CompositeCircuit&) {
    // Only leaf components fit the row-block model, so a nested composite is rejected.
    throw CircuitOptimizerIncompatibility("Cannot process composite circuit");
}

void ComponentWrapper::visit(PhaseShifter& component) {
    const auto phi = component.getParameter(0);
    // A phase shifter with a fixed phase becomes a Fixed wrapper with a 1x1 unitary.
    if (phi->isFixed()) return fix(component);
    kind = Kind::PhaseShifter;
    variable = phi;
}

void ComponentWrapper::visit(BeamSplitter_H& component) { visitBeamSplitter(component, Kind::BeamSplitter_H); }
void ComponentWrapper::visit(BeamSplitter_Ry& component) { visitBeamSplitter(component, Kind::BeamSplitter_Ry); }
void ComponentWrapper::visit(BeamSplitter_Rx& component) { visitBeamSplitter(component, Kind::BeamSplitter_Rx); }

// Phases are checked before the angle, so a free phase throws even when the angle is fixed.
void ComponentWrapper::visitBeamSplitter(ABeamSplitter& component, Kind kind_) {
    // Only the angle may vary: a free phase would be a variable the gradient does not see.
    for (int k = 1; k <= 4; ++k) {
        const auto phase = component.getParameter(k);
        if (!phase->isFixed())
            throw CircuitOptimizerIncompatibility(fmt::format(
                "Circuit optimizer: the beam splitter phase \"{}\" has no value; only angles and phase shifters may "
                "vary",
                phase->name()));
        // Parameters 1 to 4 map to phases[0] to phases[3]: inputs first, then outputs.
        phases[k - 1] = phase->value();
    }
    if (component.theta()->isFixed()) return fix(component);
    kind = kind_;
    variable = component.theta();
}

// ---- the abstract problem

ACircuitOptimizationProblem::ACircuitOptimizationProblem(Backend::ComplexMatrix reference,
                                                         std::shared_ptr<CompositeCircuit> circuit)
    : modeCount_(static_cast<int32_t>(reference.rows())),
      nFreeVariables_(circuit->countFreeVariables()),
      reference_(std::move(reference)),
      referenceAdjoint_(reference_.adjoint()),
      circuit_(std::move(circuit)) {
    if (reference_.rows() != static_cast<Eigen::Index>(circuit_->nModes()))
        throw CircuitOptimizerIncompatibility("Template interferometer and reference unitary size mismatch!");
    if (reference_.rows() != reference_.cols())
        throw CircuitOptimizerIncompatibility("Reference must be a unitary matrix");
}

ACircuitOptimizationProblem::ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other)
    : modeCount_(other.modeCount_),
      nFreeVariables_(other.nFreeVariables_),
      reference_(other.reference_),
      referenceAdjoint_(other.referenceAdjoint_),
      wrappers_(other.wrappers_),
      circuit_(std::make_shared<CompositeCircuit>(*other.circuit_)) {
    // The copied pointers refer to the other problem's parameters, so they are dropped; the copy
    // gets its own circuit.
    for (auto& w : wrappers_) w.variable.reset();
}

std::shared_ptr<CompositeCircuit> ACircuitOptimizationProblem::setVariableValues(const std::vector<double>& values) {
    circuit_->setAllVariableValues(values);
    return circuit_;
}

void ACircuitOptimizationProblem::setWrapperValues(const std::vector<double>& values) {
    std::size_t i = 0;
    for (auto& w : wrappers_) {
        if (w.fixed) continue;
        // Wrappers before the failing index keep their new values when this throws.
        if (i >= values.size()) throw std::out_of_range("invalid vector subscript");
        w.value = values[i++];
    }
}

// ---- the infidelity

CircuitOptimizationFidelity::CircuitOptimizationFidelity(const Backend::ComplexMatrix& target,
                                                         const std::shared_ptr<CompositeCircuit>& templateCircuit,
                                                         const std::vector<int>& emptyModes)
    : ACircuitOptimizationProblem(withEmptyColumns(target, emptyModes), flattened(templateCircuit)) {
    if (!target.allFinite())
        throw std::invalid_argument("Circuit optimizer: the target matrix has an entry that is not finite");
    // Wrappers follow the circuit's component order, and multiplyOut applies them in that order,
    // so the first component acts first.
    for (const auto& [position, component] : circuit_->components()) wrappers_.emplace_back(position, *component);

    // Variable group i must be the variable of wrapper i: one free parameter per group, in component order.
    const auto& groups = circuit_->variables()->groups();
    std::size_t i = 0;
    for (auto& w : wrappers_) {
        if (w.fixed) continue;
        // Variable wrapper i must match group i exactly. This is what lets x[i] and grad[i] line
        // up with the circuit's variable values.
        if (i >= groups.size() || groups[i].size() != 1 || groups[i].front() != w.variable)
            throw CircuitOptimizerIncompatibility(fmt::format(
                "Circuit optimizer: the parameter \"{}\" is shared by several components", w.variable->name()));
        // The parameter is needed only for this check; afterwards wrappers carry plain values.
        w.variable.reset();
        ++i;
    }

    std::vector<bool> empty(static_cast<std::size_t>(reference_.cols()), false);
    for (const int e : emptyModes)
        if (e >= 0 && e < reference_.cols()) empty[static_cast<std::size_t>(e)] = true;
    // The vector<bool> counts each empty mode once, even if listed twice.
    for (const bool e : empty) nonEmpty_ += e ? 0 : 1;
    // Also keeps infidelity and sweep from dividing by zero.
    if (nonEmpty_ == 0) throw CircuitOptimizerIncompatibility("Circuit optimizer: every mode is empty, nothing to fit");
    u_.resize(modeCount_, modeCount_);
    m_.resize(modeCount_, modeCount_);
}

std::unique_ptr<ACircuitOptimizationProblem> CircuitOptimizationFidelity::clone() const {
    return std::make_unique<CircuitOptimizationFidelity>(*this);
}

double CircuitOptimizationFidelity::infidelity(cdouble t) const {
    // For a perfect fit with N = 2, |T| = 2, so 1 - 4/4 = 0.
    const double n = static_cast<double>(nonEmpty_ * nonEmpty_);
    return 1.0 - (t.imag() * t.imag() + t.real() * t.real()) / n;
}

CircuitOptimizationFidelity::cdouble CircuitOptimizationFidelity::trace() const {
    cdouble t = 0.0;
    const cdouble* r = reference_.data();
    const cdouble* u = u_.data();
    // The elementwise sum of conj(R_ij)·U_ij equals Tr(R^dagger U). It needs reference_ and u_ to
    // share shape and layout.
    for (Eigen::Index k = 0, size = reference_.size(); k < size; ++k) t += std::conj(r[k]) * u[k];
    return t;
}

double CircuitOptimizationFidelity::value(const Backend::ComplexMatrix& u) {
    u_ = u;
    return infidelity(trace());
}

std::vector<double> CircuitOptimizationFidelity::gradient(const Backend::ComplexMatrix& u) {
    u_ = u;
    std::size_t variables = 0;
    for (const auto& w : wrappers_) variables += w.fixed ? 0 : 1;
    std::vector<double> grad(variables, 0.0);
    // Since d|T|^2 = 2·Re(conj(T)·dT), sweep needs only conj(T) and each dT.
    sweep(std::conj(trace()), grad.data());
    return grad;
}

double CircuitOptimizationFidelity::evaluate(const double* x, double* grad) {
    std::size_t i = 0;
    // x must hold one entry per variable wrapper; nothing checks its length.
    for (auto& w : wrappers_)
        if (!w.fixed) w.value = x[i++];
    multiplyOut();
    const cdouble t = trace();
    if (grad != nullptr) sweep(std::conj(t), grad);
    return infidelity(t);
}

void CircuitOptimizationFidelity::beamSplitterBlocks(const ComponentWrapper& w, double theta, cdouble b[4],
                                                     cdouble d[4]) {
    baseBlocks(w.kind, theta, b, d);
    // Phases multiply the columns (inputs tl, bl) and the rows (outputs tr, br); each entry takes the exponential
    // of the sum, as the component's own unitary does.
    const double in[2] = {w.phases[0], w.phases[1]};
    const double out[2] = {w.phases[2], w.phases[3]};
    for (int a = 0; a < 2; ++a) {
        for (int c = 0; c < 2; ++c) {
            // A factor of e^{i·0} = 1 would change nothing, so the exponential is skipped.
            if (in[c] == 0.0 && out[a] == 0.0) continue;
            // The phases do not depend on theta, so d is scaled by the same factor as b.
            const cdouble e = expi(out[a] + in[c]);
            b[2 * a + c] *= e;
            d[2 * a + c] *= e;
        }
    }
}

void CircuitOptimizationFidelity::multiplyOut() {
    const Eigen::Index n = modeCount_;
    // Starting from identity and left-multiplying each wrapper into its rows gives U = W_last ···
    // W_first.
    u_.setIdentity();
    cdouble* u = u_.data();
    for (const auto& w : wrappers_) {
        const Eigen::Index p = w.position;
        // A one-mode component only scales row p by its phase.
        if (w.kind == ComponentWrapper::Kind::PhaseShifter || (w.fixed && w.modes == 1)) {
            const cdouble e = w.fixed ? w.unitary(0, 0) : expi(w.value);
            for (Eigen::Index j = 0; j < n; ++j) u[p * n + j] *= e;
        } else if (!w.fixed) {
            cdouble b[4], d[4];
            beamSplitterBlocks(w, w.value, b, d);
            leftMultiply2(u, n, p, b);
        } else if (w.modes == 2) {
            // The raw data is read as a row-major 2x2 block, like the blocks built above.
            leftMultiply2(u, n, p, w.unitary.data());
        } else if (w.modes > 0) {
            const Eigen::Index k = w.modes;
            // eval() forces a temporary, because the product reads the rows it overwrites.
            u_.middleRows(p, k) = (w.unitary * u_.middleRows(p, k)).eval();
        }
    }
}

void CircuitOptimizationFidelity::sweep(cdouble conjTrace, double* grad) {
    const Eigen::Index n = modeCount_;
    // Invariant: before each wrapper j, m_ is a cyclic rotation of R^dagger U, so its trace is T,
    // with W_j at the right end. Right-multiplying by W_j^dagger exposes W_j's slot;
    // left-multiplying by W_j moves it to the left end for the next wrapper.
    m_.noalias() = referenceAdjoint_ * u_;
    // The infidelity is 1 - |T|^2 / N^2, so each entry is -2·Re(conj(T)·dT) / N^2.
    const double scale = -2.0 / static_cast<double>(nonEmpty_ * nonEmpty_);
    cdouble* m = m_.data();
    std::size_t index = 0;
    for (const auto& w : wrappers_) {
        const Eigen::Index p = w.position;
        if (w.fixed) {
            const Eigen::Index k = w.modes;
            if (k == 1) {
                const cdouble e = w.unitary(0, 0);
                // The column times conj(e) removes W from the right; the row times e puts it on
                // the left.
                for (Eigen::Index r = 0; r < n; ++r) m[r * n + p] *= std::conj(e);
                for (Eigen::Index c = 0; c < n; ++c) m[p * n + c] *= e;
            } else if (k == 2) {
                rightMultiplyAdjoint2(m, n, p, w.unitary.data());
                leftMultiply2(m, n, p, w.unitary.data());
            } else if (k > 0) {
                m_.middleCols(p, k) = (m_.middleCols(p, k) * w.unitaryAdjoint).eval();
                m_.middleRows(p, k) = (w.unitary * m_.middleRows(p, k)).eval();
            }
            continue;
        }
        if (w.kind == ComponentWrapper::Kind::PhaseShifter) {
            const cdouble e = expi(w.value);
            for (Eigen::Index r = 0; r < n; ++r) m[r * n + p] *= std::conj(e);
            // d/dphi of e^{i phi} is i·e^{i phi}, and only entry (p, p) of dW is nonzero, so dT =
            // M[p, p]·i·e.
            const cdouble x = m[p * n + p] * cdouble(0.0, 1.0) * e;
            grad[index++] = scale * (conjTrace * x).real();
            for (Eigen::Index c = 0; c < n; ++c) m[p * n + c] *= e;
            continue;
        }
        cdouble b[4], d[4];
        beamSplitterBlocks(w, w.value, b, d);
        rightMultiplyAdjoint2(m, n, p, b);
        // Tr(M[P, P] D).
        const cdouble x =
            m[p * n + p] * d[0] + m[p * n + p + 1] * d[2] + m[(p + 1) * n + p] * d[1] + m[(p + 1) * n + p + 1] * d[3];
        grad[index++] = scale * (conjTrace * x).real();
        leftMultiply2(m, n, p, b);
    }
}

}  // namespace Circuit
