#pragma once
// Builds the inputs of the vectorised lane walks (permanent_simd.h) from a matrix.
#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "backends/permanent_simd.h"
#include "backends/simd_buffer.h"

namespace Backend::simd {

template <class T>
struct Component {
    using type = T;
    static constexpr bool complex = false;
};
template <class F>
struct Component<std::complex<F>> {
    using type = F;
    static constexpr bool complex = true;
};

/// The buffers behind a LaneWalk, each starting on a cache line. Rebuilding for a matrix of the same or a smaller
/// size reuses them.
template <class E>
struct LaneWalkData {
    SimdVector<E> plusRe, plusIm, minusRe, minusIm, baseRe, baseIm;
    std::vector<std::complex<double>> laneSums;  ///< one row's starting sums per lane, while building
    LaneWalk<E> walk;
};

enum class WalkKind {
    /// Half row sums with column signs (bit set: sign -1); the last column keeps sign +1 and is not walked.
    Glynn,
    /// Row sums over a column subset, shifted by minus half the full row sum so that a subset and its
    /// complement give the same term: the last column is never in the subset and is not walked.
    ShiftedRyser,
};

inline int log2Lanes(int lanes) { return __builtin_ctz(static_cast<unsigned>(lanes)); }

/// Columns a walk of this kind visits for a matrix with `cols` columns.
inline int walkedColumns(WalkKind, int cols) { return cols - 1; }

/// Whether a walk over `walked` columns leaves an inner column for the lane kernels (the sub-permanent walk
/// takes its steps in pairs).
inline bool lanesFit(int walked, int lanes) { return walked - log2Lanes(lanes) >= 1; }

/// Fills `d` for the rows x cols matrix at A (row stride `stride`, element type T = E or std::complex<E>).
template <class E, class T>
void buildLaneWalk(LaneWalkData<E>& d, WalkKind kind, const T* A, int64_t stride, int rows, int cols, int lanes) {
    using Wide = std::conditional_t<Component<T>::complex, std::complex<double>, double>;
    constexpr bool cx = Component<T>::complex;
    const bool glynn = kind == WalkKind::Glynn;
    const int h = log2Lanes(lanes);
    const int inner = walkedColumns(kind, cols) - h;
    auto at = [&](int i, int j) -> Wide {
        const Wide v = static_cast<Wide>(A[i * stride + j]);
        return glynn ? -v : v;
    };
    auto re = [](Wide v) {
        if constexpr (cx) return v.real();
        else return v;
    };
    auto im = [](Wide v) {
        if constexpr (cx) return v.imag();
        else return 0.0;
    };

    d.plusRe.resize(static_cast<size_t>(inner) * rows);
    d.minusRe.resize(d.plusRe.size());
    d.baseRe.resize(static_cast<size_t>(rows) * lanes);
    if constexpr (cx) {
        d.plusIm.resize(d.plusRe.size());
        d.minusIm.resize(d.plusRe.size());
        d.baseIm.resize(d.baseRe.size());
    }
    for (int j = 0; j < inner; ++j)
        for (int i = 0; i < rows; ++i) {
            const Wide v = at(i, j);
            d.plusRe[j * rows + i] = static_cast<E>(re(v));
            d.minusRe[j * rows + i] = static_cast<E>(-re(v));
            if constexpr (cx) {
                d.plusIm[j * rows + i] = static_cast<E>(im(v));
                d.minusIm[j * rows + i] = static_cast<E>(-im(v));
            }
        }
    // Lane l adds the high columns of its set bits in ascending order: it is lane l without its highest bit
    // plus that bit's column.
    d.laneSums.resize(lanes);
    Wide* sums = reinterpret_cast<Wide*>(d.laneSums.data());  // real walks use the first `lanes` doubles
    for (int i = 0; i < rows; ++i) {
        Wide base{};
        for (int j = 0; j < cols; ++j) base += static_cast<Wide>(A[i * stride + j]);
        base *= glynn ? 0.5 : -0.5;
        sums[0] = base;
        for (int b = 0; b < h; ++b) {
            const Wide c = at(i, inner + b);
            for (int l = 0; l < (1 << b); ++l) sums[(1 << b) + l] = sums[l] + c;
        }
        for (int l = 0; l < lanes; ++l) {
            d.baseRe[i * lanes + l] = static_cast<E>(re(sums[l]));
            if constexpr (cx) d.baseIm[i * lanes + l] = static_cast<E>(im(sums[l]));
        }
    }
    d.walk = LaneWalk<E>{};
    d.walk.rows = rows;
    d.walk.inner = inner;
    d.walk.lanes = lanes;
    d.walk.plusRe = d.plusRe.data();
    d.walk.minusRe = d.minusRe.data();
    d.walk.baseRe = d.baseRe.data();
    if constexpr (cx) {
        d.walk.plusIm = d.plusIm.data();
        d.walk.minusIm = d.minusIm.data();
        d.walk.baseIm = d.baseIm.data();
    }
}

}  // namespace Backend::simd
