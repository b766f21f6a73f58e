// StrongSimulator: settings, copies, the herald mask, the checks before a run and the stages around it.
#include "simulators/strong_simulator.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "distributions/fs_distribution.h"
#include "source/source.h"

namespace {

constexpr const char* kProbsSvdCall = "StrongSimulator.probs_svd";

}  // namespace

StrongSimulator::StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend) : backend_(std::move(backend)) {}

// The copy constructor shares the back-end and detectors. Cloning them lets the copy run without
// the original's back-end busy flag refusing it.
StrongSimulator StrongSimulator::deepCopy() const {
    StrongSimulator copy(*this);
    copy.backend_ = backend_->clone();
    copy.detectors_ = Detector::cloneDetectors(detectors_);
    return copy;
}

void StrongSimulator::set_detectors(Detector::DetectorList&& detectors) {
    // The kind is read before the list is moved from.
    detector_kind_ = Detector::detectorListKind(detectors);
    detectors_ = std::move(detectors);
}

void StrongSimulator::setHeralds(const simulators::Heralds& heralds) {
    // The total is computed before either field changes, so if heraldPhotons throws, both keep
    // their old values.
    const int32_t photons = simulators::heraldPhotons(heralds);
    heralds_ = heralds;
    herald_photons_ = photons;
}

// Free modes are heralded at 0 with detector efficiency below 1, and the mask leaves them out. The
// heralds stay out of the mask entirely when there are none, when all are free, or when detectors
// are imperfect and differentiate_perf is set.
void StrongSimulator::setupHeraldMask(bool all_perfect) {
    free_herald_modes_.clear();
    unbounded_herald_modes_.clear();
    for (std::size_t i = 0; i < detectors_.size(); ++i) {
        const auto herald = i < 256 ? heralds_.find(static_cast<uint8_t>(i)) : heralds_.end();
        if (herald != heralds_.end() && herald->second == 0 && detectors_[i]->efficiency() < 1.0)
            free_herald_modes_.push_back(static_cast<int32_t>(i));
    }
    bool allFree = true;
    for (const auto& [mode, count] : heralds_)
        allFree = allFree &&
                  std::find(free_herald_modes_.begin(), free_herald_modes_.end(), mode) != free_herald_modes_.end();
    heralds_in_mask_ = !(heralds_.empty() || allFree || (!all_perfect && differentiate_perf));
    if (!heralds_in_mask_) return;
    // Unbounded modes are heralded with a positive count on a detector that is not perfect.
    for (std::size_t i = 0; i < detectors_.size(); ++i) {
        const auto herald = i < 256 ? heralds_.find(static_cast<uint8_t>(i)) : heralds_.end();
        if (herald != heralds_.end() && herald->second > 0 && detectors_[i]->kind() != Detector::kPerfect)
            unbounded_herald_modes_.push_back(static_cast<int32_t>(i));
    }
}

int StrongSimulator::maskPhotonCount(int N, int n) const {
    // Example: with herald_photons_ 2 and N 5, a group of 3 gives 5 (capped at N when heralds are
    // masked), and a group of 1 gives 3.
    if (heralds_in_mask_ && n + herald_photons_ >= N) return N;
    return n + herald_photons_;
}

std::optional<FsMask> StrongSimulator::makeMask(int L, const FockState& state) const {
    if (!heralds_in_mask_) return std::nullopt;
    const int m = state.m();
    // One character per mode: a space sets no condition and a character '0' + count requires that
    // count. Heralds on modes at or beyond m are skipped.
    std::string condition(static_cast<std::size_t>(m), ' ');
    for (const auto& [mode, count] : heralds_) {
        if (mode >= m) continue;
        if (std::find(free_herald_modes_.begin(), free_herald_modes_.end(), mode) != free_herald_modes_.end()) continue;
        if (count > 32)
            throw std::invalid_argument("Cannot simulate an herald expecting more than 32 detected photons");
        condition[mode] = static_cast<char>('0' + count);
    }
    return FsMask(m, L == 0 ? state.n() : L, {std::move(condition)}, unbounded_herald_modes_);
}

void StrongSimulator::checkDetectorCount(int m) const { Detector::checkDetectorCount(detectors_, m); }

FockSpaceDistribution StrongSimulator::run(const std::function<FockSpaceFunction(StrongSimulator&)>& compute) {
    // The simulator is claimed first, then the back-end. Either refusal throws before any copy is
    // made.
    const BusyScope busy(running_, kProbsSvdCall, "simulator");
    const BusyScope backendBusy(backend_->computing(), kProbsSvdCall, backend_errors::kBusyObject);
    // The run works on its own copy: what a progress callback changes on this simulator (settings, heralds,
    // detectors, the callback itself) applies to the next run, and nothing the run holds can be freed under it.
    StrongSimulator work(*this);
    // The destructor copies the figures and scratch state back even while an exception unwinds.
    // Being declared after `work`, it is destroyed first, so `work` is still alive then.
    struct WriteBack {
        StrongSimulator& self;
        const StrongSimulator& work;
        ~WriteBack() {
            self.physical_perf_ = work.physical_perf_;
            self.logical_perf_ = work.logical_perf_;
            self.probability_threshold_ = work.probability_threshold_;
            self.free_herald_modes_ = work.free_herald_modes_;
            self.unbounded_herald_modes_ = work.unbounded_herald_modes_;
            self.heralds_in_mask_ = work.heralds_in_mask_;
            self.progress.last_report = work.progress.last_report;
        }
    } writeBack{*this, work};
    return work.finish(compute(work));
}

void StrongSimulator::startGroups(int modes) {
    checkDetectorCount(modes);
    setupHeraldMask(detector_kind_ == Detector::kPerfect);
}

FockSpaceDistribution StrongSimulator::probs_svd(const Source& source, const FockState& expected_input) {
    return run([&](StrongSimulator& work) {
        work.checkDetectorCount(expected_input.m());
        simulators::checkSelectionModes(work.heralds_, work.postselect, expected_input.m());
        work.startGroups(expected_input.m());
        const auto range = work.progress.pushRange(0, work.detector_kind_ == Detector::kPerfect ? 1.0 : 0.9);
        return work.computeFromSource(source, expected_input);
    });
}

FockSpaceDistribution StrongSimulator::finish(FockSpaceFunction&& result) {
    // logical_perf is divided by physical_perf before the detector stage multiplies physical_perf
    // by its surviving share.
    if (physical_perf_ > 0) logical_perf_ /= physical_perf_;
    if (detector_kind_ != Detector::kPerfect) {
        const auto range = progress.pushRange(0.9, 1.0);
        result = simulateDetectors(result);
    }
    // Herald and post-selection filtering runs after detector modelling, so it sees detected
    // counts.
    if (postselect.hasCondition() || !heralds_.empty()) result = applyHeraldsAndPostSelect(result);
    return FockSpaceDistribution(std::move(result), 1e-16);
}
