#pragma once
// Decomposition of a unitary into a rectangular mesh of Mach-Zehnder interferometers.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/composite_circuit.h"
#include "matrix/matrix.h"

namespace Circuit {

/// The 2x2 unitary of an MZI with phases alpha and beta: phase shifter alpha on mode 0, a balanced Rx beam splitter,
/// phase shifter beta on mode 0, a balanced Rx beam splitter, in this order of action.
class MziMatrix {
public:
    MziMatrix(double alpha, double beta);
    /// Entry (row, col); throws std::out_of_range "invalid index for MZI matrix" when 2 row + col is outside 0..3.
    std::complex<double> operator()(int row, int col) const;

private:
    std::complex<double> a_, b_;  // exp(i alpha), exp(i beta)
};

/// Nulls the entries of a unitary below its anti-diagonal, one diagonal at a time, by MZIs fitted with NLopt's
/// PRAXIS, alternately from the right and from the left; moves the left ones to the right and reads the remaining
/// diagonal as output phases. Not for use by two threads at once.
class RectangularDecomposer {
public:
    /// A fit succeeds when the squared modulus of the entry it nulls is below `precision`.
    explicit RectangularDecomposer(double precision);

    /// Decomposes `target`. Throws std::runtime_error "Rectangular decomposition only works for unitary matrices"
    /// for a matrix that is not square or fails the unitarity test; any later failure is logged on General and
    /// thrown as "RectangularDecomposer: decomposition failed", keeping the previous result, except std::bad_alloc,
    /// which passes as it is.
    void decompose(const Backend::ComplexMatrix& target);
    /// The mesh ("Rectangular interferometer"), shared with this object; with `add_phase_correction`, a new circuit
    /// of its components followed by one phase shifter per mode. Throws std::runtime_error before any success.
    std::shared_ptr<CompositeCircuit> getInterferometer(bool add_phase_correction) const;

    double precision() const { return precision_; }
    void setPrecision(double precision) { precision_ = precision; }
    /// Fits and objective evaluations of the last decomposition, for performance figures.
    uint64_t fitCount() const { return fits_; }
    uint64_t evaluationCount() const { return evaluations_; }

private:
    enum class Side { Left, Right };
    struct LeftMzi {
        std::array<std::complex<double>, 4> m;  // row-major 2x2
        uint64_t r;                             // acts on rows r - 1 and r
    };
    struct RightMzi {
        std::array<double, 2> phases;  // alpha, beta
        uint64_t l;                    // acts on modes l and l + 1
    };

    void nullElement(int64_t r, int64_t l, Side side);
    std::array<double, 2> fitMzi(Side side, std::complex<double> w0, std::complex<double> w1);
    void moveLeftMzis();
    void buildCircuits();

    double precision_;
    Backend::ComplexMatrix target_;
    int64_t n_ = 0;
    Backend::ComplexMatrix work_;
    std::vector<LeftMzi> left_;
    std::vector<RightMzi> right_;
    bool computed_ = false;
    std::shared_ptr<CompositeCircuit> interferometer_;
    std::shared_ptr<CompositeCircuit> phase_correction_;
    uint64_t fits_ = 0;
    uint64_t evaluations_ = 0;
};

}  // namespace Circuit
