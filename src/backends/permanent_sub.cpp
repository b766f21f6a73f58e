#include "backends/permanent_sub.h"

#include <atomic>
#include <stdexcept>

#include "backends/permanent_arith.h"
#include "runtime/interrupt.h"

namespace Backend {

namespace {

static_assert(sizeof(std::atomic<bool>) == sizeof(bool), "the kernels poll the flag as a plain byte");

[[noreturn]] void throwInterrupted() { throw KeyboardInterruptException(kInterruptedByUser); }

/// The flag polled beside interrupt_requested: the run's own, or interrupt_requested again when there is none.
const std::atomic<bool>& runStop(const std::atomic<bool>* stop) {
    return stop != nullptr ? *stop : interrupt_requested;
}

/// Whether a Ctrl-C or the run's own stop request asks the walk to end.
inline bool stopSeen(const std::atomic<bool>& runStop) {
    return interrupt_requested.load(std::memory_order_relaxed) || runStop.load(std::memory_order_relaxed);
}

/// Adds sign * Π_(k != v) r[k] to acc[v] for every v, from prefix products and a backward sweep of suffix ones.
template <class T, int M, bool Plus>
inline __attribute__((always_inline)) void addTerms(const T (&r)[M], T (&acc)[M]) {
    using arith::mul;
    T p[M - 1];
    p[0] = r[0];
    for (int k = 1; k < M - 1; ++k) p[k] = mul(p[k - 1], r[k]);
    T t = r[M - 1];
    if constexpr (Plus) acc[M - 1] += p[M - 2];
    else acc[M - 1] -= p[M - 2];
    for (int v = M - 2; v >= 1; --v) {
        if constexpr (Plus) acc[v] += mul(t, p[v - 1]);
        else acc[v] -= mul(t, p[v - 1]);
        t = mul(t, r[v]);
    }
    if constexpr (Plus) acc[0] += t;
    else acc[0] -= t;
}

/// The walk for a small fixed n, all in local arrays and with no set-up beyond the row sums: the lane walks
/// would spend more on their tables than on the steps. Steps go in pairs: the even step has sign +1, the odd one
/// flips column 0 and has sign -1. The last column keeps sign +1, so half the vectors are walked and the sums
/// doubled.
template <class T, int N>
void smallWalk(const T* A, T* out, const std::atomic<bool>& stop) {
    constexpr int M = N + 1;
    T r[M], acc[M], col[N - 1][M];  // col[j][k] = A[k][j]
    for (int i = 0; i < M; ++i) {
        T sum{};
        for (int j = 0; j < N; ++j) sum += A[i * N + j];
        r[i] = arith::half(sum);
        acc[i] = T{};
    }
    for (int j = 0; j < N - 1; ++j)
        for (int k = 0; k < M; ++k) col[j][k] = A[k * N + j];
    uint32_t minus = 0;  // bit j set: column j has sign -1
    constexpr uint32_t steps = uint32_t{1} << (N - 1);
    auto flip = [&](int j) __attribute__((always_inline)) {
        minus ^= uint32_t{1} << j;
        if ((minus >> j) & 1)
            for (int k = 0; k < M; ++k) r[k] -= col[j][k];
        else
            for (int k = 0; k < M; ++k) r[k] += col[j][k];
    };
    for (uint32_t s = 0;; s += 2) {
        if (stopSeen(stop)) throwInterrupted();
        addTerms<T, M, true>(r, acc);
        flip(0);
        addTerms<T, M, false>(r, acc);
        if (s + 2 == steps) break;
        flip(__builtin_ctz(s + 2));
    }
    for (int v = 0; v < M; ++v) out[v] = acc[v] + acc[v];
}

/// The small-matrix walks by size; false when n has none. They beat the lane walks up to n = 6 on complex
/// matrices and n = 7 on real ones.
template <class T>
bool smallWalks(const T* A, int32_t n, T* out, const std::atomic<bool>& stop) {
    if (n > (simd::Component<T>::complex ? 6 : 7)) return false;
    switch (n) {
        case 2: smallWalk<T, 2>(A, out, stop); return true;
        case 3: smallWalk<T, 3>(A, out, stop); return true;
        case 4: smallWalk<T, 4>(A, out, stop); return true;
        case 5: smallWalk<T, 5>(A, out, stop); return true;
        case 6: smallWalk<T, 6>(A, out, stop); return true;
        case 7: smallWalk<T, 7>(A, out, stop); return true;
        default: return false;
    }
}

template <class T>
bool laneWalk(const T* A, int32_t n, T* out, SubPermanentWorkspace<T>& ws) {
    using E = typename simd::Component<T>::type;
    constexpr bool cx = simd::Component<T>::complex;
    const auto& k = simd::kernels();
    int lanes;
    if constexpr (std::is_same_v<E, float>) lanes = k.lanesSubComplexFloat;
    else lanes = cx ? k.lanesSubComplexDouble : k.lanesSubRealDouble;
    if (!simd::lanesFit(simd::walkedColumns(simd::WalkKind::Glynn, n), lanes)) return false;

    const int rows = n + 1;
    simd::buildLaneWalk(ws.walk, simd::WalkKind::Glynn, A, n, rows, n, lanes);
    ws.walk.walk.stop = reinterpret_cast<const bool*>(&interrupt_requested);
    ws.walk.walk.runStop = reinterpret_cast<const bool*>(&runStop(ws.stop));
    ws.work.resize(static_cast<std::size_t>(8) * rows * lanes);
    ws.totals.resize(static_cast<std::size_t>(4) * rows);
    bool done;
    if constexpr (std::is_same_v<E, float>) done = k.subComplexFloat(ws.walk.walk, ws.work.data(), ws.totals.data());
    else if constexpr (cx) done = k.subComplexDouble(ws.walk.walk, ws.work.data(), ws.totals.data());
    else done = k.subRealDouble(ws.walk.walk, ws.work.data(), ws.totals.data());
    if (!done) throwInterrupted();
    // Half of the sign vectors were walked (the last column keeps +1): the other half repeats them.
    for (int v = 0; v < rows; ++v) {
        const double* t = ws.totals.data() + 4 * v;
        if constexpr (cx) out[v] = T(static_cast<E>(2 * (t[0] + t[1])), static_cast<E>(2 * (t[2] + t[3])));
        else out[v] = static_cast<E>(2 * (t[0] + t[1]));
    }
    return true;
}

}  // namespace

template <class T>
void subPermanents(const T* A, int32_t n, T* out, SubPermanentWorkspace<T>& ws) {
    using arith::mul;
    checkPermanentColumns(n);
    if (n == 0) {
        out[0] = T(1);
        return;
    }
    if (n == 1) {
        out[0] = A[1];
        out[1] = A[0];
        return;
    }
    const std::atomic<bool>& stop = runStop(ws.stop);
    if (smallWalks(A, n, out, stop)) return;
    if (laneWalk(A, n, out, ws)) return;

    // Small matrices: one sign vector per step. The last column keeps sign +1: flipping every sign gives the
    // same terms, so half the vectors are walked and the sums doubled.
    ws.rowSums.resize(n + 1);
    ws.prefix.resize(n + 1);
    T* r = ws.rowSums.data();
    T* o = ws.prefix.data();
    for (int32_t i = 0; i <= n; ++i) {
        T sum{};
        for (int32_t j = 0; j < n; ++j) sum += A[i * n + j];
        r[i] = arith::half(sum);
        out[i] = T{};
    }
    o[0] = r[0];
    for (int32_t i = 1; i <= n; ++i) o[i] = mul(r[i], o[i - 1]);
    uint64_t minus = 0;  // bit j set: column j has sign -1
    bool positive = true;
    const uint64_t steps = uint64_t{1} << (n - 1);
    for (uint64_t i = 0;;) {
        if (stopSeen(stop)) throwInterrupted();
        T t = r[n];
        if (positive) {
            out[n] += o[n - 1];
        } else {
            out[n] -= o[n - 1];
            t = -t;
        }
        for (int32_t v = n - 1; v >= 1; --v) {
            out[v] += mul(t, o[v - 1]);
            t = mul(t, r[v]);
        }
        out[0] += t;
        if (++i == steps) break;
        positive = !positive;
        const int j = __builtin_ctzll(i);
        minus ^= uint64_t{1} << j;
        const bool nowMinus = (minus >> j) & 1;
        for (int32_t k = 0; k <= n; ++k) {
            if (nowMinus) r[k] -= A[k * n + j];
            else r[k] += A[k * n + j];
            o[k] = k == 0 ? r[0] : mul(r[k], o[k - 1]);
        }
    }
    for (int32_t v = 0; v <= n; ++v) out[v] = out[v] + out[v];
}

template <class T>
void subPermanents(const T* A, int32_t n, T* out) {
    SubPermanentWorkspace<T> ws;
    subPermanents(A, n, out, ws);
}

namespace {

template <class T>
std::vector<T> subPermanentsOf(MatrixView<const T> M) {
    if (M.rows != M.cols + 1) throw std::runtime_error("Input should have size [N+1,N]");
    checkPermanentColumns(M.cols);
    std::vector<T> out(M.rows);
    subPermanents(M.data, static_cast<int32_t>(M.cols), out.data());
    return out;
}

}  // namespace

std::vector<double> sub_permanents_fl(MatrixView<const double> M) { return subPermanentsOf(M); }

std::vector<std::complex<double>> sub_permanents_cx(MatrixView<const std::complex<double>> M) {
    return subPermanentsOf(M);
}

template void subPermanents<double>(const double*, int32_t, double*, SubPermanentWorkspace<double>&);
template void subPermanents<std::complex<double>>(const std::complex<double>*, int32_t, std::complex<double>*,
                                                  SubPermanentWorkspace<std::complex<double>>&);
template void subPermanents<std::complex<float>>(const std::complex<float>*, int32_t, std::complex<float>*,
                                                 SubPermanentWorkspace<std::complex<float>>&);
template void subPermanents<double>(const double*, int32_t, double*);
template void subPermanents<std::complex<double>>(const std::complex<double>*, int32_t, std::complex<double>*);
template void subPermanents<std::complex<float>>(const std::complex<float>*, int32_t, std::complex<float>*);

}  // namespace Backend
