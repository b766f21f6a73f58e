// The lane-walk kernels, compiled once per instruction set: each permanent_simd_<isa>.cpp includes this file
// after selecting its target, with CORVALITH_SIMD_NS (the namespace) and CORVALITH_SIMD_BYTES (the vector width)
// defined. Nothing here includes a standard header or instantiates a library template, so no function compiled
// for a wider instruction set can be shared with code that runs on any CPU.
// No include guard: the file is meant to be included once per translation unit.

namespace Backend::simd::CORVALITH_SIMD_NS {
namespace {

template <class E>
struct Vec;
template <>
struct Vec<double> {
    typedef double V __attribute__((vector_size(CORVALITH_SIMD_BYTES)));
    typedef double U __attribute__((vector_size(CORVALITH_SIMD_BYTES), aligned(8), may_alias));
};
template <>
struct Vec<float> {
    typedef float V __attribute__((vector_size(CORVALITH_SIMD_BYTES)));
    typedef float U __attribute__((vector_size(CORVALITH_SIMD_BYTES), aligned(4), may_alias));
};

#define CV_INLINE inline __attribute__((always_inline))

template <class E>
CV_INLINE typename Vec<E>::V load(const E* p) {
    return *reinterpret_cast<const typename Vec<E>::U*>(p);
}
template <class E>
CV_INLINE void store(E* p, typename Vec<E>::V x) {
    *reinterpret_cast<typename Vec<E>::U*>(p) = x;
}
template <class E>
CV_INLINE typename Vec<E>::V broadcast(E x) {
    return typename Vec<E>::V{} + x;
}

template <class VV>
CV_INLINE void complexMultiply(VV& xr, VV& xi, VV yr, VV yi) {
    const VV t = xr * yr - xi * yi;
    xi = xr * yi + xi * yr;
    xr = t;
}

/// Lanes of a kernel: K vectors per component.
template <class E, int K>
constexpr int laneCount = K * (CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E)));

constexpr int complexVectors = 4;
constexpr int realVectors = 8;

/// Row sums of every lane at step s, computed afresh so that rounding drift cannot build up across blocks.
/// Row i of component c lives at rows[(i * comps + c) * lanes].
template <class E, bool CX, int L>
CV_INLINE void resetRows(const LaneWalk<E>& w, uint64_t s, E* rows) {
    const uint64_t g = s ^ (s >> 1);
    const int m = w.rows;
    for (int i = 0; i < m; ++i) {
        E dr = 0, di = 0;
        for (int j = 0; j < w.inner; ++j)
            if ((g >> j) & 1) {
                dr += w.plusRe[j * m + i];
                if constexpr (CX) di += w.plusIm[j * m + i];
            }
        E* re = rows + (CX ? 2 * i : i) * L;
        const E* bre = w.baseRe + i * L;
        for (int l = 0; l < L; ++l) re[l] = bre[l] + dr;
        if constexpr (CX) {
            E* im = re + L;
            const E* bim = w.baseIm + i * L;
            for (int l = 0; l < L; ++l) im[l] = bim[l] + di;
        }
    }
}

/// The column change of step s > 0: the inner column that flips, added or taken away.
template <class E>
CV_INLINE void stepColumn(const LaneWalk<E>& w, uint64_t s, const E*& cr, const E*& ci) {
    const int j = __builtin_ctzll(s);
    const bool enters = ((s >> j) ^ (s >> (j + 1))) & 1;
    const int off = j * w.rows;
    cr = (enters ? w.plusRe : w.minusRe) + off;
    ci = (enters ? w.plusIm : w.minusIm) + (w.plusIm ? off : 0);
}

CV_INLINE double laneSign(int l) { return (__builtin_popcount(static_cast<unsigned>(l)) & 1) ? -1.0 : 1.0; }

