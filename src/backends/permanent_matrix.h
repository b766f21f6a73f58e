#pragma once
// The size limit shared by the permanent kernels; their matrices are the views of matrix/matrix.h.
#include <cstdint>

#include "matrix/matrix.h"

namespace Backend {

/// The largest column count whose Gray-code walks fit a 64-bit step counter.
inline constexpr int64_t maxPermanentColumns = 63;

/// Throws std::invalid_argument when a walk over `cols` columns would not fit a 64-bit step counter.
void checkPermanentColumns(int64_t cols);

}  // namespace Backend
