#include "distributions/distribution_errors.h"

#include <stdexcept>

namespace distribution_errors {

void inconsistentModes() { throw std::invalid_argument("Number of modes is not consistent"); }

}  // namespace distribution_errors
