#pragma once
// Circuit components: the abstract base, beam splitters, phase shifters, barriers, unitaries and permutations.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit_visitor.h"
#include "circuit/parameter.h"
#include "matrix/matrix.h"

namespace Circuit {

/// A component acting on `nModes()` consecutive modes. Its unitary maps the amplitudes of the input modes
/// (columns) to those of the output modes (rows). Components placed in circuits are shared objects.
class ACircuit {
public:
    explicit ACircuit(uint32_t n_modes);
    ACircuit(const ACircuit&) = delete;
    ACircuit& operator=(const ACircuit&) = delete;
    virtual ~ACircuit() = default;

    /// An independent copy: new parameter objects, automatically named ones renamed.
    virtual std::shared_ptr<ACircuit> clone() const = 0;
    /// The component's matrix; throws std::runtime_error "Parameter has no value" while a parameter it reads is free.
    virtual Backend::ComplexMatrix computeUnitary() const = 0;
    /// The text form. Throws std::bad_alloc when memory runs out.
    virtual std::string describe() const = 0;
    /// Calls the visitor's operation for this component's class.
    virtual void accept(ICircuitVisitor& visitor) = 0;

    /// Appends `parameter` and registers it as a variable when it is free; an empty pointer is ignored.
    void addParameter(const std::shared_ptr<Symb::Parameter>& parameter);
    /// Merges the variable groups of `other` into this component's.
    void mergeVariables(const std::shared_ptr<ACircuit>& other);
    /// Gives every entry of variable group i the value values[i], fixing it. Throws std::runtime_error
    /// "ACircuit::setAllVariableValues: invalid values size" unless there is one value per group, before any change.
    void setAllVariableValues(const std::vector<double>& values);
    /// The number of variable groups still holding a free parameter.
    int32_t countFreeVariables() const;
    uint32_t nModes() const { return n_modes_; }
    /// The parameter at `index`; throws std::out_of_range "invalid vector subscript" outside the list.
    std::shared_ptr<Symb::Parameter> getParameter(int32_t index) const;
    const std::vector<std::shared_ptr<Symb::Parameter>>& parameters() const { return parameters_; }
    const std::shared_ptr<Symb::VariableManager>& variables() const { return variables_; }

protected:
    /// An empty stream for describe(), which throws std::bad_alloc when memory runs out: a plain stream takes a
    /// failed allocation for a failed write, and the text would come out cut short. Values go into it directly: an
    /// operator<< that formats in a stream of its own (std::complex's, and Eigen's through it) cuts them short still.
    static std::ostringstream descriptionStream();

private:
    std::vector<std::shared_ptr<Symb::Parameter>> parameters_;
    std::shared_ptr<Symb::VariableManager> variables_;
    uint32_t n_modes_;
};

/// A two-mode beam splitter with parameters theta, phi_tl, phi_bl, phi_tr and phi_br, in this order: the input
/// phases multiply the columns, the output phases the rows of the convention's base matrix.
class ABeamSplitter : public ACircuit {
public:
    /// Fixed theta and four fixed phases of 0.
    explicit ABeamSplitter(double theta);
    /// Shares the five parameters with the caller.
    ABeamSplitter(std::shared_ptr<Symb::Parameter> theta, std::shared_ptr<Symb::Parameter> phi_tl,
                  std::shared_ptr<Symb::Parameter> phi_bl, std::shared_ptr<Symb::Parameter> phi_tr,
                  std::shared_ptr<Symb::Parameter> phi_br);
    /// Copies of the five parameters of `other`.
    ABeamSplitter(const ABeamSplitter& other);

    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    /// "H", "Rx" or "Ry".
    virtual std::string convention() const = 0;
    /// The 2x2 base matrix of the convention for the current theta.
    virtual Backend::ComplexMatrix baseMatrix() const = 0;
    /// The first parameter.
    std::shared_ptr<Symb::Parameter> theta() const { return getParameter(0); }
};

/// Base matrix rows (c, s) and (s, -c), with c = cos(theta/2), s = sin(theta/2).
class BeamSplitter_H final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_H(const BeamSplitter_H&) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    std::string convention() const override { return "H"; }
    Backend::ComplexMatrix baseMatrix() const override;
};

/// Base matrix rows (c, i s) and (i s, c).
class BeamSplitter_Rx final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_Rx(const BeamSplitter_Rx&) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    std::string convention() const override { return "Rx"; }
    Backend::ComplexMatrix baseMatrix() const override;
};

/// Base matrix rows (c, -s) and (s, c).
class BeamSplitter_Ry final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    BeamSplitter_Ry(const BeamSplitter_Ry&) = default;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    std::string convention() const override { return "Ry"; }
    Backend::ComplexMatrix baseMatrix() const override;
};

/// A one-mode phase shift by its parameter phi: the 1x1 matrix exp(i phi).
class PhaseShifter final : public ACircuit {
public:
    explicit PhaseShifter(double phi);
    explicit PhaseShifter(std::shared_ptr<Symb::Parameter> phi);
    PhaseShifter(const PhaseShifter& other);

    std::shared_ptr<ACircuit> clone() const override;
    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
};

/// A barrier over its modes; its unitary is the identity.
class Barrier final : public ACircuit {
public:
    Barrier(uint32_t n_modes, bool visible);

    std::shared_ptr<ACircuit> clone() const override;
    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    bool visible() const { return visible_; }

private:
    bool visible_;
};

/// A component given by its matrix, tested for unitarity with Config's unitary_check_precision when it is built or
/// cloned. With use_polarization the matrix covers two polarizations of each mode, so it has twice as many rows.
class Unitary : public ACircuit {
public:
    /// Throws std::invalid_argument "Matrix must be unitary and not null" for an empty, non-square or non-unitary
    /// matrix, and "Polarization matrix should have an even number of rows/col" for an odd polarization matrix.
    Unitary(const Backend::ComplexMatrix& matrix, const std::string& name, bool use_polarization);

    std::shared_ptr<ACircuit> clone() const override;
    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    std::string name() const { return name_; }
    bool use_polarization() const { return use_polarization_; }

protected:
    /// A unitary whose matrix the subclass provides.
    Unitary(uint32_t n_modes, const std::string& name);

private:
    Backend::ComplexMatrix matrix_;
    std::string name_;
    bool use_polarization_ = false;
};

/// The unitary named "PERM" sending input mode v[i] to output mode i. Only the vector is stored: the matrix is
/// built when asked for, so reading a permutation costs time and memory linear in its length.
class Permutation final : public Unitary {
public:
    /// Throws std::invalid_argument "permutationVector is empty" or "permutationVector is not a permutation".
    explicit Permutation(const std::vector<int>& permutation);

    std::shared_ptr<ACircuit> clone() const override;
    Backend::ComplexMatrix computeUnitary() const override;
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) override { visitor.visit(*this); }
    const std::vector<int>& permutationVector() const { return permutation_; }

private:
    std::vector<int> permutation_;
};

}  // namespace Circuit
