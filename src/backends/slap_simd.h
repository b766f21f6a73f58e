#pragma once
// Vectorised level steps of the SLAP walk, in one build per instruction set, chosen at run time with the
// permanents' choice (CORVALITH_SIMD caps both).
#include <cstdint>

namespace Backend::slap_simd {

/// The kernels of one instruction set. Complex values are kept as separate real and imaginary planes.
struct LevelKernels {
    const char* name;

    /// out[i] = sum over j < n of w[j] * rows[j * stride + i], for i < count: the partial sums of one level of
    /// unplaced photons after a photon with the weights w (one per input photon) was placed.
    void (*combine)(const double* wRe, const double* wIm, int n, const double* rowsRe, const double* rowsIm,
                    int64_t stride, int64_t count, double* outRe, double* outIm);

    /// rows[to[i * fanout + f]] = values[i] for i < count and f < fanout: a level's values spread out for the
    /// next step, each value to `fanout` places.
    void (*spread)(const double* valuesRe, const double* valuesIm, int64_t count, int fanout, const uint32_t* to,
                   double* rowsRe, double* rowsIm);
};

/// The kernels of the instruction set that the permanents run on this CPU.
const LevelKernels& levelKernels();

}  // namespace Backend::slap_simd
