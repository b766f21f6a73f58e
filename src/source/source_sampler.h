#pragma once
// SourceSampler: draws the noisy inputs that a source delivers for an expected input, without building the input
// distribution.
#include <cstdint>
#include <vector>

#include "states/fock_state.h"
#include "states/noisy_fock_state.h"

class Source;

/// How many emissions delivered the signal photon alone, the additional photon alone, or both; the other
/// emissions delivered nothing.
struct SourceOutcome {
    int32_t signal_only = 0;
    int32_t noise_only = 0;
    int32_t both = 0;

    int photons() const noexcept { return signal_only + noise_only + 2 * both; }
};

/// One separated sample: its mutually distinguishable photon groups, the indistinguishable group last.
using SeparatedSample = std::vector<FockState>;

/// Draws noisy inputs from a table of outcomes (counts of each emission result) with their probabilities: each
/// sample draws an outcome, spreads its results uniformly over the photons of the expected input and decides
/// which delivered photons are distinguishable. Immutable once made; the generators draw from the calling
/// thread's random engine only.
class SourceSampler {
public:
    /// The sampler of `source` (its parameters checked by the caller) for `expected_input`, keeping the outcomes
    /// of at least `min_photons_filter` photons.
    SourceSampler(const Source& source, const FockState& expected_input, int min_photons_filter);

    SourceSampler(const SourceSampler&) = default;
    SourceSampler& operator=(const SourceSampler&) = default;
    SourceSampler(SourceSampler&&) noexcept = default;
    SourceSampler& operator=(SourceSampler&&) noexcept = default;

    /// `n_samples` noisy inputs in draw order: indistinguishable photons tagged 0, each distinguishable photon
    /// its own tag from 1 up, in mode order. Throws std::invalid_argument for a negative count and when a
    /// sample could hold more than 255 distinguishable photons, std::out_of_range for a draw from an empty
    /// outcome table.
    std::vector<NoisyFockState> generate_samples(int n_samples) const;
    /// `n_samples` inputs, each as the groups NoisyFockState::separate_state would give, the indistinguishable
    /// group last (and left out when empty and not alone). Throws as generate_samples, without the tag limit.
    std::vector<SeparatedSample> generate_separated_samples(int n_samples) const;

    /// Probability that no emission delivers anything, whatever the filter.
    double zpp() const noexcept { return zpp_; }
    /// Probability that the source delivers at least min_photons_filter photons.
    double physical_perf() const noexcept { return physical_perf_; }
    int min_photons_filter() const noexcept { return min_photons_filter_; }
    const FockState& expected_input() const noexcept { return expected_input_; }

    /// The outcome table.
    const std::vector<SourceOutcome>& outcomes() const noexcept { return outcomes_; }

private:
    // Index of one outcome drawn by its probability. Throws std::out_of_range when the table is empty.
    std::size_t drawOutcome() const;
    void buildAliasTables(const std::vector<double>& weights, double sum);
    template <int SignalKind, bool NoiseDistinguishable>
    void generateNoisy(int n_samples, std::vector<NoisyFockState>& out) const;
    template <int SignalKind, bool NoiseDistinguishable>
    void generateSeparated(int n_samples, std::vector<SeparatedSample>& out) const;

    std::vector<SourceOutcome> outcomes_;
    // Walker's alias tables over the outcomes (empty for an empty table): one uniform draw picks a column and
    // keeps it below its share, else takes its alias.
    std::vector<double> share_;
    std::vector<std::uint32_t> alias_;
    double zpp_ = 0.0;
    double physical_perf_ = 0.0;
    int32_t min_photons_filter_ = 0;
    FockState expected_input_;
    double indistinguishability_ = 1.0;
    bool noise_distinguishable_ = false;
    bool perfect_ = false;
    int max_distinguishable_ = 0;  // most distinguishable photons one sample can hold
};
