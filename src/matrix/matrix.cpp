/*
 * Tests unitarity by rejecting non-finite entries, then applying Eigen's test at the given or
 * configured precision.
 */
#include "matrix/matrix.h"

#include <stdexcept>

#include "runtime/config.h"

namespace Backend {

bool isUnitary(const ComplexMatrix& u, double precision) {
    // A NaN or infinite entry returns false without reaching Eigen's test.
    if (!u.allFinite()) return false;
    return u.isUnitary(precision);
}

void checkUnitary(const ComplexMatrix& u) {
    if (!isUnitary(u, config().unitary_check_precision)) throw std::runtime_error("Matrix is not unitary");
}

}  // namespace Backend
