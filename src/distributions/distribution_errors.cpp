/*
 * Throws the standard exceptions for a mismatched mode count and for sampling with nothing to
 * draw.
 */
#include "distributions/distribution_errors.h"

#include <stdexcept>

namespace distribution_errors {

void inconsistentModes() { throw std::invalid_argument("Number of modes is not consistent"); }

void nothingToSample() { throw std::runtime_error("Unable to sample from empty distribution"); }

}  // namespace distribution_errors
