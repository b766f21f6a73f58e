/*
 * Splits an input into groups of interfering photons: a plain state is one group, a noisy one
 * separates by tag, others throw.
 */
#include "simulators/photon_groups.h"

#include <stdexcept>

#include "simulators/selection.h"
#include "states/noisy_fock_state.h"

std::vector<FockState> indistinguishableGroups(const BasicState& state) {
    if (const auto* plain = std::get_if<FockState>(&state)) return {*plain};
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) return noisy->separate_state();
    throw std::invalid_argument(simulators::kAnnotatedInput);
}
