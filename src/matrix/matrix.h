#pragma once
// The dense matrices that every numerical subsystem shares, their views, and the unitarity test.
#include <complex>
#include <cstdint>

#include <Eigen/Dense>

namespace Backend {

/// A dense row-major complex matrix, as NumPy hands out complex128 arrays in C order.
using ComplexMatrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// A view of a dense row-major matrix that it does not own: element (i, j) is data[i * stride + j].
template <class T>
struct MatrixView {
    T* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t stride = 0;

    T& operator()(int64_t i, int64_t j) const { return data[i * stride + j]; }
};

/// A read-only view of the whole of `m`.
inline MatrixView<const std::complex<double>> viewOf(const ComplexMatrix& m) {
    return {m.data(), m.rows(), m.cols(), m.cols()};
}

/// True when the columns of `u` are orthonormal within `precision` (Eigen's isUnitary); false when an entry is
/// not finite.
bool isUnitary(const ComplexMatrix& u, double precision);

/// Throws std::runtime_error "Matrix is not unitary" unless isUnitary(u, config().unitary_check_precision).
void checkUnitary(const ComplexMatrix& u);

}  // namespace Backend
