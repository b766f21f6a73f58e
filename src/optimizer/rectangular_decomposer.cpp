/*
 * Decomposes a square unitary into a mesh of two-mode MZIs plus one output phase per mode.
 * decompose copies the target into work_ and nulls every entry below the main diagonal, one
 * diagonal at a time from the bottom-left corner. Each entry is nulled by one MZI that fitMzi fits
 * through NLopt: even diagonals mix two columns from the right, odd ones mix two rows from the
 * left. moveLeftMzis then strips the left MZIs and replaces each with a right one, and
 * buildCircuits turns right_ and the remaining diagonal into circuits. fits_ and evaluations_ add
 * up over every fit of one call.
 */
#include "optimizer/rectangular_decomposer.h"

#include <cmath>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>

#include <nlopt.hpp>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "runtime/random.h"

namespace Circuit {
namespace {

using cd = std::complex<double>;
constexpr double halfPi = 1.5707963267948966;
constexpr cd i1{0.0, 1.0};

/// The entries of W an objective reads, fixed for the duration of one fit, and its evaluation count.
struct FitData {
    cd w0, w1;
    uint64_t evaluations = 0;
};

cd expi(double x) { return {std::cos(x), std::sin(x)}; }

/// |new W(r, l)|^2 after W[:, l..l+1] := W[:, l..l+1] M^H, with w0 = W(r, l) and w1 = W(r, l + 1).
double rightObjective(unsigned, const double* x, double*, void* data) {
    auto& d = *static_cast<FitData*>(data);
    ++d.evaluations;
    const cd a = expi(x[0]), b = expi(x[1]);
    // Only row 0 of M enters, because the new column l is W[:, l..l+1] times the conjugate of M's
    // row 0.
    const cd m00 = 0.5 * a * (b - 1.0), m01 = 0.5 * i1 * (b + 1.0);
    // Nulling needs w0 conj(m00) + w1 conj(m01) = 0, and the objective returns the squared modulus
    // of that sum, the value fitMzi compares with precision_.
    return std::norm(d.w0 * std::conj(m00) + d.w1 * std::conj(m01));
}

/// |new W(r, l)|^2 after W[r-1..r, :] := M W[r-1..r, :], with w0 = W(r - 1, l) and w1 = W(r, l).
double leftObjective(unsigned, const double* x, double*, void* data) {
    auto& d = *static_cast<FitData*>(data);
    ++d.evaluations;
    const cd a = expi(x[0]), b = expi(x[1]);
    // Only row 1 of M enters, because the new row r is M's row 1 times rows r-1 and r.
    const cd m10 = 0.5 * i1 * a * (b + 1.0), m11 = 0.5 * (1.0 - b);
    return std::norm(m10 * d.w0 + m11 * d.w1);
}

}  // namespace

MziMatrix::MziMatrix(double alpha, double beta) : a_(expi(alpha)), b_(expi(beta)) {}

cd MziMatrix::operator()(int row, int col) const {
    // Index 2 row + col picks the entry in row-major order. With beta = 0, b = 1, so m00 = m11 =
    // 0, m01 = i and m10 = i exp(i alpha), a full cross. With beta = pi, b = -1, so m00 = -exp(i
    // alpha), m11 = 1 and both off-diagonal entries vanish, a bar.
    switch (2 * row + col) {
        case 0: return 0.5 * a_ * (b_ - 1.0);
        case 1: return 0.5 * i1 * (b_ + 1.0);
        case 2: return 0.5 * i1 * a_ * (b_ + 1.0);
        case 3: return 0.5 * (1.0 - b_);
        default: throw std::out_of_range("invalid index for MZI matrix");
    }
}

RectangularDecomposer::RectangularDecomposer(double precision) : precision_(precision) {}

void RectangularDecomposer::decompose(const Backend::ComplexMatrix& target) {
    target_ = target;
    // Unitarity is judged with the global tolerance from config(); precision_ only judges fits.
    if (target_.rows() != target_.cols() || !Backend::isUnitary(target_, config().unitary_check_precision))
        throw std::runtime_error("Rectangular decomposition only works for unitary matrices");
    left_.clear();
    right_.clear();
    // These are reset before the work starts, so after a failure they describe the failed call.
    fits_ = evaluations_ = 0;
    try {
        n_ = target_.rows();
        work_ = target_;
        for (int64_t i = 0; i + 2 <= n_; ++i) {
            const bool odd = i % 2 != 0;
            for (int64_t j = 0; j <= i; ++j) {
                const int64_t l = odd ? j : i - j;
                // Diagonal i holds the i + 1 entries with r - l = n - 1 - i, and for n < 2 no
                // diagonal is visited. Example n = 4, i = 2 (even): l = 2, 1, 0 nulls (3,2),
                // (2,1), (1,0) from the right. Mixing columns l and l + 1 keeps the rows below at
                // zero only because both of their entries there were already nulled. On odd
                // diagonals l rises from 0, so the row mixes find column l - 1 already zero in
                // both rows.
                nullElement(n_ - 1 - i + l, l, odd ? Side::Left : Side::Right);
            }
        }
        moveLeftMzis();
        buildCircuits();
        computed_ = true;
    } catch (const std::bad_alloc&) {
        // NLopt's wrapper reports its allocations failing as std::bad_alloc too: memory running out is not a
        // decomposition that failed.
        throw;
    } catch (const std::exception& e) {
        Logging::error(Logging::Channel::General, "RectangularDecomposer::decompose(): {}", e.what());
        throw std::runtime_error("RectangularDecomposer: decomposition failed");
    }
}

std::array<double, 2> RectangularDecomposer::fitMzi(Side side, cd w0, cd w1) {
    FitData data{w0, w1};
    // PRAXIS is derivative-free, so the objectives never fill the gradient argument; 2 is the
    // number of phases.
    nlopt::opt opt(nlopt::LN_PRAXIS, 2);
    opt.set_min_objective(side == Side::Right ? rightObjective : leftObjective, &data);
    // With this tolerance the fit stops only on a near-zero change, not at the first value below
    // precision_.
    opt.set_ftol_abs(1e-16);
    // Both phases start at pi/2, where |m00| = |m01| = 1/sqrt(2), the balanced MZI.
    std::vector<double> x{halfPi, halfPi};
    double f_min = 0.0;
    // Counted even when NLopt throws, so the figures cover every evaluation made.
    struct Count {
        RectangularDecomposer& self;
        const FitData& data;
        ~Count() {
            ++self.fits_;
            self.evaluations_ += data.evaluations;
        }
    } count{*this, data};
    opt.optimize(x, f_min);
    // Success is judged only by f_min against precision_, not by NLopt's result code.
    if (f_min < precision_) return {x[0], x[1]};
    // A missed fit draws a restart point, but one attempt is the limit, so the point is never used.
    for (double& v : x) v = 2.0 * std::numbers::pi * std::generate_canonical<double, 53>(random_engine());
    throw std::runtime_error("max iteration reach for optimisation.");
}

void RectangularDecomposer::nullElement(int64_t r, int64_t l, Side side) {
    auto& w = work_;
    if (side == Side::Right) {
        // The unitary column mix keeps |W(r,l)|^2 + |W(r,l+1)|^2, so driving W(r, l) to zero moves
        // that weight into W(r, l + 1).
        const auto x = fitMzi(side, w(r, l), w(r, l + 1));
        const MziMatrix m(x[0], x[1]);
        // W[:, l..l+1] := W[:, l..l+1] M^H, two columns only.
        const cd c00 = std::conj(m(0, 0)), c01 = std::conj(m(0, 1)), c10 = std::conj(m(1, 0)), c11 = std::conj(m(1, 1));
        for (int64_t k = 0; k < n_; ++k) {
            const cd a = w(k, l), b = w(k, l + 1);
            w(k, l) = a * c00 + b * c01;
            w(k, l + 1) = a * c10 + b * c11;
        }
        // Only the phases are kept, and buildCircuits rebuilds each MZI from them.
        right_.push_back({x, static_cast<uint64_t>(l)});
        return;
    }
    const auto x = fitMzi(side, w(r - 1, l), w(r, l));
    const MziMatrix m(x[0], x[1]);
    const std::array<cd, 4> mm{m(0, 0), m(0, 1), m(1, 0), m(1, 1)};
    // W[r-1..r, :] := M W[r-1..r, :], two rows only.
    for (int64_t k = 0; k < n_; ++k) {
        const cd a = w(r - 1, k), b = w(r, k);
        w(r - 1, k) = mm[0] * a + mm[1] * b;
        w(r, k) = mm[2] * a + mm[3] * b;
    }
    // Left MZIs keep the matrix itself, which moveLeftMzis needs in order to undo them.
    left_.push_back({mm, static_cast<uint64_t>(r)});
}

void RectangularDecomposer::moveLeftMzis() {
    auto& w = work_;
    // The left MZIs run in reverse because work_ equals the last left MZI times everything else,
    // so only the most recent one can be stripped by applying its M^H on the left.
    for (auto it = left_.rbegin(); it != left_.rend(); ++it) {
        const auto& m = it->m;
        const auto r = static_cast<int64_t>(it->r);
        // Undo that MZI: W[r-1..r, :] := M^H W[r-1..r, :].
        for (int64_t k = 0; k < n_; ++k) {
            const cd a = w(r - 1, k), b = w(r, k);
            w(r - 1, k) = std::conj(m[0]) * a + std::conj(m[2]) * b;
            w(r, k) = std::conj(m[1]) * a + std::conj(m[3]) * b;
        }
        // The replacement right MZI on columns r - 1 and r nulls W(r, r - 1) again, and it adds to
        // fits_ like any other fit.
        nullElement(r, r - 1, Side::Right);
    }
}

void RectangularDecomposer::buildCircuits() {
    const auto n = static_cast<uint32_t>(n_);
    auto interferometer = std::make_shared<CompositeCircuit>(n, "Rectangular interferometer");
    // right_ is in the order the MZIs were applied to work_ from the right, which is the order
    // they are added here. Each acts as phase alpha, splitter, phase beta, splitter, matching
    // MziMatrix.
    for (const auto& [phases, l] : right_) {
        auto mzi = std::make_shared<CompositeCircuit>(2, "MZI");
        mzi->add(0u, std::make_shared<PhaseShifter>(phases[0]));
        mzi->add(0u, std::make_shared<BeamSplitter_Rx>(halfPi));
        mzi->add(0u, std::make_shared<PhaseShifter>(phases[1]));
        mzi->add(0u, std::make_shared<BeamSplitter_Rx>(halfPi));
        interferometer->add(static_cast<int32_t>(l), mzi, true);
    }
    auto correction = std::make_shared<CompositeCircuit>(n, "PhaseCorrection");
    for (uint32_t i = 0; i < n; ++i)
        correction->add(i, std::make_shared<PhaseShifter>(std::atan2(work_(i, i).imag(), work_(i, i).real())));
    interferometer_ = std::move(interferometer);
    phase_correction_ = std::move(correction);
}

std::shared_ptr<CompositeCircuit> RectangularDecomposer::getInterferometer(bool add_phase_correction) const {
    if (!computed_)
        throw std::runtime_error("RectangularDecomposer must be computed before giving the resulting interferometer");
    // A later decompose builds new circuits instead of editing these, so a pointer returned here
    // keeps describing this result.
    if (!add_phase_correction) return interferometer_;
    auto result = std::make_shared<CompositeCircuit>(interferometer_->nModes(),
                                                     "Rectangular interferometer with phase correction");
    result->add(0, interferometer_, true);
    result->add(0, phase_correction_, true);
    return result;
}

}  // namespace Circuit
