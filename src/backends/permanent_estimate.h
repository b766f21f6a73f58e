#pragma once
// Gurvits' randomised estimate of a permanent, with a 99% confidence bound, on several threads.
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backends/permanent_matrix.h"

namespace Backend {

/// Sums of the draws X of one chunk: Σ Re X, Σ Im X (0 for real matrices) and Σ |X|^2.
struct GurvitsSums {
    double re = 0.0;
    double im = 0.0;
    double squares = 0.0;
};

/// Estimate of the permanent of a square real matrix from n_iter draws, and 2.58 standard errors. ptype is
/// accepted and ignored. Throws backend_errors::notSquare (std::runtime_error) for a non-square matrix.
std::pair<double, double> estimate_permanent_fl(MatrixView<const double> M, uint32_t n_iter, const std::string& ptype);

/// The same for a complex matrix; the bound is on the modulus.
std::pair<std::complex<double>, double> estimate_permanent_cx(MatrixView<const std::complex<double>> M, uint32_t n_iter,
                                                              const std::string& ptype);

/// Splits the draws into splitIterations(N, threads) chunks, draws one seed per chunk from the calling thread's
/// random_engine(), runs the chunks as pool tasks and combines their sums in chunk order. threads < 1 means
/// the hardware thread count; more than ThreadPool::maxWorkers counts as that many. E is double or
/// std::complex<double>.
template <class E>
std::pair<E, double> estimatePermanentGurvits(MatrixView<const E> M, uint32_t N, int32_t threads);

/// Chunk sizes summing to count: one chunk when count < parts; otherwise parts chunks, the first parts - 1 of
/// size ceil(count / parts) and the rest in the last, unless that rest would be negative, in which case the
/// sizes differ by at most one, larger first.
std::vector<uint32_t> splitIterations(uint32_t count, uint32_t parts);

/// Reseeds the random engine of the thread it runs on with `seed`, then runs gurvits_chunk on it.
template <class E>
GurvitsSums seeded_gurvits_task(uint32_t seed, MatrixView<const E> M, uint32_t k);

/// k draws of X = (Π x_j) Π_i (Σ_j M[i][j] x_j) for signs x_j = ±1, each sign one output of `engine` (odd: +1).
template <class E>
GurvitsSums gurvits_chunk(MatrixView<const E> M, uint32_t k, std::mt19937& engine);

}  // namespace Backend
