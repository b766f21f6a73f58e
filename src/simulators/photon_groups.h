#pragma once
// The split of an input state into the photons that interfere with each other, shared by both simulators.
#include <vector>

#include "states/basic_state.h"
#include "states/fock_state.h"

/// The groups of mutually indistinguishable photons of `state`, each a state over all its modes: the state itself
/// when plain, one group per noise tag in ascending tag order when noisy (its vacuum when it holds no photon).
/// Throws std::invalid_argument simulators::kAnnotatedInput (selection.h) for an annotated state.
std::vector<FockState> indistinguishableGroups(const BasicState& state);
