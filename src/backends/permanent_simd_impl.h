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
constexpr int laneCount = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E)) * K;

// Vectors per component (K) and product chains (P) of the permanent walks, set per instruction set by the
// including file to fit its register file.
constexpr int complexVectors = CORVALITH_CX_VECTORS;
constexpr int complexChains = CORVALITH_CX_CHAINS;
constexpr int realVectors = CORVALITH_RE_VECTORS;
constexpr int realChains = CORVALITH_RE_CHAINS;
// The sub-permanent walk keeps three arrays of row values per lane: fewer lanes keep them in the L1 cache.
constexpr int subComplexVectors = CORVALITH_SUB_CX_VECTORS;
constexpr int subRealVectors = CORVALITH_SUB_RE_VECTORS;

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

/// One step of a walk: add the column change to every row sum (when Update) and multiply the row sums of each
/// lane. Rows go round-robin to P product chains per vector, multiplied together at the end, so that the
/// multiply latency overlaps without needing more lanes (and registers) than the vector unit has.
template <class E, bool CX, int K, int P, bool Update>
CV_INLINE void walkStep(int m, const E* cr, const E* ci, E* rows, typename Vec<E>::V (&pr)[K],
                        typename Vec<E>::V (&pi)[K]) {
    using V = typename Vec<E>::V;
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr int C = CX ? 2 : 1;
    V qr[P][K] = {}, qi[P][K] = {};  // every chain gets a row: m >= P
    auto row = [&](int i, int q) __attribute__((always_inline)) {
        E* re = rows + i * C * L;
        V dr{}, di{};
        if constexpr (Update) {
            dr = broadcast<E>(cr[i]);
            if constexpr (CX) di = broadcast<E>(ci[i]);
        }
        for (int v = 0; v < K; ++v) {
            V a = load(re + v * W);
            if constexpr (Update) {
                a += dr;
                store(re + v * W, a);
            }
            if constexpr (CX) {
                V b = load(re + L + v * W);
                if constexpr (Update) {
                    b += di;
                    store(re + L + v * W, b);
                }
                if (i < P) {
                    qr[q][v] = a;
                    qi[q][v] = b;
                } else {
                    complexMultiply(qr[q][v], qi[q][v], a, b);
                }
            } else {
                qr[q][v] = i < P ? a : qr[q][v] * a;
            }
        }
    };
    int i = 0;
    for (; i + P <= m; i += P)
        for (int q = 0; q < P; ++q) row(i + q, q);
    for (int q = 0; i < m; ++i, ++q) row(i, q);  // rows left over when P does not divide m (m >= P here)
    for (int v = 0; v < K; ++v) {
        pr[v] = qr[0][v];
        if constexpr (CX) pi[v] = qi[0][v];
        for (int q = 1; q < P; ++q) {
            if constexpr (CX) complexMultiply(pr[v], pi[v], qr[q][v], qi[q][v]);
            else pr[v] = pr[v] * qr[q][v];
        }
    }
}

