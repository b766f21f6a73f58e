// Source::generate_distribution: the exact input distribution of a source for an expected input, built bottom-up:
// one small distribution per emission, merged per mode by a pruned product, the modes joined by the pruned
// tensor product.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "distributions/map_products.h"
#include "distributions/sv_distribution.h"
#include "source/source.h"
#include "states/noisy_fock_state.h"

namespace {

// The one-mode state of `count` photons.
FockState oneMode(int count) { return FockState(std::vector<int>{count}); }

// The one-mode state whose photons carry `tags`, in that order.
StateVector tagged(const std::vector<std::uint8_t>& tags) {
    return StateVector(NoisyFockState(oneMode(static_cast<int>(tags.size())), tags, true));
}

}  // namespace

StateVectorDistribution Source::emissionDistribution(double prob_threshold, std::uint8_t& counter) const {
    const double d = distinguishability_, ps = p_signal_, pn = p_noise_, pb = p_both_, pv = p_vacuum_;
    StateVectorDistribution out;
    int nMax = 0;
    auto add = [&](const StateVector& state, double p, int photons) {
        if (!(p > prob_threshold)) return;
        out[state] = p;
        nMax = std::max(nMax, photons);
    };
    add(StateVector(oneMode(0)), pv, 0);
    if (!partially_distinguishable()) {
        add(StateVector(oneMode(1)), pn + ps, 1);
        add(StateVector(oneMode(2)), pb, 2);
    } else if (g2_distinguishable_) {
        const std::uint8_t c1 = ++counter;
        const std::uint8_t c2 = ++counter;
        add(tagged({c1}), d * ps + pn, 1);
        add(tagged({0}), (1 - d) * ps, 1);
        add(tagged({0, c2}), (1 - d) * pb, 2);
        add(tagged({c1, c2}), d * pb, 2);
    } else {
        const std::uint8_t c1 = ++counter;
        add(tagged({c1}), d * ps, 1);
        add(tagged({0}), (1 - d) * ps + pn, 1);
        add(tagged({0, 0}), (1 - d) * pb, 2);
        add(tagged({0, c1}), d * pb, 2);
    }
    out.set_n_max(nMax);
    return out;
}

StateVectorDistribution Source::modeDistribution(int photons, double prob_threshold, std::uint8_t& counter) const {
    StateVectorDistribution out;
    if (photons == 0 || is_perfect()) {
        out[StateVector(oneMode(photons))] = 1.0;
        out.set_n_max(photons);
        return out;
    }
    if (photons == 1) return emissionDistribution(prob_threshold, counter);
    std::vector<StateVectorDistribution> emissions;
    emissions.reserve(static_cast<std::size_t>(photons));
    int nMax = 0;
    for (int k = 0; k < photons; ++k) {
        emissions.push_back(emissionDistribution(prob_threshold, counter));
        nMax += emissions.back().n_max();
    }
    out.set_n_max(nMax);
    // Paths of the emissions that end in the same state add up; a first emission that kept nothing leaves the
    // mode, and so the whole input, empty.
    std::vector<const VectorWeights*> operands;
    for (const auto& e : emissions) operands.push_back(&e.entries());
    map_products::listProduct(
        operands, prob_threshold, StateVector(oneMode(0)),
        [](const StateVector& state, const StateVector& emitted) { return state.merge(emitted); },
        [&out](StateVector&& state, double p) { out[state] += p; });
    return out;
}

StateVectorDistribution Source::generate_distribution(const FockState& expected_input, double prob_threshold) const {
    checkNotNaN();
    const int emissions = expected_input.n();
    const int tagsNeeded = partially_distinguishable() ? emissions * (g2_distinguishable_ ? 2 : 1) : 0;
    if (tagsNeeded > 255)
        throw std::invalid_argument(fmt::format(
            "The distribution of {} photons needs {} noise tags, beyond the 255 that exist", emissions, tagsNeeded));
    std::uint8_t counter = 0;
    std::vector<StateVectorDistribution> modes;
    for (int photons : expected_input.modeCounts()) modes.push_back(modeDistribution(photons, prob_threshold, counter));
    StateVectorDistribution result = StateVectorDistribution::list_tensor_product(modes, prob_threshold);
    result.normalize();
    return result;
}
