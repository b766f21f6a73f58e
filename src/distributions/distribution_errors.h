#pragma once
// The fixed failures that the containers of states and their samplers share, each message kept in one place.

namespace distribution_errors {

/// std::invalid_argument "Number of modes is not consistent": states of another mode count than the ones held.
[[noreturn]] void inconsistentModes();

/// std::runtime_error "Unable to sample from empty distribution": a draw with nothing of positive weight to draw.
[[noreturn]] void nothingToSample();

}  // namespace distribution_errors
