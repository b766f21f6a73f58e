/*
 * Builds a source from its five parameters, derives what one emission delivers after losses, and
 * hands out samplers and iterators built from it. The constructor checks the ranges, turns
 * emission probability and g2 into a two-photon probability, and splits it by the transmission 1 −
 * losses into the four outcome probabilities. It also fixes the per-photon distinguishability. The
 * factories refuse NaN parameters first, since the range checks let NaN through.
 */
#include "source/source.h"

#include <cmath>
#include <stdexcept>

#include "source/simple_source_iterator.h"
#include "source/source_sampler.h"

double twoPhotonProbability(double a, double g2) {
    // A NaN g2 also returns 0. For a = 0.5 and g2 = 0.1, the result is 0.025 / (0.95 + √0.9) ≈
    // 0.01317, and g2·(a + p2)² ≈ 0.02633 = 2·p2.
    if (!(g2 > 0)) return 0.0;
    // (1 - a·g2 - sqrt(1 - 2·a·g2)) / g2 multiplied through by its conjugate: the difference of two numbers
    // close to 1 would lose every digit for small g2.
    return a * a * g2 / (1 - a * g2 + std::sqrt(1 - 2 * a * g2));
}

Source::Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
               bool g2_distinguishable)
    : emission_probability_(emission_probability),
      multiphoton_component_(multiphoton_component),
      indistinguishability_(indistinguishability),
      losses_(losses),
      g2_distinguishable_(g2_distinguishable) {
    if (emission_probability <= 0 || emission_probability > 1)
        throw std::invalid_argument("emission_probability must be in (0;1]");
    if (multiphoton_component < 0 || multiphoton_component > 1)
        throw std::invalid_argument("multiphoton_component must be in [0,1]");
    // This check keeps 1 − 2·a·g2, the square root's argument in twoPhotonProbability,
    // non-negative.
    if (emission_probability * multiphoton_component > 0.5)
        throw std::invalid_argument("emission_probability * g2 higher than 0.5 can not be computed");
    if (indistinguishability < 0 || indistinguishability > 1)
        throw std::invalid_argument("indistinguishability must be in [0,1]");
    if (losses < 0 || losses >= 1) throw std::invalid_argument("losses must be in [0,1)");

    const double a = emission_probability;
    const double t = 1 - losses;
    const double p2 = twoPhotonProbability(a, multiphoton_component);
    // Both photons survive with probability t², and the additional photon alone with (1 − t)·t.
    // The signal alone collects a surviving single emission plus the two-photon case where only
    // the signal survives, which has the same (1 − t)·t·p2. For a = 1, g2 = 0 and losses 0.1, this
    // gives p_signal 0.9 and p_vacuum 0.1.
    p_both_ = t * t * p2;
    p_noise_ = (1 - t) * t * p2;
    p_signal_ = (a - p2) * t + p_noise_;
    p_vacuum_ = 1 - ((p_signal_ + p_noise_) + p_both_);
    // (1 − d)² equals indistinguishability: 0.81 gives d = 0.1.
    distinguishability_ = 1 - std::sqrt(indistinguishability);
}

bool Source::is_perfect() const noexcept {
    return emission_probability_ == 1 && multiphoton_component_ == 0 && indistinguishability_ == 1 && losses_ == 0;
}

bool Source::partially_distinguishable() const noexcept {
    return indistinguishability_ != 1 || (g2_distinguishable_ && multiphoton_component_ > 0);
}

bool Source::operator==(const Source& other) const noexcept {
    return emission_probability_ == other.emission_probability_ &&
           multiphoton_component_ == other.multiphoton_component_ &&
           indistinguishability_ == other.indistinguishability_ && losses_ == other.losses_ &&
           g2_distinguishable_ == other.g2_distinguishable_;
}

void Source::checkNotNaN() const {
    const std::pair<const char*, double> parameters[] = {{"emission_probability", emission_probability_},
                                                         {"multiphoton_component", multiphoton_component_},
                                                         {"indistinguishability", indistinguishability_},
                                                         {"losses", losses_}};
    for (const auto& [name, value] : parameters)
        if (std::isnan(value)) throw std::invalid_argument(std::string(name) + " is NaN: the source is undefined");
}

SourceSampler Source::create_sampler(const FockState& expected_input, int min_photons_filter) const {
    // NaN passes the constructor's range checks, so it is refused here before anything is computed
    // from it.
    checkNotNaN();
    return SourceSampler(*this, expected_input, min_photons_filter);
}

SimpleSourceIterator Source::create_simple_iterator(const FockState& expected_input, int min_photons_filter) const {
    checkNotNaN();
    return SimpleSourceIterator(*this, expected_input, min_photons_filter);
}
