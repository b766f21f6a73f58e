#pragma once
// Source: the phenomenological model of an imperfect single-photon source, and what it delivers for an expected
// input state (its exact input distribution, a sampler of noisy inputs, an iterator over input arrangements).
#include <cstddef>
#include <cstdint>
#include <functional>

#include "states/fock_state.h"

class SourceSampler;
class SimpleSourceIterator;
class StateVectorDistribution;

/// An immutable source: five parameters and the four probabilities of what one emission delivers after losses
/// (nothing, the signal photon alone, the additional photon alone, both), plus the chance that a delivered signal
/// photon is distinguishable from the other emissions' signal photons.
class Source {
public:
    /// Checks the parameters in this order, each with its std::invalid_argument message: emission_probability in
    /// (0, 1], multiphoton_component in [0, 1], their product at most 0.5, indistinguishability in [0, 1],
    /// losses in [0, 1). Only a comparison that holds fails, so NaN passes every check.
    Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
           bool g2_distinguishable);

    double emission_probability() const noexcept { return emission_probability_; }
    double multiphoton_component() const noexcept { return multiphoton_component_; }
    double indistinguishability() const noexcept { return indistinguishability_; }
    double losses() const noexcept { return losses_; }
    bool is_g2_distinguishable() const noexcept { return g2_distinguishable_; }

    double p_both() const noexcept { return p_both_; }
    double p_noise() const noexcept { return p_noise_; }
    double p_signal() const noexcept { return p_signal_; }
    double p_vacuum() const noexcept { return p_vacuum_; }
    double distinguishability() const noexcept { return distinguishability_; }

    /// Emission 1, no multiphoton component, indistinguishability 1, no losses (exact comparisons).
    bool is_perfect() const noexcept;
    /// Whether the inputs need noise tags: indistinguishability below 1, or distinguishable additional photons.
    bool partially_distinguishable() const noexcept;

    /// The four parameters by exact comparison (NaN is unequal to everything), then the flag.
    bool operator==(const Source& other) const noexcept;

    /// The exact input distribution for `expected_input`, each state of probability not above `prob_threshold`
    /// pruned, normalised. Throws std::invalid_argument for a NaN parameter and when the noise tags would run past
    /// 255 (one per photon, two with g2_distinguishable, for a partially distinguishable source); ResultTooLarge
    /// (a std::bad_alloc) when its states, counted before they are built, cannot fit in memoryHeadroom(), or when a
    /// mode's own distribution outgrows it; KeyboardInterruptException "Process interrupted by user." once the
    /// interrupt flag is set.
    StateVectorDistribution generate_distribution(const FockState& expected_input, double prob_threshold) const;
    /// A sampler of noisy inputs delivering at least `min_photons_filter` photons. Throws std::invalid_argument
    /// for a NaN parameter.
    SourceSampler create_sampler(const FockState& expected_input, int min_photons_filter) const;
    /// An iterator over the input arrangements delivering at least `min_photons_filter` photons, prob_threshold 0.
    /// Throws std::invalid_argument for a NaN parameter.
    SimpleSourceIterator create_simple_iterator(const FockState& expected_input, int min_photons_filter) const;

    /// Throws std::invalid_argument naming the first NaN parameter: nothing computed from one means anything.
    void checkNotNaN() const;

private:
    // The one-mode distribution of one emission; a partially distinguishable source takes its fresh noise tags
    // from `counter`.
    StateVectorDistribution emissionDistribution(double prob_threshold, std::uint8_t& counter) const;
    // The one-mode distribution of `photons` emissions into one mode; `guard` gets the distribution's size after
    // every path it stores, and throws to stop.
    StateVectorDistribution modeDistribution(int photons, double prob_threshold, std::uint8_t& counter,
                                             const std::function<void(std::size_t)>& guard) const;

    double emission_probability_;
    double multiphoton_component_;
    double indistinguishability_;
    double losses_;
    bool g2_distinguishable_;
    double p_both_;
    double p_noise_;
    double p_signal_;
    double p_vacuum_;
    double distinguishability_;
};

/// The probability of a two-photon emission for emission probability a and autocorrelation g2 (a·g2 <= 0.5): the
/// smaller root of g2·(a + p2)² = 2·p2, in a form that does not cancel for small g2; 0 when g2 is not above 0.
double twoPhotonProbability(double a, double g2);