template <class E, bool CX, int K>
WalkSum walkRange(const LaneWalk<E>& w, uint64_t begin, uint64_t end, E* rows) {
    using V = typename Vec<E>::V;
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr int C = CX ? 2 : 1;
    constexpr uint64_t block = 1024;
    const int m = w.rows;
    WalkSum total;

    for (uint64_t b0 = begin; b0 < end;) {
        const uint64_t b1 = end - b0 > block ? b0 + block : end;
        resetRows<E, CX, L>(w, b0, rows);
        V accR[K], accI[K];
        for (int v = 0; v < K; ++v) accR[v] = accI[v] = V{};

        for (uint64_t s = b0; s < b1; ++s) {
            const E* cr = nullptr;
            const E* ci = nullptr;
            const bool update = s != b0;
            if (update) stepColumn(w, s, cr, ci);
            V pr[K], pi[K];
            for (int i = 0; i < m; ++i) {
                E* re = rows + i * C * L;
                const V dr = broadcast<E>(update ? cr[i] : E(0));
                V di{};
                if constexpr (CX) di = broadcast<E>(update ? ci[i] : E(0));
                for (int v = 0; v < K; ++v) {
                    const V a = load(re + v * W) + dr;
                    store(re + v * W, a);
                    if constexpr (CX) {
                        const V b = load(re + L + v * W) + di;
                        store(re + L + v * W, b);
                        if (i == 0) {
                            pr[v] = a;
                            pi[v] = b;
                        } else {
                            complexMultiply(pr[v], pi[v], a, b);
                        }
                    } else {
                        pr[v] = i == 0 ? a : pr[v] * a;
                    }
                }
            }
            // The sign alternates with every step: negating the running sum applies it for free.
            for (int v = 0; v < K; ++v) {
                accR[v] = pr[v] - accR[v];
                if constexpr (CX) accI[v] = pi[v] - accI[v];
            }
        }

        // accR now holds Σ_s (-1)^(b1-1-s) p_s per lane.
        E lr[L], li[L];
        for (int v = 0; v < K; ++v) {
            store(lr + v * W, accR[v]);
            if constexpr (CX) store(li + v * W, accI[v]);
        }
        const double blockSign = ((b1 - 1) & 1) ? -1.0 : 1.0;
        for (int l = 0; l < L; ++l) {
            const double sg = blockSign * laneSign(l);
            total.re.add(sg * static_cast<double>(lr[l]));
            if constexpr (CX) total.im.add(sg * static_cast<double>(li[l]));
        }
        b0 = b1;
    }
    return total;
}

/// One step of the sub-permanent walk: update the row sums, form the prefix products o[k] = r[0] ... r[k],
/// then sweep back with the suffix product t so that out[v] receives the product of every row but v.
/// The accumulators are negated each step (out := term - out), which applies the alternating sign.
template <class E, bool CX, int K, bool Update>
CV_INLINE void subStep(int m, const E* cr, const E* ci, E* R, E* O, E* OUT) {
    using V = typename Vec<E>::V;
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr int C = CX ? 2 : 1;
    V oR[K], oI[K];
    for (int k = 0; k < m; ++k) {
        E* re = R + k * C * L;
        V dr{}, di{};
        if constexpr (Update) {
            dr = broadcast<E>(cr[k]);
            if constexpr (CX) di = broadcast<E>(ci[k]);
        }
        for (int v = 0; v < K; ++v) {
            V a = load(re + v * W);
            V b{};
            if constexpr (Update) {
                a += dr;
                store(re + v * W, a);
            }
            if constexpr (CX) {
                b = load(re + L + v * W);
                if constexpr (Update) {
                    b += di;
                    store(re + L + v * W, b);
                }
            }
            if (k == m - 1) continue;  // the last row only enters through the suffix products
            if (k == 0) {
                oR[v] = a;
                if constexpr (CX) oI[v] = b;
            } else if constexpr (CX) {
                complexMultiply(oR[v], oI[v], a, b);
            } else {
                oR[v] = oR[v] * a;
            }
            store(O + k * C * L + v * W, oR[v]);
            if constexpr (CX) store(O + k * C * L + L + v * W, oI[v]);
        }
    }
    // Backward sweep: t = product of rows above v.
    V tR[K], tI[K];
    {
        const E* last = R + (m - 1) * C * L;
        const E* olast = O + (m - 2) * C * L;
        E* acc = OUT + (m - 1) * C * L;
        for (int v = 0; v < K; ++v) {
            tR[v] = load(last + v * W);
            store(acc + v * W, load(olast + v * W) - load(acc + v * W));
            if constexpr (CX) {
                tI[v] = load(last + L + v * W);
                store(acc + L + v * W, load(olast + L + v * W) - load(acc + L + v * W));
            }
        }
    }
    for (int k = m - 2; k >= 1; --k) {
        const E* ok = O + (k - 1) * C * L;
        const E* rk = R + k * C * L;
        E* acc = OUT + k * C * L;
        for (int v = 0; v < K; ++v) {
            if constexpr (CX) {
                V xr = tR[v], xi = tI[v];
                complexMultiply(xr, xi, load(ok + v * W), load(ok + L + v * W));
                store(acc + v * W, xr - load(acc + v * W));
                store(acc + L + v * W, xi - load(acc + L + v * W));
                complexMultiply(tR[v], tI[v], load(rk + v * W), load(rk + L + v * W));
            } else {
                store(acc + v * W, tR[v] * load(ok + v * W) - load(acc + v * W));
                tR[v] = tR[v] * load(rk + v * W);
            }
        }
    }
    for (int v = 0; v < K; ++v) {
        store(OUT + v * W, tR[v] - load(OUT + v * W));
        if constexpr (CX) store(OUT + L + v * W, tI[v] - load(OUT + L + v * W));
    }
}

