// The selection rules shared by both simulators.
#include "simulators/selection.h"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

namespace simulators {

// For example, heralds {(0,1),(3,2)} ask for 3 photons.
int heraldPhotons(const Heralds& heralds) {
    int photons = 0;
    for (const auto& [mode, count] : heralds) photons += count;
    return photons;
}

void checkSelectionModes(const Heralds& heralds, const PostSelect& postselect, int m) {
    if (m < 0) return;
    // The map orders modes ascending, so checking the last herald covers all of them.
    if (!heralds.empty() && heralds.rbegin()->first >= m)
        throw std::invalid_argument(
            fmt::format("Herald on mode {} is outside the {} modes of the input", heralds.rbegin()->first, m));
    // Modes are read only when a condition exists.
    if (postselect.hasCondition()) {
        const auto modes = postselect.modes();
        if (!modes.empty() && *modes.rbegin() >= m)
            throw std::invalid_argument(
                fmt::format("Post-selection on mode {} is outside the {} modes of the input", *modes.rbegin(), m));
    }
}

void refuseAnnotated(const BasicState& state) {
    if (std::holds_alternative<AnnotatedFockState>(state)) throw std::invalid_argument(kAnnotatedInput);
}

// Every component state of every entry's key is checked, and the first annotated one throws.
void refuseAnnotated(const StateVectorDistribution& input) {
    for (const auto& entry : input)
        for (const auto& component : entry.key()) refuseAnnotated(component.state);
}

}  // namespace simulators