template <class E, bool CX, int K, int P>
WalkSum walkRange(const LaneWalk<E>& w, uint64_t begin, uint64_t end, E* rows) {
    using V = typename Vec<E>::V;
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr uint64_t block = 1024;
    const int m = w.rows;
    WalkSum total;

    for (uint64_t b0 = begin; b0 < end;) {
        const uint64_t b1 = end - b0 > block ? b0 + block : end;
        resetRows<E, CX, L>(w, b0, rows);
        V accR[K], accI[K];
        for (int v = 0; v < K; ++v) accR[v] = accI[v] = V{};
        for (uint64_t s = b0; s < b1; ++s) {
            V pr[K], pi[K];
            if (s == b0) {
                walkStep<E, CX, K, P, false>(m, nullptr, nullptr, rows, pr, pi);
            } else {
                const E* cr;
                const E* ci;
                stepColumn(w, s, cr, ci);
                walkStep<E, CX, K, P, true>(m, cr, ci, rows, pr, pi);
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

/// Two steps of the sub-permanent walk: update the row sums and form the prefix products o[k] = r[0] ... r[k],
/// then sweep back with the suffix products t so that out[v] receives the product of every row but v. The
/// accumulators take term2 - term1 + out, which applies the sign that alternates with every step.
/// One forward and one backward sweep serve both steps: the row sums of the first step
/// (r) and of the second (r + d2, stored) give two prefix-product arrays, and the backward sweep carries both
/// suffix products, so the accumulators are read and written once per two steps. The backward sweep takes
/// the first step's row sums back as stored - d2, which differs from r by rounding only.
template <class E, bool CX, int K, bool UpdateFirst>
CV_INLINE void subPairStep(int m, const E* c1r, const E* c1i, const E* c2r, const E* c2i, E* R, E* O1, E* O2, E* OUT) {
    using V = typename Vec<E>::V;
    constexpr int W = CORVALITH_SIMD_BYTES / static_cast<int>(sizeof(E));
    constexpr int L = K * W;
    constexpr int C = CX ? 2 : 1;
    V p1r[K], p1i[K], p2r[K], p2i[K];
    for (int k = 0; k < m; ++k) {
        E* re = R + k * C * L;
        V d1r{}, d1i{};
        if constexpr (UpdateFirst) {
            d1r = broadcast<E>(c1r[k]);
            if constexpr (CX) d1i = broadcast<E>(c1i[k]);
        }
        const V d2r = broadcast<E>(c2r[k]);
        V d2i{};
        if constexpr (CX) d2i = broadcast<E>(c2i[k]);
        for (int v = 0; v < K; ++v) {
            V ar = load(re + v * W), ai{};
            if constexpr (UpdateFirst) ar += d1r;
            const V br = ar + d2r;
            store(re + v * W, br);
            V bi{};
            if constexpr (CX) {
                ai = load(re + L + v * W);
                if constexpr (UpdateFirst) ai += d1i;
                bi = ai + d2i;
                store(re + L + v * W, bi);
            }
            if (k == m - 1) continue;  // the last row only enters through the suffix products
            if (k == 0) {
                p1r[v] = ar;
                p2r[v] = br;
                if constexpr (CX) {
                    p1i[v] = ai;
                    p2i[v] = bi;
                }
            } else if constexpr (CX) {
                complexMultiply(p1r[v], p1i[v], ar, ai);
                complexMultiply(p2r[v], p2i[v], br, bi);
            } else {
                p1r[v] = p1r[v] * ar;
                p2r[v] = p2r[v] * br;
            }
            E* o1 = O1 + k * C * L;
            E* o2 = O2 + k * C * L;
            store(o1 + v * W, p1r[v]);
            store(o2 + v * W, p2r[v]);
            if constexpr (CX) {
                store(o1 + L + v * W, p1i[v]);
                store(o2 + L + v * W, p2i[v]);
            }
        }
    }
    // Backward: t1, t2 = products of the rows above v for the two steps.
    V t1r[K], t1i[K], t2r[K], t2i[K];
    {
        const int k = m - 1;
        const E* re = R + k * C * L;
        const E* o1 = O1 + (k - 1) * C * L;
        const E* o2 = O2 + (k - 1) * C * L;
        E* acc = OUT + k * C * L;
        const V d2r = broadcast<E>(c2r[k]);
        V d2i{};
        if constexpr (CX) d2i = broadcast<E>(c2i[k]);
        for (int v = 0; v < K; ++v) {
            t2r[v] = load(re + v * W);
            t1r[v] = t2r[v] - d2r;
            store(acc + v * W, (load(o2 + v * W) - load(o1 + v * W)) + load(acc + v * W));
            if constexpr (CX) {
                t2i[v] = load(re + L + v * W);
                t1i[v] = t2i[v] - d2i;
                store(acc + L + v * W, (load(o2 + L + v * W) - load(o1 + L + v * W)) + load(acc + L + v * W));
            }
        }
    }
    for (int k = m - 2; k >= 1; --k) {
        const E* re = R + k * C * L;
        const E* o1 = O1 + (k - 1) * C * L;
        const E* o2 = O2 + (k - 1) * C * L;
        E* acc = OUT + k * C * L;
        const V d2r = broadcast<E>(c2r[k]);
        V d2i{};
        if constexpr (CX) d2i = broadcast<E>(c2i[k]);
        for (int v = 0; v < K; ++v) {
            const V br = load(re + v * W);
            const V ar = br - d2r;
            if constexpr (CX) {
                // acc + t2 o2 - t1 o1 as one chain of multiply-adds per component.
                const V o1r = load(o1 + v * W), o1i = load(o1 + L + v * W);
                const V o2r = load(o2 + v * W), o2i = load(o2 + L + v * W);
                store(acc + v * W, (((load(acc + v * W) + t2r[v] * o2r) - t2i[v] * o2i) - t1r[v] * o1r) + t1i[v] * o1i);
                store(acc + L + v * W,
                      (((load(acc + L + v * W) + t2r[v] * o2i) + t2i[v] * o2r) - t1r[v] * o1i) - t1i[v] * o1r);
                const V bi = load(re + L + v * W);
                const V ai = bi - d2i;
                complexMultiply(t1r[v], t1i[v], ar, ai);
                complexMultiply(t2r[v], t2i[v], br, bi);
            } else {
                store(acc + v * W, (load(acc + v * W) + t2r[v] * load(o2 + v * W)) - t1r[v] * load(o1 + v * W));
                t1r[v] = t1r[v] * ar;
                t2r[v] = t2r[v] * br;
            }
        }
    }
    for (int v = 0; v < K; ++v) {
        store(OUT + v * W, (t2r[v] - t1r[v]) + load(OUT + v * W));
        if constexpr (CX) store(OUT + L + v * W, (t2i[v] - t1i[v]) + load(OUT + L + v * W));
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
    E* O1 = R + m * C * L;
    E* O2 = O1 + m * C * L;
    E* OUT = O2 + m * C * L;
    CompensatedSum* sums = reinterpret_cast<CompensatedSum*>(totals);  // (re, im) per row
    for (int i = 0; i < 2 * m; ++i) sums[i] = CompensatedSum{};
    const uint64_t steps = uint64_t{1} << w.inner;

    for (uint64_t b0 = 0; b0 < steps;) {
        const uint64_t b1 = steps - b0 > block ? b0 + block : steps;
        resetRows<E, CX, L>(w, b0, R);
        for (int i = 0; i < m * C * L; ++i) OUT[i] = 0;
        // Blocks have even lengths: the step count 2^inner (inner >= 1) and the block size are even.
        for (uint64_t s = b0; s < b1; s += 2) {
            if (w.stop && (__atomic_load_n(w.stop, __ATOMIC_RELAXED) || __atomic_load_n(w.runStop, __ATOMIC_RELAXED)))
                return false;
            const E *c1r = nullptr, *c1i = nullptr, *c2r, *c2i;
            stepColumn(w, s + 1, c2r, c2i);
            if (s == b0) {
                subPairStep<E, CX, K, false>(m, c1r, c1i, c2r, c2i, R, O1, O2, OUT);
            } else {
                stepColumn(w, s, c1r, c1i);
                subPairStep<E, CX, K, true>(m, c1r, c1i, c2r, c2i, R, O1, O2, OUT);
            }
        }
        // The lanes of each row are summed pairwise in double, then once into the compensated sum: short walks
        // spend most of their time here.
        const double blockSign = ((b1 - 1) & 1) ? -1.0 : 1.0;
        double signs[L];
        for (int l = 0; l < L; ++l) signs[l] = blockSign * laneSign(l);
        for (int v = 0; v < m; ++v) {
            const E* re = OUT + v * C * L;
            for (int c = 0; c < C; ++c) {
                double x[L];
                for (int l = 0; l < L; ++l) x[l] = signs[l] * static_cast<double>(re[c * L + l]);
                for (int width = L / 2; width >= 1; width /= 2)
                    for (int l = 0; l < width; ++l) x[l] += x[l + width];
                sums[2 * v + c].add(x[0]);
            }
        }
        b0 = b1;
    }
    return true;
}

WalkSum walkComplexDouble(const LaneWalk<double>& w, uint64_t begin, uint64_t end, double* work) {
    return walkRange<double, true, complexVectors, complexChains>(w, begin, end, work);
}
WalkSum walkRealDouble(const LaneWalk<double>& w, uint64_t begin, uint64_t end, double* work) {
    return walkRange<double, false, realVectors, realChains>(w, begin, end, work);
}
bool subComplexDouble(const LaneWalk<double>& w, double* work, double* totals) {
    return subWalk<double, true, subComplexVectors>(w, work, totals);
}
bool subRealDouble(const LaneWalk<double>& w, double* work, double* totals) {
    return subWalk<double, false, subRealVectors>(w, work, totals);
}
bool subComplexFloat(const LaneWalk<float>& w, float* work, double* totals) {
    return subWalk<float, true, subComplexVectors>(w, work, totals);
}

#undef CV_INLINE

constexpr KernelSet table{
    CORVALITH_SIMD_NAME,
    laneCount<double, complexVectors>,
    laneCount<double, realVectors>,
    laneCount<double, subComplexVectors>,
    laneCount<double, subRealVectors>,
    laneCount<float, subComplexVectors>,
    &walkComplexDouble,
    &walkRealDouble,
    &subComplexDouble,
    &subRealDouble,
    &subComplexFloat,
};

}  // namespace

const KernelSet& kernelSet() { return table; }

}  // namespace Backend::simd::CORVALITH_SIMD_NS
