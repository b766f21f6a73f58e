#pragma once
// The selection rules both simulators apply: the heralds and their photons, the photon floor, the modes that the
// heralds and the post-selection may name, how a threshold detector meets a herald, and the refusal of annotated
// inputs. Each message a user sees from these rules is written here once. Both simulators check an input in one
// order: the kind of its states (annotated ones refused), then the detectors against its modes, then the modes of
// the heralds and the post-selection.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "postselect/post_select.h"
#include "distributions/sv_distribution.h"
#include "states/basic_state.h"

namespace simulators {

/// Heralded modes and the number of detected photons each must show, in ascending mode order.
using Heralds = std::map<std::uint8_t, std::uint8_t>;

/// The photons all the heralds ask for together.
int heraldPhotons(const Heralds& heralds);

/// The fewest detected photons a kept output holds: min_photons_filter plus the herald photons, held at the ends
/// of int (no state holds 2^31 photons, so a floor held there still keeps nothing).
constexpr int photonFloor(int minPhotonsFilter, int heraldPhotons) {
    const std::int64_t floor = std::int64_t{minPhotonsFilter} + heraldPhotons;
    return static_cast<int>(
        std::clamp<std::int64_t>(floor, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

/// Throws std::invalid_argument "Herald on mode {} is outside the {} modes of the input" when the highest heralded
/// mode is at or beyond m, then "Post-selection on mode {} is outside the {} modes of the input" when the
/// post-selection's highest mode is. Checks nothing for m < 0, the mode count of an empty distribution.
void checkSelectionModes(const Heralds& heralds, const PostSelect& postselect, int m);

/// Whether threshold detectors meet every herald of `heralds` (pairs of mode and photon count, ascending modes):
/// a detector clicks for one photon or more, and a herald asks for a click when it counts one photon or more,
/// for none when it counts zero. photonsIn(mode) gives the photons that reached the detector of a heralded mode.
/// Inline, and stops at the first herald missed: the sampling workers call it once per shot.
template <class HeraldList, class PhotonsIn>
bool thresholdHeraldsMet(const HeraldList& heralds, PhotonsIn&& photonsIn) {
    for (const auto& [mode, count] : heralds)
        if ((photonsIn(mode) > 0) != (count > 0)) return false;
    return true;
}

/// The refusal of an input state carrying annotations, which neither simulator can simulate.
inline constexpr const char* kAnnotatedInput = "Got an annotated fock state, which can't be simulated";

/// Throws std::invalid_argument kAnnotatedInput when `state` is annotated.
void refuseAnnotated(const BasicState& state);

/// Throws std::invalid_argument kAnnotatedInput when a component of a vector of `input` is annotated.
void refuseAnnotated(const StateVectorDistribution& input);

}  // namespace simulators