template <class E, bool CX, int K>
bool subWalk(const LaneWalk<E>& w, E* work, double* totals) {
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr int C = CX ? 2 : 1;
    // Single precision accumulates in shorter blocks before handing the sums over in double.
    constexpr uint64_t block = sizeof(E) == 4 ? 64 : 512;
    const int m = w.rows;
    E* R = work;
    E* O = R + m * C * L;
    E* OUT = O + m * C * L;
    CompensatedSum* sums = reinterpret_cast<CompensatedSum*>(totals);  // (re, im) per row
    for (int i = 0; i < 2 * m; ++i) sums[i] = CompensatedSum{};
    const uint64_t steps = uint64_t{1} << w.inner;

    for (uint64_t b0 = 0; b0 < steps;) {
        const uint64_t b1 = steps - b0 > block ? b0 + block : steps;
        resetRows<E, CX, L>(w, b0, R);
        for (int i = 0; i < m * C * L; ++i) OUT[i] = 0;
        for (uint64_t s = b0; s < b1; ++s) {
            if (w.stop && __atomic_load_n(w.stop, __ATOMIC_RELAXED)) return false;
            if (s == b0) {
                subStep<E, CX, K, false>(m, nullptr, nullptr, R, O, OUT);
            } else {
                const E* cr;
                const E* ci;
                stepColumn(w, s, cr, ci);
                subStep<E, CX, K, true>(m, cr, ci, R, O, OUT);
            }
        }
        const double blockSign = ((b1 - 1) & 1) ? -1.0 : 1.0;
        for (int v = 0; v < m; ++v) {
            const E* re = OUT + v * C * L;
            for (int l = 0; l < L; ++l) {
                const double sg = blockSign * laneSign(l);
                sums[2 * v].add(sg * static_cast<double>(re[l]));
                if constexpr (CX) sums[2 * v + 1].add(sg * static_cast<double>(re[L + l]));
            }
        }
        b0 = b1;
    }
    return true;
}

WalkSum walkComplexDouble(const LaneWalk<double>& w, uint64_t begin, uint64_t end, double* work) {
    return walkRange<double, true, complexVectors>(w, begin, end, work);
}
WalkSum walkRealDouble(const LaneWalk<double>& w, uint64_t begin, uint64_t end, double* work) {
    return walkRange<double, false, realVectors>(w, begin, end, work);
}
bool subComplexDouble(const LaneWalk<double>& w, double* work, double* totals) {
    return subWalk<double, true, complexVectors>(w, work, totals);
}
bool subRealDouble(const LaneWalk<double>& w, double* work, double* totals) {
    return subWalk<double, false, realVectors>(w, work, totals);
}
bool subComplexFloat(const LaneWalk<float>& w, float* work, double* totals) {
    return subWalk<float, true, complexVectors>(w, work, totals);
}

#undef CV_INLINE

constexpr KernelSet table{
    CORVALITH_SIMD_NAME,
    laneCount<double, complexVectors>,
    laneCount<double, realVectors>,
    laneCount<float, complexVectors>,
    &walkComplexDouble,
    &walkRealDouble,
    &subComplexDouble,
    &subRealDouble,
    &subComplexFloat,
};

}  // namespace

const KernelSet& kernelSet() { return table; }

}  // namespace Backend::simd::CORVALITH_SIMD_NS
