#include "circuit/component.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "runtime/config.h"

namespace Circuit {
namespace {

using Backend::ComplexMatrix;
using cdouble = std::complex<double>;

/// exp(i x) as cos x + i sin x.
cdouble expi(double x) { return {std::cos(x), std::sin(x)}; }

/// A stream buffer that keeps no text, only its length: it measures a text without allocating.
class LengthCount : public std::streambuf {
public:
    std::streamsize length() const { return length_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++length_;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        length_ += n;
        return n;
    }

private:
    std::streamsize length_ = 0;
};

/// Writes `z` as the standard operator<< does, "(" real "," imaginary ")" in the stream's format, but into `os`
/// itself: the standard operator formats in a stream of its own, which ends the text early, without an error, when
/// its buffer cannot grow.
void writeComplex(std::ostream& os, cdouble z) { os << '(' << z.real() << ',' << z.imag() << ')'; }

/// The length of writeComplex's text for `z` in the format of `os`.
std::streamsize complexLength(const std::ostream& os, cdouble z) {
    LengthCount count;
    std::ostream measure(&count);
    measure.flags(os.flags());
    measure.precision(os.precision());
    measure.imbue(os.getloc());
    writeComplex(measure, z);
    return count.length();
}

/// Writes `m` as Eigen's operator<< lays it out by default: each entry right-aligned to the width of the widest, a
/// space between two entries, a line break between two rows. Eigen's operator measures and writes each entry
/// through the standard operator of complex numbers.
void writeMatrix(std::ostream& os, const ComplexMatrix& m) {
    if (m.size() == 0) return;
    std::streamsize width = 0;
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) width = std::max(width, complexLength(os, m(i, j)));
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        if (i > 0) os << '\n';
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            if (j > 0) os << ' ';
            for (auto pad = width - complexLength(os, m(i, j)); pad > 0; --pad) os << ' ';
            writeComplex(os, m(i, j));
        }
    }
}

std::shared_ptr<Symb::Parameter> copyOf(const std::shared_ptr<Symb::Parameter>& parameter) {
    return std::make_shared<Symb::Parameter>(*parameter);
}

}  // namespace

ACircuit::ACircuit(uint32_t n_modes) : variables_(std::make_shared<Symb::VariableManager>()), n_modes_(n_modes) {}

std::ostringstream ACircuit::descriptionStream() {
    std::ostringstream os;
    // A failed write sets badbit only: with badbit among the exceptions, the stream rethrows what failed.
    os.exceptions(std::ios::badbit);
    return os;
}

void ACircuit::addParameter(const std::shared_ptr<Symb::Parameter>& parameter) {
    if (!parameter) return;
    parameters_.push_back(parameter);
    variables_->add(parameter);
}

void ACircuit::mergeVariables(const std::shared_ptr<ACircuit>& other) { variables_->merge(*other->variables_); }

void ACircuit::setAllVariableValues(const std::vector<double>& values) {
    auto& groups = variables_->groups();
    if (values.size() != groups.size()) throw std::runtime_error("ACircuit::setAllVariableValues: invalid values size");
    for (size_t i = 0; i < groups.size(); ++i)
        for (const auto& parameter : groups[i]) parameter->setValue(values[i]);
}

int32_t ACircuit::countFreeVariables() const { return variables_->countFreeVariables(); }

std::shared_ptr<Symb::Parameter> ACircuit::getParameter(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= parameters_.size())
        throw std::out_of_range("invalid vector subscript");
    return parameters_[index];
}

ABeamSplitter::ABeamSplitter(double theta) : ACircuit(2) {
    addParameter(std::make_shared<Symb::Parameter>(theta));
    for (int i = 0; i < 4; ++i) addParameter(std::make_shared<Symb::Parameter>(0.0));
}

ABeamSplitter::ABeamSplitter(std::shared_ptr<Symb::Parameter> theta, std::shared_ptr<Symb::Parameter> phi_tl,
                             std::shared_ptr<Symb::Parameter> phi_bl, std::shared_ptr<Symb::Parameter> phi_tr,
                             std::shared_ptr<Symb::Parameter> phi_br)
    : ACircuit(2) {
    for (const auto* p : {&theta, &phi_tl, &phi_bl, &phi_tr, &phi_br}) addParameter(*p);
}

ABeamSplitter::ABeamSplitter(const ABeamSplitter& other) : ACircuit(2) {
    std::vector<std::shared_ptr<Symb::Parameter>> copies;
    for (int i = 0; i < 5; ++i) copies.push_back(copyOf(other.getParameter(i)));
    for (const auto& copy : copies) addParameter(copy);
}

ComplexMatrix ABeamSplitter::computeUnitary() const {
    const double tl = getParameter(1)->value(), bl = getParameter(2)->value();
    const double tr = getParameter(3)->value(), br = getParameter(4)->value();
    ComplexMatrix u = baseMatrix();
    // Each phase entry is the exponential of the sum, never a product of two exponentials.
    u(0, 0) *= expi(tr + tl);
    u(0, 1) *= expi(tr + bl);
    u(1, 0) *= expi(br + tl);
    u(1, 1) *= expi(br + bl);
    return u;
}

std::string ABeamSplitter::describe() const {
    std::ostringstream os = descriptionStream();
    os << "BeamSplitter_" << convention() << "(";
    for (int i = 0; i < 5; ++i) os << (i ? "," : "") << *getParameter(i);
    os << ")";
    return os.str();
}

