// Per-fit cost of the rectangular decomposition on seeded Haar unitaries: fits, objective evaluations per fit, the
// time of a fit and of an evaluation; then the floor that PRAXIS sets: the same number of two-phase fits of an MZI
// entry on their own, and the objective evaluations on their own. Run by bench/bench_decomposition.py; on its own:
// bench_decomposition [m...].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <nlopt.hpp>

#include "optimizer/rectangular_decomposer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Backend::ComplexMatrix;
using cd = std::complex<double>;

template <class F>
double bestSeconds(int rounds, F&& f) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

ComplexMatrix haar(int m, std::mt19937& engine) {
    std::normal_distribution<double> normal(0.0, std::sqrt(0.5));
    ComplexMatrix z(m, m);
    for (Eigen::Index k = 0; k < z.size(); ++k) z.data()[k] = {normal(engine), normal(engine)};
    Eigen::HouseholderQR<ComplexMatrix> qr(z);
    ComplexMatrix q = qr.householderQ();
    const ComplexMatrix r = qr.matrixQR().triangularView<Eigen::Upper>();
    for (int k = 0; k < m; ++k) q.col(k) *= r(k, k) / std::abs(r(k, k));
    return q;
}

/// The squared modulus of the entry that an MZI applied from the right nulls.
struct Entry {
    cd w0, w1;
    double operator()(const double* x) const {
        const Circuit::MziMatrix m(x[0], x[1]);
        return std::norm(w0 * std::conj(m(0, 0)) + w1 * std::conj(m(0, 1)));
    }
};

double entryObjective(unsigned, const double* x, double*, void* data) { return (*static_cast<Entry*>(data))(x); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {16, 32, 64};
    std::mt19937 engine(7);
    std::printf("%4s %6s %9s %9s %9s %10s | %22s %14s\n", "m", "fits", "evals/fit", "us/fit", "ns/eval", "total ms",
                "PRAXIS fits alone, ms", "objective, ms");
    for (const int m : sizes) {
        const ComplexMatrix u = haar(m, engine);
        Circuit::RectangularDecomposer d(1e-6);
        const double total = bestSeconds(5, [&] { d.decompose(u); });
        const double fits = static_cast<double>(d.fitCount());
        const double evaluations = static_cast<double>(d.evaluationCount());

        // As many fits of random entries from (pi/2, pi/2), and as many objective evaluations, on their own.
        std::vector<Entry> entries(d.fitCount());
        std::normal_distribution<double> normal;
        for (auto& e : entries) e = {{normal(engine), normal(engine)}, {normal(engine), normal(engine)}};
        const double praxis = bestSeconds(5, [&] {
            for (auto& e : entries) {
                nlopt::opt opt(nlopt::LN_PRAXIS, 2);
                opt.set_min_objective(entryObjective, &e);
                opt.set_ftol_abs(1e-16);
                std::vector<double> x{1.5707963267948966, 1.5707963267948966};
                double f = 0;
                opt.optimize(x, f);
            }
        });
        volatile double sink = 0;
        const double objective = bestSeconds(5, [&] {
            double sum = 0, x[2] = {0.1, 0.2};
            for (uint64_t k = 0; k < d.evaluationCount(); ++k) {
                x[k & 1] += 1e-3;
                sum += entries[k % entries.size()](x);
            }
            sink = sum;
        });
        std::printf("%4d %6.0f %9.1f %9.2f %9.1f %10.2f | %22.2f %14.2f\n", m, fits, evaluations / fits,
                    total / fits * 1e6, total / evaluations * 1e9, total * 1e3, praxis * 1e3, objective * 1e3);
    }
}
