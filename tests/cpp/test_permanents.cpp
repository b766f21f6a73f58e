// What Python cannot reach: every instruction-set build of the lane walks and the single-precision sub-permanents.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "backends/permanent_estimate.h"
#include "backends/permanent_exact.h"
#include "backends/permanent_lanes.h"
#include "backends/permanent_sub.h"
#include "backends/simd_buffer.h"
#include "runtime/interrupt.h"

using namespace Backend;
using cd = std::complex<double>;

namespace {

// Fills a row-major rows by cols matrix from an engine seeded with seed, so each seed gives the
// same matrix on every run; a complex entry takes two normal draws, real part first.
template <class T>
std::vector<T> randomMatrix(int rows, int cols, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<T> a(static_cast<size_t>(rows) * cols);
    for (auto& x : a) {
        if constexpr (std::is_same_v<T, double>) x = normal(engine);
        else x = T(normal(engine), normal(engine));
    }
    return a;
}

/// The permanent by expansion along the rows: partial[S] is the permanent of the first |S| rows on columns S.
template <class T>
T expansionPermanent(const std::vector<T>& a, int n) {
    // One entry per column subset, 2^n in all, so n = 15 needs 32768 entries; partial[0] = 1 is
    // the empty product that every longer expansion builds on.
    std::vector<T> partial(size_t{1} << n);
    partial[0] = T(1);
    // Masks rise in value, so each mask with one bit cleared, being smaller, is already filled
    // when it is read.
    for (uint32_t mask = 1; mask < partial.size(); ++mask) {
        // A mask of k columns places row k - 1; for mask 0b101 the row is 1, and the sum is
        // partial[0b100] * a[1][0] + partial[0b001] * a[1][2].
        const int row = __builtin_popcount(mask) - 1;
        T sum{};
        for (int j = 0; j < n; ++j)
            if ((mask >> j) & 1) sum += partial[mask ^ (1u << j)] * a[row * n + j];
        partial[mask] = sum;
    }
    // The full mask holds all n rows on all n columns, which is the permanent of the whole matrix.
    return partial.back();
}

template <class T>
double relativeError(T got, T want) {
    return std::abs(got - want) / std::abs(want);
}

// Parameterised by kernel set name: SetUp skips the test when kernelsNamed returns null for this
// CPU, and set() throws rather than dereference a null set.
class KernelSets : public ::testing::TestWithParam<const char*> {
protected:
    const simd::KernelSet& set() {
        const simd::KernelSet* k = simd::kernelsNamed(GetParam());
        if (k == nullptr) throw std::runtime_error("unsupported");
        return *k;
    }
    void SetUp() override {
        if (simd::kernelsNamed(GetParam()) == nullptr) GTEST_SKIP() << GetParam() << " not supported by this CPU";
    }
};

// Builds the walk data for a square n by n matrix at the set's lane width, runs the real or
// complex walk over all 2^inner steps in pieces ranges, and adds the partial sums into WalkSum
// accumulators before forming the result.
template <class T>
T walkPermanent(const simd::KernelSet& k, simd::WalkKind kind, const std::vector<T>& a, int n, int pieces) {
    constexpr bool cx = !std::is_same_v<T, double>;
    const int lanes = cx ? k.lanesComplexDouble : k.lanesRealDouble;
    simd::LaneWalkData<double> d;
    simd::buildLaneWalk(d, kind, a.data(), n, n, n, lanes);
    SimdVector<double> work(static_cast<size_t>(n) * lanes * 2);
    const uint64_t steps = uint64_t{1} << d.walk.inner;
    simd::WalkSum total;
    // Range p is steps * p / pieces up to steps * (p + 1) / pieces; with 8 steps and 3 pieces that
    // is 0 to 2, 2 to 5 and 5 to 8, with no gap or overlap.
    for (int p = 0; p < pieces; ++p) {  // consecutive ranges add up to the whole walk
        const auto s = (cx ? k.walkComplexDouble : k.walkRealDouble)(d.walk, steps * p / pieces,
                                                                     steps * (p + 1) / pieces, work.data());
        total.re.add(s.re.value());
        total.im.add(s.im.value());
    }
    T sum;
    if constexpr (cx) sum = T(total.re.value(), total.im.value());
    else sum = total.re.value();
    // The doubled total, negated for the shifted Ryser walk when n is odd, is what the tests
    // compare with the expansion permanent.
    sum *= 2.0;
    return kind == simd::WalkKind::ShiftedRyser && n % 2 ? -sum : sum;
}

}  // namespace

