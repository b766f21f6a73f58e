#pragma once
// Vectorised Gray-code walks behind the permanents, in one build per instruction set, chosen at run time.
//
// Layout of a lane walk: the walked columns are split into `inner` low columns, walked in Gray-code order, and
// log2(lanes) high columns, one combination per lane. Every lane flips the same inner column at each step, so
// the update of the row sums is one broadcast value per row and the products of all lanes are computed side
// by side in vector registers.
#include <cstddef>
#include <cstdint>

namespace Backend::simd {

/// The inputs of a lane walk. E is double or float; the imaginary pointers are null for real matrices.
template <class E>
struct LaneWalk {
    int rows = 0;               ///< row sums per lane
    int inner = 0;              ///< columns walked in Gray order; steps 0 .. 2^inner - 1
    int lanes = 0;              ///< must be the kernel set's lane count for this element type
    const E* plusRe = nullptr;  ///< [j * rows + i]: change of row sum i when inner column j enters
    const E* plusIm = nullptr;
    const E* minusRe = nullptr;  ///< the same values negated: change when column j leaves
    const E* minusIm = nullptr;
    const E* baseRe = nullptr;  ///< [i * lanes + l]: row sum i of lane l at step 0
    const E* baseIm = nullptr;
    const bool* stop = nullptr;     ///< polled every two steps when not null (sub-permanents only)
    const bool* runStop = nullptr;  ///< polled with `stop`, never null when it is not (it may be the same flag)
};

/// A compensated sum: the value is hi + lo.
struct CompensatedSum {
    double hi = 0.0;
    double lo = 0.0;
    void add(double x) {
        const double s = hi + x;
        lo += __builtin_fabs(hi) >= __builtin_fabs(x) ? (hi - s) + x : (x - s) + hi;
        hi = s;
    }
    double value() const { return hi + lo; }
};

/// Signed sums of a walk range: Σ over steps and lanes of (-1)^(step + popcount(lane)) · Π_i rowsum_i.
struct WalkSum {
    CompensatedSum re;
    CompensatedSum im;
};

/// The kernels of one instruction set.
struct KernelSet {
    const char* name;
    int lanesComplexDouble;
    int lanesRealDouble;
    int lanesSubComplexDouble;  ///< lanes of the sub-permanent walks
    int lanesSubRealDouble;
    int lanesSubComplexFloat;

    /// Steps begin .. end-1 of a walk; `work` holds rows * lanes * 2 elements. Every work buffer should start on a
    /// cache line (a SimdVector's data()): the walks load and store each of its vectors at every step, and a
    /// vector that straddles two lines costs two accesses.
    WalkSum (*walkComplexDouble)(const LaneWalk<double>&, uint64_t begin, uint64_t end, double* work);
    WalkSum (*walkRealDouble)(const LaneWalk<double>&, uint64_t begin, uint64_t end, double* work);

    /// All steps of a walk, accumulating for every row v the signed sums of the products of the other rows:
    /// totals[4 v .. 4 v + 3] = (re hi, re lo, im hi, im lo). `work` holds 8 * rows * lanes elements.
    /// Returns false when the stop flag was seen (totals are then partial).
    bool (*subComplexDouble)(const LaneWalk<double>&, double* work, double* totals);
    bool (*subRealDouble)(const LaneWalk<double>&, double* work, double* totals);
    bool (*subComplexFloat)(const LaneWalk<float>&, float* work, double* totals);
};

/// The fastest kernel set this CPU runs.
const KernelSet& kernels();

/// The kernel set named "avx512", "avx2" or "base", or null when it is unknown or this CPU cannot run it.
const KernelSet* kernelsNamed(const char* name);

}  // namespace Backend::simd
