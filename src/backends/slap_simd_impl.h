// The level-step kernels, compiled once per instruction set: each slap_simd_<isa>.cpp includes this file after
// selecting its target, with SLAP_SIMD_NS (namespace), SLAP_SIMD_NAME and SLAP_SIMD_BYTES (vector width) defined.
// Nothing here includes a standard header, so no function built for a wider instruction set is shared.
// No include guard: the file is meant to be included once per translation unit.

namespace Backend::slap_simd::SLAP_SIMD_NS {
namespace {

typedef double V __attribute__((vector_size(SLAP_SIMD_BYTES)));
typedef double U __attribute__((vector_size(SLAP_SIMD_BYTES), aligned(8), may_alias));
constexpr int lanes = SLAP_SIMD_BYTES / 8;

inline __attribute__((always_inline)) V load(const double* p) { return *reinterpret_cast<const U*>(p); }
inline __attribute__((always_inline)) void store(double* p, V x) { *reinterpret_cast<U*>(p) = x; }

// Each part of the complex product has a chain of its own, so that the additions of one photon do not wait
// for those of the previous one more than once.
template <int K>
inline __attribute__((always_inline)) void combineBlock(const double* wRe, const double* wIm, int n,
                                                        const double* rowsRe, const double* rowsIm, int64_t stride,
                                                        double* outRe, double* outIm) {
    V rePlus[K] = {}, reMinus[K] = {}, imA[K] = {}, imB[K] = {};
    for (int j = 0; j < n; ++j) {
        // x - 0 is x for every x, so this is a plain broadcast load (0 + x would have to turn -0 into +0).
        const V xr = wRe[j] - V{};
        const V xi = wIm[j] - V{};
        const double* pr = rowsRe + j * stride;
        const double* pi = rowsIm + j * stride;
        for (int k = 0; k < K; ++k) {
            const V gr = load(pr + k * lanes);
            const V gi = load(pi + k * lanes);
            rePlus[k] += xr * gr;
            reMinus[k] += xi * gi;
            imA[k] += xr * gi;
            imB[k] += xi * gr;
        }
    }
    for (int k = 0; k < K; ++k) {
        store(outRe + k * lanes, rePlus[k] - reMinus[k]);
        store(outIm + k * lanes, imA[k] + imB[k]);
    }
}

void combine(const double* wRe, const double* wIm, int n, const double* rowsRe, const double* rowsIm, int64_t stride,
             int64_t count, double* outRe, double* outIm) {
    int64_t i = 0;
    for (; i + 2 * lanes <= count; i += 2 * lanes)
        combineBlock<2>(wRe, wIm, n, rowsRe + i, rowsIm + i, stride, outRe + i, outIm + i);
    for (; i + lanes <= count; i += lanes)
        combineBlock<1>(wRe, wIm, n, rowsRe + i, rowsIm + i, stride, outRe + i, outIm + i);
    for (; i < count; ++i) {
        double re = 0.0, im = 0.0;
        for (int j = 0; j < n; ++j) {
            const double gr = rowsRe[j * stride + i];
            const double gi = rowsIm[j * stride + i];
            re += wRe[j] * gr - wIm[j] * gi;
            im += wRe[j] * gi + wIm[j] * gr;
        }
        outRe[i] = re;
        outIm[i] = im;
    }
}

// The values and the rows never overlap: the loads of later values need not wait for the stores of earlier ones.
void spread(const double* __restrict valuesRe, const double* __restrict valuesIm, int64_t count, int fanout,
            const uint32_t* __restrict to, double* __restrict rowsRe, double* __restrict rowsIm) {
    for (int64_t i = 0; i < count; ++i, to += fanout) {
        const double re = valuesRe[i];
        const double im = valuesIm[i];
        for (int f = 0; f < fanout; ++f) {
            rowsRe[to[f]] = re;
            rowsIm[to[f]] = im;
        }
    }
}

constexpr LevelKernels table = {SLAP_SIMD_NAME, combine, spread};

}  // namespace

const LevelKernels& levelKernels() { return table; }

}  // namespace Backend::slap_simd::SLAP_SIMD_NS
