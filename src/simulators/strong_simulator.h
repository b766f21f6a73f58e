#pragma once
// StrongSimulator: exact output distributions of a strong back-end for mixed, noisy, superposed and source inputs,
// with detector models, heralds, post-selection and the physical and logical performance.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backends/prob_backend.h"
#include "circuit/detector.h"
#include "fockspace/fs_mask.h"
#include "postselect/post_select.h"
#include "runtime/busy_flag.h"
#include "simulators/progress_tracker.h"
#include "simulators/selection.h"
#include "states/fock_state.h"

class FockSpaceFunction;
class FockSpaceDistribution;
class StateVectorDistribution;
class Source;

/// One input state cut into its groups of mutually indistinguishable photons, each a state over all the modes.
struct GroupedInput {
    double probability;
    std::vector<FockState> groups;
    int32_t photons;
};

/// Computes the exact output distribution of the circuit held by a shared strong back-end.
///
/// Settings (the public fields, the heralds and the detectors) persist between runs; every run writes the two
/// performance figures and the scratch state. A run works on a copy of the simulator, so a progress callback may
/// change the settings, which then apply to the next run. Not thread-safe; the back-end and detectors, shared with
/// copies, are used without a lock.
class StrongSimulator {
public:
    /// The settings at their defaults over the given back-end.
    explicit StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend);
    /// Shares the back-end and the detectors; copies everything else.
    StrongSimulator(const StrongSimulator& other) = default;
    StrongSimulator& operator=(const StrongSimulator& other) = default;

    /// A copy working on a clone of the back-end and clones of the detectors.
    StrongSimulator deepCopy() const;

    /// Replaces the detectors (one per mode, or none) and their list kind.
    void set_detectors(Detector::DetectorList&& detectors);
    const Detector::DetectorList& detectors() const { return detectors_; }
    int32_t detectorKind() const { return detector_kind_; }

    /// Replaces the heralds and their photon total.
    void setHeralds(const simulators::Heralds& heralds);
    const simulators::Heralds& getHeralds() const { return heralds_; }

    /// The output distribution of a distribution of state vectors. Throws what the stages throw (see the .cpp);
    /// std::runtime_error "StrongSimulator.probs_svd: the simulator is already running a computation (...)"
    /// while it runs one (called again from its progress callback, or from another thread meanwhile), and
    /// "StrongSimulator.probs_svd: the back-end is already running a computation (...)" while another simulator
    /// computes with the same back-end. The run claims the back-end (IProbBackend::computing()): meanwhile its
    /// setters and result calls are refused to everyone but the run, so that nothing changes it under the run.
    FockSpaceDistribution probs_svd(const StateVectorDistribution& input);
    /// The output distribution of a source emitting into the modes of a perfect input state.
    FockSpaceDistribution probs_svd(const Source& source, const FockState& expected_input);

    double get_physical_perf() const { return physical_perf_; }
    double get_logical_perf() const { return logical_perf_; }

    // Stages of a run, public for their tests.

    /// Drops entries below the photon floor (lowering physical_perf) and at or below the probability threshold,
    /// splits superposed state vectors by noise. Sets physical_perf and probability_threshold.
    /// Throws std::invalid_argument "Received empty state vector".
    StateVectorDistribution prepareInput(const StateVectorDistribution& input);
    /// Decides whether the heralds go into the back-end's mask and which heralded modes the mask leaves free
    /// or unbounded.
    void setupHeraldMask(bool all_perfect);
    /// The photon count of the mask for a group of n photons of an input of N photons.
    int maskPhotonCount(int N, int n) const;
    /// The back-end mask for a group state and a mask photon count L (the state's own count when 0), or none.
    /// Throws std::invalid_argument "Cannot simulate an herald expecting more than 32 detected photons".
    std::optional<FsMask> makeMask(int L, const FockState& state) const;
    /// Throws std::invalid_argument "State length ({}) and detector count ({}) do not match" when there are
    /// detectors and their number differs from m.
    void checkDetectorCount(int m) const;

    FockSpaceFunction computeMixed(const StateVectorDistribution& reduced);
    FockSpaceFunction computeSuperposed(const StateVectorDistribution& reduced);
    FockSpaceFunction computeFromSource(const Source& source, const FockState& expected_input);
    FockSpaceFunction computeGroups(const std::vector<GroupedInput>& inputs);
    FockSpaceFunction computeSingle(const FockState& group, int photons, double probability);
    FockSpaceFunction simulateDetectors(const FockSpaceFunction& f);
    FockSpaceFunction applyHeraldsAndPostSelect(const FockSpaceFunction& f);

    const std::vector<int32_t>& freeHeraldModes() const { return free_herald_modes_; }
    const std::vector<int32_t>& unboundedHeraldModes() const { return unbounded_herald_modes_; }
    bool heraldsInMask() const { return heralds_in_mask_; }
    double probabilityThreshold() const { return probability_threshold_; }
    int32_t heraldPhotons() const { return herald_photons_; }
    const std::shared_ptr<Backend::IProbBackend>& backend() const { return backend_; }

    // Settings.
    int32_t min_photons_filter = 0;
    double rel_precision = 1e-6;
    bool differentiate_perf = false;
    bool keep_heralds = true;
    bool use_vector_cache = false;
    PostSelect postselect;
    ProgressTracker progress;

private:
    // Runs `compute` on a copy of this simulator, then the output stages; writes the figures back whatever happens.
    FockSpaceDistribution run(const std::function<FockSpaceFunction(StrongSimulator&)>& compute);
    // The detector count check and the herald mask, before the groups are computed.
    void startGroups(int modes);
    FockSpaceDistribution finish(FockSpaceFunction&& result);
    template <class Store>
    FockSpaceFunction computeGroupsWith(const std::vector<GroupedInput>& inputs);

    std::shared_ptr<Backend::IProbBackend> backend_;
    Detector::DetectorList detectors_;
    int32_t detector_kind_ = Detector::kPerfect;
    double physical_perf_ = 1.0;
    double logical_perf_ = 1.0;
    double probability_threshold_ = 0.0;
    std::vector<int32_t> free_herald_modes_;
    std::vector<int32_t> unbounded_herald_modes_;
    simulators::Heralds heralds_;
    int32_t herald_photons_ = 0;
    bool heralds_in_mask_ = false;
    BusyFlag running_;
};
