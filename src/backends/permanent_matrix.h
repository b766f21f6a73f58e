#pragma once
// The matrix views and sizes shared by the permanent kernels.
#include <complex>
#include <cstdint>

namespace Backend {

/// A read-only view of a dense row-major matrix: element (i, j) is data[i * stride + j].
template <class T>
struct MatrixView {
    T* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t stride = 0;

    T& operator()(int64_t i, int64_t j) const { return data[i * stride + j]; }
};

/// The largest column count whose Gray-code walks fit a 64-bit step counter.
inline constexpr int64_t maxPermanentColumns = 63;

/// Throws std::invalid_argument when a walk over `cols` columns would not fit a 64-bit step counter.
void checkPermanentColumns(int64_t cols);

}  // namespace Backend
