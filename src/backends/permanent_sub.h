#pragma once
// The n+1 permanents of an (n+1) x n matrix with one row deleted, all in one Gray-code walk.
//
// For the sampler: call subPermanents(A, n, out, workspace) with A row-major without gaps ((n+1) * n values,
// element (i, j) at A[i * n + j]) and out holding n+1 values. T is double, std::complex<double> or
// std::complex<float> (single precision throughout the walk, sums carried over in double between blocks).
// Keep one workspace per thread: after its first call at each size, later calls allocate nothing.
// The walk polls interruptRequested(), and the workspace's stop flag when it has one, every step or two and throws
// KeyboardInterruptException "Process interrupted by user." when either is set; out then holds garbage.
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "backends/permanent_lanes.h"
#include "backends/permanent_matrix.h"
#include "backends/simd_buffer.h"

namespace Backend {

/// Buffers reused by subPermanents across calls.
template <class T>
struct SubPermanentWorkspace {
    using Element = typename simd::Component<T>::type;
    simd::LaneWalkData<Element> walk;
    SimdVector<Element> work;
    std::vector<double> totals;
    std::vector<T> rowSums, prefix;
    /// A run's own stop request, polled beside interruptRequested(); null for none.
    const std::atomic<bool>* stop = nullptr;
};

/// out[v] := permanent of A without row v, for v = 0 .. n. Throws std::invalid_argument for n > 63.
template <class T>
void subPermanents(const T* A, int32_t n, T* out, SubPermanentWorkspace<T>& workspace);

/// The same with buffers of its own.
template <class T>
void subPermanents(const T* A, int32_t n, T* out);

/// All row-deleted permanents of an (n+1) x n real view, C-ordered. Throws std::runtime_error
/// "Input should have size [N+1,N]" for another shape.
std::vector<double> sub_permanents_fl(MatrixView<const double> M);

/// The same for a complex view.
std::vector<std::complex<double>> sub_permanents_cx(MatrixView<const std::complex<double>> M);

extern template void subPermanents<double>(const double*, int32_t, double*, SubPermanentWorkspace<double>&);
extern template void subPermanents<std::complex<double>>(const std::complex<double>*, int32_t, std::complex<double>*,
                                                         SubPermanentWorkspace<std::complex<double>>&);
extern template void subPermanents<std::complex<float>>(const std::complex<float>*, int32_t, std::complex<float>*,
                                                        SubPermanentWorkspace<std::complex<float>>&);
extern template void subPermanents<double>(const double*, int32_t, double*);
extern template void subPermanents<std::complex<double>>(const std::complex<double>*, int32_t, std::complex<double>*);
extern template void subPermanents<std::complex<float>>(const std::complex<float>*, int32_t, std::complex<float>*);

}  // namespace Backend
