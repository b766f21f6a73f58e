#pragma once
// The fixed failures that several containers of states share, each message kept in one place.

namespace distribution_errors {

/// std::invalid_argument "Number of modes is not consistent": states of another mode count than the ones held.
[[noreturn]] void inconsistentModes();

}  // namespace distribution_errors