// For n of 9, 12 and 15, both walk kinds are checked on a complex and a real matrix, whole and
// split in three, within 1e-11 relative error; the seeds n and n + 100 keep the two matrices
// apart.
TEST_P(KernelSets, WalksGiveThePermanent) {
    const auto& k = set();
    for (int n : {9, 12, 15}) {
        const auto c = randomMatrix<cd>(n, n, n);
        const auto r = randomMatrix<double>(n, n, n + 100);
        const cd wantC = expansionPermanent(c, n);
        const double wantR = expansionPermanent(r, n);
        for (auto kind : {simd::WalkKind::Glynn, simd::WalkKind::ShiftedRyser}) {
            for (int pieces : {1, 3}) {
                EXPECT_LT(relativeError(walkPermanent(k, kind, c, n, pieces), wantC), 1e-11) << n;
                EXPECT_LT(relativeError(walkPermanent(k, kind, r, n, pieces), wantR), 1e-11) << n;
            }
        }
    }
}

// Each matrix has n + 1 rows and n columns; leaving out row v gives the n by n matrix whose
// expansion permanent is the reference for entry v, and one kernel run yields all n + 1 entries.
TEST_P(KernelSets, SubPermanentsInEveryPrecision) {
    const auto& k = set();
    for (int n : {8, 10, 13}) {
        const auto c = randomMatrix<cd>(n + 1, n, 7 * n);
        const auto r = randomMatrix<double>(n + 1, n, 7 * n + 1);
        std::vector<std::complex<float>> f(c.begin(), c.end());
        for (int v = 0; v <= n; ++v) {
            std::vector<cd> cv;
            std::vector<double> rv;
            for (int i = 0; i <= n; ++i)
                if (i != v) {
                    cv.insert(cv.end(), c.begin() + i * n, c.begin() + (i + 1) * n);
                    rv.insert(rv.end(), r.begin() + i * n, r.begin() + (i + 1) * n);
                }
            const cd wantC = expansionPermanent(cv, n);
            const double wantR = expansionPermanent(rv, n);
            const int lanesC = k.lanesSubComplexDouble, lanesR = k.lanesSubRealDouble, lanesF = k.lanesSubComplexFloat;
            // The work pointer is null and only picks the buffer's element type; totals keep four
            // numbers per left-out row, read as 2 (t0 + t1) for the real part and 2 (t2 + t3) for
            // the imaginary part.
            auto run = [&](auto& data, auto kernel, auto& input, int lanes, auto* work) {
                simd::buildLaneWalk(data, simd::WalkKind::Glynn, input.data(), n, n + 1, n, lanes);
                SimdVector<std::remove_pointer_t<decltype(work)>> buffer(8 * (n + 1) * lanes);
                std::vector<double> totals(4 * (n + 1));
                EXPECT_TRUE(kernel(data.walk, buffer.data(), totals.data()));
                return cd(2 * (totals[4 * v] + totals[4 * v + 1]), 2 * (totals[4 * v + 2] + totals[4 * v + 3]));
            };
            simd::LaneWalkData<double> dc, dr;
            simd::LaneWalkData<float> df;
            EXPECT_LT(relativeError(run(dc, k.subComplexDouble, c, lanesC, (double*)nullptr), wantC), 1e-11);
            EXPECT_LT(relativeError(run(dr, k.subRealDouble, r, lanesR, (double*)nullptr).real(), wantR), 1e-11);
            // Single precision gets 1e-3 instead of 1e-11, on the same complex matrix cast to
            // float.
            EXPECT_LT(relativeError(run(df, k.subComplexFloat, f, lanesF, (float*)nullptr), wantC), 1e-3);
        }
    }
}

// A name the CPU cannot run is skipped in SetUp, so all three build on every machine.
INSTANTIATE_TEST_SUITE_P(InstructionSets, KernelSets, ::testing::Values("base", "avx2", "avx512"));

