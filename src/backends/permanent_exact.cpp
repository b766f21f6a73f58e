#include "backends/permanent_exact.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "backends/backend_errors.h"
#include "backends/permanent_arith.h"
#include "backends/permanent_lanes.h"
#include "backends/simd_buffer.h"
#include "runtime/config.h"
#include "runtime/thread_pool.h"

namespace Backend {

void checkPermanentColumns(int64_t cols) {
    if (cols > maxPermanentColumns)
        throw std::invalid_argument(fmt::format("Input should have at most {} columns", maxPermanentColumns));
}

namespace {

using arith::mul;
using arith::Ring;

/// Below this many row updates a permanent is done on the calling thread: waking workers would cost more.
constexpr uint64_t inlineRowSteps = uint64_t{1} << 18;

struct Range {
    uint64_t begin;
    uint64_t end;
};

/// T contiguous ranges of equal length covering first .. S-1, the last taking the remainder. With more ranges
/// than steps all but the last are empty and the last covers 0 .. S-1.
std::vector<Range> splitRanges(uint64_t first, uint64_t S, unsigned T) {
    if (T > S) return {Range{0, S}};  // the empty ranges are not worth a vector as long as a huge T
    const uint64_t c = S / T;
    std::vector<Range> ranges(T);
    uint64_t begin = first;
    for (unsigned i = 0; i < T; ++i) {
        const uint64_t end = i + 1 == T ? S : (i + 1) * c;
        ranges[i] = {begin, end};
        begin = end;
    }
    return ranges;
}

/// body(range) for every non-empty range, on the pool; results in range order.
template <class F>
auto runRanges(const std::vector<Range>& ranges, F body) {
    using R = std::invoke_result_t<F&, Range>;
    std::vector<Range> live;
    for (const Range& r : ranges)
        if (r.begin < r.end) live.push_back(r);
    if (live.size() <= 1) {
        std::vector<R> results;
        for (const Range& r : live) results.push_back(body(r));
        return results;
    }
    // Range 0 runs on the calling thread.
    return ThreadPool::shared(live.size() - 1).map(live.size(), [&](std::size_t t) { return body(live[t]); });
}

/// The task count of a Ryser sum: T as given (T < 1: the runtime's thread count) up to the pool's worker limit,
/// or one task run on the calling thread when the job is too small for threads to pay off.
unsigned rangeCount(uint64_t rowSteps, int32_t T) {
    if (rowSteps < inlineRowSteps) return 1;
    return std::min(T < 1 ? effectiveThreadCount(0) : static_cast<unsigned>(T), ThreadPool::maxWorkers);
}

/// compute_max_thread_count as configured: 0 and negative values stand for the runtime's thread count, which is
/// only looked up when a job is large enough to use threads.
int32_t configuredThreads() { return static_cast<int32_t>(config().compute_max_thread_count); }

bool chooseGlynn(const std::string& ptype) {
    const uint32_t t = config().compute_max_thread_count;
    return ptype == "glynn" || (ptype.empty() && (t == 1 || t == 2));
}

template <class T>
void checkSquare(const MatrixView<T>& M) {
    if (M.rows != M.cols) backend_errors::notSquare();
}

template <class E>
int32_t checkedColumns(const MatrixView<E>& M) {
    checkPermanentColumns(M.cols);
    return static_cast<int32_t>(M.cols);
}

template <class E>
constexpr bool isComplex = simd::Component<E>::complex;

template <class E>
E fromSum(const simd::WalkSum& s) {
    if constexpr (isComplex<E>) return {s.re.value(), s.im.value()};
    else return s.re.value();
}

/// The vectorised Ryser sum over all ranges (the lanes cover the top columns, the ranges the rest). Row sums
/// are shifted by minus half the full row sums: each subset then gives the same term as its complement, so
/// only the subsets without the last column are walked, and the terms no longer grow with the subset size,
/// which keeps the cancellation between them, and the rounding it amplifies, small.
template <class E>
E ryserLanes(const E* A, int n, int32_t T, const simd::KernelSet& k, int lanes) {
    simd::LaneWalkData<double> d;
    simd::buildLaneWalk(d, simd::WalkKind::ShiftedRyser, A, n, n, n, lanes);
    const uint64_t S = uint64_t{1} << d.walk.inner;
    const auto walk = isComplex<E> ? k.walkComplexDouble : k.walkRealDouble;
    const auto parts = runRanges(splitRanges(0, S, rangeCount(S * lanes * n, T)), [&](Range r) {
        SimdVector<double> work(static_cast<std::size_t>(n) * lanes * 2);
        return walk(d.walk, r.begin, r.end, work.data());
    });
    simd::WalkSum total;
    for (const auto& p : parts) {  // task order
        total.re.add(p.re.hi);
        total.re.add(p.re.lo);
        total.im.add(p.im.hi);
        total.im.add(p.im.lo);
    }
    const E sum = fromSum<E>(total) * 2.0;  // the complements of the walked subsets
    return n % 2 ? -sum : sum;              // Ryser's sign (-1)^(n - |S|); the kernel applied (-1)^|S|
}

}  // namespace

int32_t updateGraySubset(uint32_t* L, int32_t& flip, uint64_t g, int32_t count) {
    flip = 0;
    if (g == 0) return 0;
    if (count == 0) {
        int32_t c = 0;
        for (uint32_t k = 0; k < 64; ++k)
            if ((g >> k) & 1) L[c++] = k;
        return c;
    }
    int32_t p = 0;
    for (uint32_t k = 0;; ++k) {
        const bool set = (g >> k) & 1;
        if (set) {
            if (p == count || L[p] != k) {
                for (int32_t q = count; q > p; --q) L[q] = L[q - 1];
                L[p] = k;
                flip = static_cast<int32_t>(k) + 1;
                return count + 1;
            }
            ++p;
        } else if (p < count && L[p] == k) {
            for (int32_t q = p; q + 1 < count; ++q) L[q] = L[q + 1];
            flip = ~static_cast<int32_t>(k);
            return count - 1;
        }
        if (k == 63 || (g >> (k + 1)) == 0) return p;
    }
}

template <class E>
E ryser_chunk(const E* A, uint64_t begin, uint64_t end, uint32_t n) {
    using R = Ring<E>;
    const R* a = reinterpret_cast<const R*>(A);
    std::vector<uint32_t> L(n, 0);
    std::vector<R> s(n, R{});
    int32_t count = 0;
    R acc{};
    for (uint64_t i = begin; i < end; ++i) {
        const uint64_t g = i ^ (i >> 1);
        int32_t flip;
        count = updateGraySubset(L.data(), flip, g, count);
        if (flip > 0) {
            const uint32_t j = static_cast<uint32_t>(flip - 1);
            for (uint32_t r = 0; r < n; ++r) s[r] += a[r * n + j];
        } else if (flip < 0) {
            const uint32_t j = static_cast<uint32_t>(~flip);
            for (uint32_t r = 0; r < n; ++r) s[r] -= a[r * n + j];
        } else {
            for (uint32_t r = 0; r < n; ++r) {
                R sum{};
                for (int32_t q = 0; q < count; ++q) sum += a[r * n + L[q]];
                s[r] = sum;
            }
        }
        R p = s[0];
        for (uint32_t r = 1; r < n; ++r) p = mul(p, s[r]);
        if ((n - static_cast<uint32_t>(count)) % 2) acc -= p;
        else acc += p;
    }
    return static_cast<E>(acc);
}

template <class E>
E permanentRyser(const E* A, int32_t n, int32_t T) {
    if (A == nullptr) throw std::invalid_argument("A is null");
    if (n == 0) return E(1);
    checkPermanentColumns(n);
    if constexpr (!std::is_same_v<E, int64_t>) {
        const auto& k = simd::kernels();
        const int lanes = isComplex<E> ? k.lanesComplexDouble : k.lanesRealDouble;
        if (simd::lanesFit(simd::walkedColumns(simd::WalkKind::ShiftedRyser, n), lanes))
            return ryserLanes(A, n, T, k, lanes);
    }
    const uint64_t S = uint64_t{1} << n;
    const auto ranges = splitRanges(1, S, rangeCount(S * static_cast<uint64_t>(n), T));
    const auto parts =
        runRanges(ranges, [&](Range r) { return ryser_chunk(A, r.begin, r.end, static_cast<uint32_t>(n)); });
    Ring<E> result{};
    for (const E& p : parts) result += static_cast<Ring<E>>(p);  // task order
    return static_cast<E>(result);
}

template <class E>
E permanentGlynn(MatrixView<const E> M) {
    const int64_t n = M.cols;
    if (n < 1) return E(1);
    checkPermanentColumns(n);
    const auto& k = simd::kernels();
    const int lanes = isComplex<E> ? k.lanesComplexDouble : k.lanesRealDouble;
    if (simd::lanesFit(simd::walkedColumns(simd::WalkKind::Glynn, static_cast<int>(n)), lanes)) {
        simd::LaneWalkData<double> d;
        simd::buildLaneWalk(d, simd::WalkKind::Glynn, M.data, M.stride, static_cast<int>(n), static_cast<int>(n),
                            lanes);
        SimdVector<double> work(static_cast<std::size_t>(n) * lanes * 2);
        const auto walk = isComplex<E> ? k.walkComplexDouble : k.walkRealDouble;
        const E sum = fromSum<E>(walk(d.walk, 0, uint64_t{1} << d.walk.inner, work.data()));
        return sum * 2.0;
    }
    // Small matrices: one sign flip per step, the flipped column given by the trailing zeros of the step.
    std::vector<E> r(n);
    std::vector<bool> minus(n, false);
    for (int64_t i = 0; i < n; ++i) {
        E sum{};
        for (int64_t j = 0; j < n; ++j) sum += M(i, j);
        r[i] = arith::half(sum);
    }
    auto product = [&] {
        E p = r[0];
        for (int64_t i = 1; i < n; ++i) p = mul(p, r[i]);
        return p;
    };
    E acc = product();
    const uint64_t steps = uint64_t{1} << (n - 1);
    for (uint64_t s = 1; s < steps; ++s) {
        const int j = __builtin_ctzll(s);
        if (!minus[j])
            for (int64_t i = 0; i < n; ++i) r[i] -= M(i, j);
        else
            for (int64_t i = 0; i < n; ++i) r[i] += M(i, j);
        minus[j] = !minus[j];
        if (s & 1) acc -= product();
        else acc += product();
    }
    return acc * 2.0;
}

int64_t permanent_in(MatrixView<int64_t> M, const std::string& ptype) {
    checkSquare(M);
    // Glynn halves its sums, which integers cannot: the default is Ryser whatever the thread count.
    if (ptype == "glynn") throw std::invalid_argument("Cannot use Glynn for int");
    const int32_t n = checkedColumns(M);
    return permanentRyser<int64_t>(M.data, n, configuredThreads());
}

double permanent_fl(MatrixView<const double> M, const std::string& ptype) {
    checkSquare(M);
    if (chooseGlynn(ptype)) return permanentGlynn(M);
    const int32_t n = checkedColumns(M);
    return permanentRyser<double>(M.data, n, configuredThreads());
}

std::complex<double> permanent_cx(MatrixView<const std::complex<double>> M, const std::string& ptype) {
    checkSquare(M);
    if (chooseGlynn(ptype)) return permanentGlynn(M);
    const int32_t n = checkedColumns(M);
    return permanentRyser<std::complex<double>>(M.data, n, configuredThreads());
}

template int64_t permanentRyser<int64_t>(const int64_t*, int32_t, int32_t);
template double permanentRyser<double>(const double*, int32_t, int32_t);
template std::complex<double> permanentRyser<std::complex<double>>(const std::complex<double>*, int32_t, int32_t);
template double permanentGlynn<double>(MatrixView<const double>);
template std::complex<double> permanentGlynn<std::complex<double>>(MatrixView<const std::complex<double>>);
template int64_t ryser_chunk<int64_t>(const int64_t*, uint64_t, uint64_t, uint32_t);
template double ryser_chunk<double>(const double*, uint64_t, uint64_t, uint32_t);
template std::complex<double> ryser_chunk<std::complex<double>>(const std::complex<double>*, uint64_t, uint64_t,
                                                                uint32_t);

}  // namespace Backend
