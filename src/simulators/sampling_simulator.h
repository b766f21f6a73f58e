#pragma once
// SamplingSimulator: noisy output samples of a linear-optics circuit. Inputs come from a source or from a
// distribution of input states; each group of mutually indistinguishable photons is sampled through a
// Clifford2017 runner, the groups are merged, and detectors, heralds and a post-selection decide what is kept.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backends/clifford2017.h"
#include "circuit/detector.h"
#include "distributions/bs_samples.h"
#include "distributions/sv_distribution.h"
#include "postselect/post_select.h"
#include "runtime/busy_flag.h"
#include "runtime/config.h"
#include "runtime/parallel_run.h"
#include "simulators/progress_tracker.h"
#include "simulators/selection.h"
#include "states/fock_state.h"

class Source;
class SourceSampler;

namespace simulators {

class SampleInputPool;
class SamplingWorker;
struct Countdowns;
struct SamplingConfig;

/// A distribution input reduced to the entries worth sampling: the kept entries, normalised, and the probability
/// of the entries that reach the photon floor.
struct ReducedInput {
    StateVectorDistribution svd;
    double physical_perf = 1.0;
};

/// Sampling with noise and selection over a shared Clifford2017 back-end, on all configured threads.
///
/// The settings are plain fields, read when a call starts. One call at a time per simulator: a second one (from
/// the progress callback, or from another thread meanwhile) is refused. A call runs on the calling thread, which
/// starts one worker per runner on the shared thread pool, reports progress while they run, and joins them.
class SamplingSimulator {
public:
    /// Over `backend`, which holds the unitary; every setting at its initial value.
    explicit SamplingSimulator(std::shared_ptr<Backend::Clifford2017> backend);

    /// A simulator over a copy of the back-end with clones of the detectors and every other setting and figure at
    /// its initial value.
    SamplingSimulator deepCopy() const;

    /// Replaces the detector list (empty, or one per mode) and its kind.
    void set_detectors(Detector::DetectorList detectors);
    const Detector::DetectorList& detectors() const noexcept { return detectors_; }
    std::int32_t detectorKind() const noexcept { return detector_kind_; }
    const std::shared_ptr<Backend::Clifford2017>& backend() const noexcept { return backend_; }

    /// Figures of the last call that drew samples.
    double get_physical_perf() const noexcept { return physical_perf_; }
    double get_logical_perf() const noexcept { return logical_perf_; }
    const Config& configSnapshot() const noexcept { return config_snapshot_; }

    /// The photon floor: min_photons_filter plus every herald's photon count.
    int minDetectedPhotons() const;

    /// At most min(max_samples, max_shots) samples of the noisy inputs `source` delivers for `perfect_input`;
    /// max_shots absent means at most 2^32 - 1 shots. Throws std::invalid_argument for a negative or too large
    /// limit, a detector list of another length than the input's modes, a herald or post-selected mode outside
    /// them; backend_errors::sizesMismatch (std::runtime_error) for a unitary of another size, and
    /// "Unable to sample from empty distribution" when no input can reach the photon floor,
    /// "SamplingSimulator.samples: the simulator is already running a computation (...)" while it runs one, and
    /// "Clifford2017.samples: the back-end is already running a computation (...)" while the back-end samples or
    /// another simulator computes with it. The run claims the back-end (Clifford2017::claim) whatever path it
    /// takes: meanwhile the back-end's setters and sampling calls are refused to everyone but the run, so that
    /// nothing changes it under the run. A Ctrl-C or a callback returning true returns the samples drawn so far,
    /// with the figures of the shots spent; a callback's stop reaches this call only.
    BSSamples samples(const Source& source, const FockState& perfect_input, std::int64_t max_samples,
                      std::optional<std::int64_t> max_shots);

    /// The same over a distribution of one-component input vectors (checked by checkInput); max_shots is rescaled
    /// by the reduction when the photon floor is above 1. Throws as the source overload, and
    /// "Unable to sample from empty distribution" when the reduction keeps nothing of positive weight.
    BSSamples samples(const StateVectorDistribution& svd, std::int64_t max_samples,
                      std::optional<std::int64_t> max_shots);

    /// Throws std::invalid_argument for a detector list of another length than svd's modes, a superposed input,
    /// and kAnnotatedInput (selection.h) for an annotated one.
    void checkInput(const StateVectorDistribution& svd) const;
    /// Drops the entries below the photon floor (lowering physical_perf) and those below the largest probability
    /// over `limit`, then normalises; rescales max_shots when the floor is above 1.
    ReducedInput reduceInput(const StateVectorDistribution& svd, int filter, int heraldTotal, std::uint32_t limit,
                             std::optional<std::uint32_t>& max_shots) const;

    std::int32_t min_photons_filter = 0;
    /// True: a herald failure found while detecting counts against the logical performance; false: it is a
    /// physical loss.
    bool differentiate_perf = false;
    /// False: the herald modes are removed from every sample.
    bool keep_heralds = true;
    Heralds heralds;
    PostSelect postselect;
    ProgressCallback progress_callback;
    std::int64_t callback_interval_ms = 1000;

private:
    struct Limits {
        std::uint32_t max_samples;
        std::optional<std::uint32_t> max_shots;
        std::uint32_t limit;  // min(max_samples, max_shots)
    };
    static Limits checkLimits(std::int64_t max_samples, std::optional<std::int64_t> max_shots);
    // Whether the back-end can sample the input as it is: no herald, no post-selection, perfect detectors.
    bool nothingToSelect() const;
    // Throws std::invalid_argument when the detectors do not fit m modes, then as checkSelectionModes.
    void checkModes(int m) const;
    // Sets physical_perf to 0 and throws "Unable to sample from empty distribution".
    [[noreturn]] void failEmpty();
    // The back-end's claim for one run, first of all: Clifford2017::claim.
    Backend::Clifford2017::Claim claimBackend();
    // The back-end's own sampling of `input`, for the run that holds `claim`.
    BSSamples perfectSampling(const Backend::Clifford2017::Claim& claim, const FockState& input, std::uint32_t count);
    // Draws on the workers from `pool` (inputs of m modes) until the countdowns run out or a stop is asked.
    BSSamples runWorkers(SampleInputPool& pool, Countdowns& countdowns, int m, double startPerf,
                         std::uint32_t max_samples, std::optional<std::uint32_t> max_shots);
    // The stages of runWorkers. What the workers of one call read, for inputs of m modes through `unitary`.
    void configure(SamplingConfig& config, int m, const Backend::ComplexMatrix& unitary) const;
    // One worker per runner of the current Config, which becomes config_snapshot_.
    std::vector<SamplingWorker> makeWorkers(SampleInputPool& pool, const SamplingConfig& config);
    // The two figures from the workers' counters and the number of samples kept.
    void setFigures(const std::vector<SamplingWorker>& workers, std::uint64_t kept, double startPerf);

    std::shared_ptr<Backend::Clifford2017> backend_;
    Detector::DetectorList detectors_;
    std::int32_t detector_kind_ = 0;
    double physical_perf_ = 1.0;
    double logical_perf_ = 1.0;
    Config config_snapshot_;
    BusyFlag busy_;
};

/// The shot budget rescaled to the probability that an input reaches the photon floor among those that are not
/// empty: truncation of shots * perf / (1 - vacuum), clamped to [0, 2^32 - 1]; unchanged when that is not finite.
std::uint32_t rescaleShots(std::uint32_t shots, double perf, double vacuum);

}  // namespace simulators
