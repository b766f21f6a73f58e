#include "backends/permanent_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "backends/backend_errors.h"
#include "backends/permanent_arith.h"
#include "backends/simd_buffer.h"
#include "runtime/config.h"
#include "runtime/random.h"
#include "runtime/thread_pool.h"

namespace Backend {

namespace {

template <class T>
void checkSquare(const MatrixView<T>& M) {
    if (M.rows != M.cols) backend_errors::notSquare();
}

double real(double x) { return x; }
double imag(double) { return 0.0; }
double real(std::complex<double> x) { return x.real(); }
double imag(std::complex<double> x) { return x.imag(); }

}  // namespace

std::vector<uint32_t> splitIterations(uint32_t count, uint32_t parts) {
    if (count < parts || parts == 0) return {count};
    const uint32_t q = count / parts;
    const uint32_t r = count % parts;
    if (r == 0) return std::vector<uint32_t>(parts, q);
    const uint64_t firsts = static_cast<uint64_t>(parts - 1) * (q + 1);
    if (firsts <= count) {
        std::vector<uint32_t> sizes(parts, q + 1);
        sizes.back() = static_cast<uint32_t>(count - firsts);
        return sizes;
    }
    // Ceil-sized chunks would overshoot (5 draws on 4 chunks): spread the remainder instead.
    std::vector<uint32_t> sizes(parts, q);
    for (uint32_t i = 0; i < r; ++i) ++sizes[i];
    return sizes;
}

namespace {

/// d[i] += sign[j] * columns[j * len + i] for every column j in order (the signs are ±1, so each step is an
/// exact add or subtract, the same in every build).
__attribute__((target_clones("avx512f", "avx2", "default"))) void addSignedColumns(const double* columns,
                                                                                   const double* sign, double* d,
                                                                                   int64_t n, int64_t len) {
    for (int64_t i = 0; i < len; ++i) d[i] = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const double s = sign[j];
        const double* c = columns + j * len;
        for (int64_t i = 0; i < len; ++i) d[i] += s * c[i];
    }
}

}  // namespace

template <class E>
GurvitsSums gurvits_chunk(MatrixView<const E> M, uint32_t k, std::mt19937& engine) {
    constexpr int64_t parts = sizeof(E) / sizeof(double);  // doubles per element
    constexpr uint32_t batch = 4;                          // draws whose products are formed side by side
    const int64_t n = M.cols;
    const int64_t len = n * parts;
    // Columns stored contiguously, so that adding one with its sign is a straight vector loop; the buffers start on
    // cache lines, so that its vectors do not straddle two.
    SimdVector<double> columns(static_cast<std::size_t>(n * len));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) std::memcpy(&columns[j * len + i * parts], &M(i, j), sizeof(E));
    std::vector<double> x(batch * n);
    SimdVector<E> d(batch * n);
    GurvitsSums sums;
    for (uint32_t first = 0; first < k; first += batch) {
        const uint32_t count = std::min(batch, k - first);
        int32_t sign[batch];
        for (uint32_t b = 0; b < count; ++b) {
            uint32_t minus = 0;  // parity of the -1 signs
            for (int64_t j = 0; j < n; ++j) {
                const uint32_t odd = engine() & 1;  // an odd output picks +1
                x[b * n + j] = static_cast<double>(2 * static_cast<int32_t>(odd) - 1);
                minus ^= odd ^ 1;
            }
            sign[b] = minus ? -1 : 1;
            // x.data() + b * n, not &x[b * n]: for the empty matrix the buffers are empty and [] is undefined.
            addSignedColumns(columns.data(), x.data() + b * n, reinterpret_cast<double*>(d.data() + b * n), n, len);
        }
        E X[batch];
        for (uint32_t b = 0; b < batch; ++b) X[b] = E(static_cast<double>(b < count ? sign[b] : 0));
        for (int64_t i = 0; i < n; ++i)
            for (uint32_t b = 0; b < batch; ++b) X[b] = arith::mul(X[b], d[b * n + i]);
        for (uint32_t b = 0; b < count; ++b) {
            sums.re += real(X[b]);
            sums.im += imag(X[b]);
            sums.squares += real(X[b]) * real(X[b]) + imag(X[b]) * imag(X[b]);
        }
    }
    return sums;
}

template <class E>
GurvitsSums seeded_gurvits_task(uint32_t seed, MatrixView<const E> M, uint32_t k) {
    reseedRandomEngine(seed);
    return gurvits_chunk(M, k, random_engine());
}

template <class E>
std::pair<E, double> estimatePermanentGurvits(MatrixView<const E> M, uint32_t N, int32_t threads) {
    // No more chunks than the pool has workers: a huge configured count would otherwise queue as many tasks.
    const uint32_t T =
        std::min(threads < 1 ? effectiveThreadCount(0) : static_cast<uint32_t>(threads), ThreadPool::maxWorkers);
    const std::vector<uint32_t> sizes = splitIterations(N, T);
    std::vector<uint32_t> seeds(sizes.size());
    for (auto& s : seeds) s = static_cast<uint32_t>(random_engine()());
    const auto caller = std::this_thread::get_id();
    // Chunk 0 runs on the calling thread.
    const auto parts = ThreadPool::shared(sizes.size() - 1).map(sizes.size(), [&](std::size_t t) {
        // A chunk run by the caller itself draws from a private engine with the same seed, which leaves the
        // caller's own engine where the seeds left it.
        if (std::this_thread::get_id() == caller) {
            std::mt19937 engine(seeds[t]);
            return gurvits_chunk(M, sizes[t], engine);
        }
        return seeded_gurvits_task(seeds[t], M, sizes[t]);
    });
    double re = 0.0, im = 0.0, squares = 0.0;
    for (const auto& p : parts) {  // chunk order
        re += p.re;
        im += p.im;
        squares += p.squares;
    }
    const double n = static_cast<double>(N);
    const double meanRe = re / n, meanIm = im / n;
    const double var = (squares / n - (meanRe * meanRe + meanIm * meanIm)) / n;
    const double bound = 2.58 * std::sqrt(var);
    if constexpr (std::is_same_v<E, double>) return {meanRe, bound};
    else return {E(meanRe, meanIm), bound};
}

std::pair<double, double> estimate_permanent_fl(MatrixView<const double> M, uint32_t n_iter, const std::string&) {
    checkSquare(M);
    return estimatePermanentGurvits(M, n_iter, static_cast<int32_t>(effectiveThreadCount()));
}

std::pair<std::complex<double>, double> estimate_permanent_cx(MatrixView<const std::complex<double>> M, uint32_t n_iter,
                                                              const std::string&) {
    checkSquare(M);
    return estimatePermanentGurvits(M, n_iter, static_cast<int32_t>(effectiveThreadCount()));
}

template std::pair<double, double> estimatePermanentGurvits<double>(MatrixView<const double>, uint32_t, int32_t);
template std::pair<std::complex<double>, double> estimatePermanentGurvits<std::complex<double>>(
    MatrixView<const std::complex<double>>, uint32_t, int32_t);
template GurvitsSums seeded_gurvits_task<double>(uint32_t, MatrixView<const double>, uint32_t);
template GurvitsSums seeded_gurvits_task<std::complex<double>>(uint32_t, MatrixView<const std::complex<double>>,
                                                               uint32_t);
template GurvitsSums gurvits_chunk<double>(MatrixView<const double>, uint32_t, std::mt19937&);
template GurvitsSums gurvits_chunk<std::complex<double>>(MatrixView<const std::complex<double>>, uint32_t,
                                                         std::mt19937&);

}  // namespace Backend