template <class T>
bool startsOnACacheLine(const T* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

// The lane walks load and store whole vectors of their work buffers at every step: each must lie within one line.
TEST(SimdVector, BuffersStartOnACacheLine) {
    std::vector<SimdVector<double>> doubles;
    std::vector<SimdVector<float>> floats;
    for (size_t size : {1, 3, 40, 1000, 20480}) {  // kept alive together, so no block is handed out twice
        doubles.emplace_back(size);
        floats.emplace_back(size);
        EXPECT_TRUE(startsOnACacheLine(doubles.back().data())) << size;
        EXPECT_TRUE(startsOnACacheLine(floats.back().data())) << size;
        // Growing a buffer must keep the start aligned as well, not just the first allocation.
        doubles.back().resize(3 * size + 5);
        EXPECT_TRUE(startsOnACacheLine(doubles.back().data())) << size;
    }
    // Buffers that subPermanents sizes inside its own workspace are checked too, at a small and a
    // larger n.
    for (int n : {9, 20}) {
        const auto a = randomMatrix<cd>(n + 1, n, 5);
        std::vector<cd> out(n + 1);
        SubPermanentWorkspace<cd> ws;
        subPermanents(a.data(), n, out.data(), ws);
        EXPECT_TRUE(startsOnACacheLine(ws.work.data())) << n;
        for (const auto* buffer :
             {&ws.walk.plusRe, &ws.walk.minusRe, &ws.walk.plusIm, &ws.walk.baseRe, &ws.walk.baseIm})
            EXPECT_TRUE(startsOnACacheLine(buffer->data())) << n;
    }
}

// Both parts of each entry are -1, 0 or 1, so the float input is exact; the bound is 1e-6 times
// the larger of 1 and the reference, so results near zero are held to an absolute error.
TEST(SubPermanents, SinglePrecisionMatchesDoubleOnSmallIntegers) {
    for (int n : {3, 6, 11}) {
        std::vector<std::complex<float>> f((n + 1) * n);
        std::vector<cd> d(f.size());
        std::mt19937 engine(n);
        for (size_t i = 0; i < f.size(); ++i) f[i] = d[i] = {double(engine() % 3) - 1, double(engine() % 3) - 1};
        std::vector<std::complex<float>> outF(n + 1);
        std::vector<cd> outD(n + 1);
        SubPermanentWorkspace<std::complex<float>> ws;
        subPermanents(f.data(), n, outF.data(), ws);
        subPermanents(d.data(), n, outD.data());
        for (int v = 0; v <= n; ++v)
            EXPECT_LT(std::abs(cd(outF[v]) - outD[v]), 1e-6 * std::max(1.0, std::abs(outD[v]))) << n << " " << v;
    }
}

// Every size from 2 to 9 in single precision, checked against the expansion with the left-out row
// removed by hand.
TEST(SubPermanents, SinglePrecisionMatchesTheExpansionAcrossTheSmallSizes) {
    for (int n = 2; n <= 9; ++n) {
        const auto c = randomMatrix<cd>(n + 1, n, 11 * n);
        std::vector<std::complex<float>> f(c.begin(), c.end()), out(n + 1);
        SubPermanentWorkspace<std::complex<float>> ws;
        subPermanents(f.data(), n, out.data(), ws);
        for (int v = 0; v <= n; ++v) {
            std::vector<cd> rest;
            for (int i = 0; i <= n; ++i)
                if (i != v) rest.insert(rest.end(), c.begin() + i * n, c.begin() + (i + 1) * n);
            EXPECT_LT(relativeError(cd(out[v]), expansionPermanent(rest, n)), 1e-4) << n << " " << v;
        }
    }
}

// With the flag requested the call throws KeyboardInterruptException, and once it is cleared the
// same call runs through; the flag is cleared before the second call so that call can succeed.
TEST(SubPermanents, KernelThrowsAtOnceWhenTheFlagIsSet) {
    for (int n : {4, 12}) {
        const auto a = randomMatrix<double>(n + 1, n, 3);
        std::vector<double> out(n + 1);
        requestInterrupt();
        EXPECT_THROW(subPermanents(a.data(), n, out.data()), KeyboardInterruptException);
        clearInterrupt();
        EXPECT_NO_THROW(subPermanents(a.data(), n, out.data()));
    }
}

// g = i ^ (i >> 1) is the Gray code of i, so consecutive codes differ in one bit (i = 2 gives 3, i
// = 3 gives 2); after each update the first count entries of L must be positions of set bits of g,
// and count its popcount.
TEST(Ryser, GraySubsetFollowsTheCodes) {
    uint32_t L[8];
    int32_t flip = 0;
    int32_t count = 0;
    for (uint64_t i = 1; i < 64; ++i) {
        const uint64_t g = i ^ (i >> 1);
        count = updateGraySubset(L, flip, g, count);
        ASSERT_EQ(count, __builtin_popcountll(g));
        for (int32_t p = 0; p < count; ++p) ASSERT_TRUE((g >> L[p]) & 1);
        if (i > 1) {
            ASSERT_NE(flip, 0);
        }
    }
}

// The chunks add up to the draw count without exceeding the chunk limit: 10 in 4 gives 3, 3, 3, 1,
// zero draws still give one chunk, and 2^32 - 1 in two splits without overflow.
TEST(Gurvits, ChunkSizesSumToTheDrawCount) {
    using V = std::vector<uint32_t>;
    EXPECT_EQ(splitIterations(10, 4), (V{3, 3, 3, 1}));
    EXPECT_EQ(splitIterations(8, 4), (V{2, 2, 2, 2}));
    EXPECT_EQ(splitIterations(3, 8), (V{3}));
    EXPECT_EQ(splitIterations(0, 8), (V{0}));
    EXPECT_EQ(splitIterations(5, 4), (V{2, 1, 1, 1}));  // ceil-sized chunks would need 6
    EXPECT_EQ(splitIterations(13, 12), (V{2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(splitIterations(4294967295u, 2), (V{2147483648u, 2147483647u}));
}