ComplexMatrix BeamSplitter_H::baseMatrix() const {
    const double t = theta()->value() * 0.5, c = std::cos(t), s = std::sin(t);
    ComplexMatrix b(2, 2);
    b << cdouble(c, 0), cdouble(s, 0), cdouble(s, 0), -cdouble(c, 0);
    return b;
}

ComplexMatrix BeamSplitter_Rx::baseMatrix() const {
    const double t = theta()->value() * 0.5, c = std::cos(t), s = std::sin(t);
    ComplexMatrix b(2, 2);
    b << cdouble(c, 0), cdouble(0, s), cdouble(0, s), cdouble(c, 0);
    return b;
}

ComplexMatrix BeamSplitter_Ry::baseMatrix() const {
    const double t = theta()->value() * 0.5, c = std::cos(t), s = std::sin(t);
    ComplexMatrix b(2, 2);
    b << cdouble(c, 0), -cdouble(s, 0), cdouble(s, 0), cdouble(c, 0);
    return b;
}

std::shared_ptr<ACircuit> BeamSplitter_H::clone() const { return std::make_shared<BeamSplitter_H>(*this); }
std::shared_ptr<ACircuit> BeamSplitter_Rx::clone() const { return std::make_shared<BeamSplitter_Rx>(*this); }
std::shared_ptr<ACircuit> BeamSplitter_Ry::clone() const { return std::make_shared<BeamSplitter_Ry>(*this); }

PhaseShifter::PhaseShifter(double phi) : ACircuit(1) { addParameter(std::make_shared<Symb::Parameter>(phi)); }

PhaseShifter::PhaseShifter(std::shared_ptr<Symb::Parameter> phi) : ACircuit(1) { addParameter(phi); }

PhaseShifter::PhaseShifter(const PhaseShifter& other) : ACircuit(1) { addParameter(copyOf(other.getParameter(0))); }

std::shared_ptr<ACircuit> PhaseShifter::clone() const { return std::make_shared<PhaseShifter>(*this); }

ComplexMatrix PhaseShifter::computeUnitary() const {
    ComplexMatrix u(1, 1);
    u(0, 0) = expi(getParameter(0)->value());
    return u;
}

std::string PhaseShifter::describe() const {
    std::ostringstream os = descriptionStream();
    os << "PhaseShifter(" << *getParameter(0) << ")";
    return os.str();
}

Barrier::Barrier(uint32_t n_modes, bool visible) : ACircuit(n_modes), visible_(visible) {}

std::shared_ptr<ACircuit> Barrier::clone() const { return std::make_shared<Barrier>(nModes(), visible_); }

ComplexMatrix Barrier::computeUnitary() const { return ComplexMatrix::Identity(nModes(), nModes()); }

std::string Barrier::describe() const {
    std::ostringstream os = descriptionStream();
    os << "Barrier(" << nModes() << ", " << (visible_ ? 1 : 0) << ")";
    return os.str();
}

Unitary::Unitary(const ComplexMatrix& matrix, const std::string& name, bool use_polarization)
    : ACircuit(static_cast<uint32_t>(use_polarization ? matrix.rows() / 2 : matrix.rows())),
      matrix_(matrix),
      name_(name),
      use_polarization_(use_polarization) {
    // The unitarity test reads columns only, so a tall matrix with orthonormal columns would pass it: a component
    // matrix must also be square to take its place in a circuit's product.
    if (matrix_.size() == 0 || matrix_.rows() != matrix_.cols() ||
        !Backend::isUnitary(matrix_, config().unitary_check_precision))
        throw std::invalid_argument("Matrix must be unitary and not null");
    if (use_polarization_ && matrix_.rows() % 2 != 0)
        throw std::invalid_argument("Polarization matrix should have an even number of rows/col");
}

Unitary::Unitary(uint32_t n_modes, const std::string& name) : ACircuit(n_modes), name_(name) {}

std::shared_ptr<ACircuit> Unitary::clone() const {
    return std::make_shared<Unitary>(matrix_, name_, use_polarization_);
}

ComplexMatrix Unitary::computeUnitary() const { return matrix_; }

std::string Unitary::describe() const {
    std::ostringstream os = descriptionStream();
    os << "Unitary(ComplexMatrix(";
    writeMatrix(os, matrix_);
    os << "), \"" << name_ << "\", " << (use_polarization_ ? "true" : "false") << ")";
    return os.str();
}

namespace {

/// The vector's length once checked to hold every integer from 0 to its length - 1 exactly once.
uint32_t checkedPermutationLength(const std::vector<int>& permutation) {
    if (permutation.empty()) throw std::invalid_argument("permutationVector is empty");
    const auto n = permutation.size();
    std::vector<bool> seen(n, false);
    for (const int v : permutation) {
        if (v < 0 || static_cast<size_t>(v) >= n || seen[v])
            throw std::invalid_argument("permutationVector is not a permutation");
        seen[v] = true;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

Permutation::Permutation(const std::vector<int>& permutation)
    : Unitary(checkedPermutationLength(permutation), "PERM"), permutation_(permutation) {}

std::shared_ptr<ACircuit> Permutation::clone() const { return std::make_shared<Permutation>(permutation_); }

ComplexMatrix Permutation::computeUnitary() const {
    const auto n = static_cast<Eigen::Index>(permutation_.size());
    ComplexMatrix u = ComplexMatrix::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) u(i, permutation_[i]) = 1.0;
    return u;
}

std::string Permutation::describe() const {
    std::ostringstream os = descriptionStream();
    os << "PERM({";
    for (size_t i = 0; i < permutation_.size(); ++i) os << (i ? ", " : "") << permutation_[i];
    os << "})";
    return os.str();
}

}  // namespace Circuit
