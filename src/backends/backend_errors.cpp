/*
 * Defines the shared back-end failures, each throwing std::runtime_error with one fixed message.
 */
#include "backends/backend_errors.h"

#include <stdexcept>

namespace backend_errors {

// Each function throws unconditionally, as the [[noreturn]] declarations in the header require.
void sizesMismatch() { throw std::runtime_error("Matrix/input state sizes mismatch"); }

void matrixTooBig() { throw std::runtime_error("Matrix is too big for the given circuit"); }

void negativeFeedForwardModes() { throw std::runtime_error("Feed-forward modes must not be negative"); }

void notSquare() { throw std::runtime_error("Input should have size [N,N]"); }

}  // namespace backend_errors
