/*
 * Implements the sampling simulator's two entry points, which share one path: mark the simulator
 * busy, claim the back-end, check limits and modes, then either hand a plain input with nothing to
 * select to the back-end's own sampling or build a pool of separated inputs that workers draw
 * from. runWorkers configures one worker per runner, lets them share the sample and shot
 * countdowns, reports progress through a watch, concatenates their results and derives the two
 * performance figures from their counters. The busy scope and the claim are taken before any check
 * and held for the whole call.
 */
#include "simulators/sampling_simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "backends/backend_errors.h"
#include "distributions/distribution_errors.h"
#include "runtime/busy_flag.h"
#include "runtime/logging.h"
#include "runtime/parallel_run.h"
#include "runtime/random.h"
#include "simulators/photon_groups.h"
#include "simulators/sampling_workers.h"
#include "source/source.h"
#include "source/source_sampler.h"

namespace simulators {

namespace {

constexpr const char* kProgressMessage = Backend::Clifford2017::kProgressMessage;
// 2^32 - 1: the largest limit checkLimits accepts, and the shot countdown a run starts from when
// max_shots is absent.
constexpr std::int64_t kNoShotLimit = 4294967295;
constexpr const char* kSamplesCall = "SamplingSimulator.samples";
constexpr const char* kBusyObject = "simulator";

}  // namespace

// Example: 1000 shots, perf 0.3 and vacuum 0.4 give 1000 * 0.3 / 0.6 = 500. A vacuum of 1 makes x
// infinite, or NaN when perf is 0, and the budget is then returned as given; a negative x clamps
// to 0.
std::uint32_t rescaleShots(std::uint32_t shots, double perf, double vacuum) {
    const double x = static_cast<double>(shots) * perf / (1 - vacuum);
    if (!std::isfinite(x)) return shots;
    return static_cast<std::uint32_t>(std::clamp(std::trunc(x), 0.0, 4294967295.0));
}

SamplingSimulator::SamplingSimulator(std::shared_ptr<Backend::Clifford2017> backend) : backend_(std::move(backend)) {
    if (!backend_) throw std::invalid_argument("SamplingSimulator needs a sampling back-end");
}

// The copy gets a new back-end object built from this one, not a second owner of the same one, so
// claims on either back-end leave the other free.
SamplingSimulator SamplingSimulator::deepCopy() const {
    SamplingSimulator copy(std::make_shared<Backend::Clifford2017>(*backend_));
    copy.detectors_ = Detector::cloneDetectors(detectors_);
    copy.detector_kind_ = detector_kind_;
    return copy;
}

void SamplingSimulator::set_detectors(Detector::DetectorList detectors) {
    // The kind is derived before the move, while `detectors` still holds the list.
    detector_kind_ = Detector::detectorListKind(detectors);
    detectors_ = std::move(detectors);
}

int SamplingSimulator::minDetectedPhotons() const { return photonFloor(min_photons_filter, heraldPhotons(heralds)); }

// Example: max_samples 100 and max_shots 40 give limit 40; with max_shots absent the limit is 100.
// A value outside [0, 2^32 - 1] throws, naming the parameter.
SamplingSimulator::Limits SamplingSimulator::checkLimits(std::int64_t max_samples,
                                                         std::optional<std::int64_t> max_shots) {
    auto check = [](std::int64_t value, const char* name) {
        if (value < 0 || value > kNoShotLimit)
            throw std::invalid_argument(fmt::format("{} must be in [0, 4294967295], got {}", name, value));
        return static_cast<std::uint32_t>(value);
    };
    Limits limits{check(max_samples, "max_samples"), std::nullopt, 0};
    if (max_shots) limits.max_shots = check(*max_shots, "max_shots");
    limits.limit = limits.max_shots ? std::min(*limits.max_shots, limits.max_samples) : limits.max_samples;
    return limits;
}

bool SamplingSimulator::nothingToSelect() const {
    return heralds.empty() && postselect.empty && detector_kind_ == Detector::kPerfect;
}

void SamplingSimulator::checkModes(int m) const {
    Detector::checkDetectorCount(detectors_, m);
    checkSelectionModes(heralds, postselect, m);
}

void SamplingSimulator::failEmpty() {
    // The figure is set before throwing, so a caller reading it after the error sees that nothing
    // could be sampled.
    physical_perf_ = 0.0;
    distribution_errors::nothingToSample();
}

Backend::Clifford2017::Claim SamplingSimulator::claimBackend() {
    // Every path holds the back-end for the whole run, the noisy ones too although they draw on runners of their
    // own: they sample its unitary, and a back-end that a simulator computes with is refused to everyone else.
    // Claimed before anything is checked or set, so that a refused call leaves the back-end and the figures alone.
    return backend_->claim();
}

BSSamples SamplingSimulator::perfectSampling(const Backend::Clifford2017::Claim& claim, const FockState& input,
                                             std::uint32_t count) {
    // The back-end's callback type takes the message by const reference, so the stored callback is
    // wrapped; left empty when there is none, so the back-end gets no callback at all.
    Backend::Clifford2017::ProgressCallback callback;
    if (progress_callback)
        callback = [f = progress_callback](double progress, const std::string& message) {
            return f(progress, message);
        };
    BSSamples drawn = backend_->samplesWith(claim, input, std::move(callback), callback_interval_ms, count);
    // Every sample the back-end draws is kept, so both figures are 1; they are set only after
    // sampling returns, so a throw leaves the previous figures.
    physical_perf_ = 1.0;
    logical_perf_ = 1.0;
    return drawn;
}

BSSamples SamplingSimulator::samples(const Source& source, const FockState& perfect_input, std::int64_t max_samples,
                                     std::optional<std::int64_t> max_shots) {
    const BusyScope busy(busy_, kSamplesCall, kBusyObject);
    const Backend::Clifford2017::Claim claim = claimBackend();
    const Limits limits = checkLimits(max_samples, max_shots);
    const int m = perfect_input.m();
    checkModes(m);
    // A zero limit returns nothing after every check has passed, and the figures keep their
    // previous values.
    if (limits.limit == 0) return {};
    if (source.is_perfect() && nothingToSelect()) {
        // Without noise or selection the photon count cannot change, so an input below the filter
        // can never yield a sample.
        if (perfect_input.n() < min_photons_filter) failEmpty();
        Logging::debug(Logging::Channel::General, "Perfect sampling");
        return perfectSampling(claim, perfect_input, limits.limit);
    }
    SourceSampler sampler = source.create_sampler(perfect_input, minDetectedPhotons());
    const double perf = sampler.physical_perf();
    // Written as !(perf > 0) so that NaN fails too.
    if (!(perf > 0)) failEmpty();
    std::optional<std::uint32_t> shots = limits.max_shots;
    // Only with a filter of 2 or more is the shot budget rescaled by the share of non-empty inputs
    // that reach the floor.
    if (shots && min_photons_filter >= 2) shots = rescaleShots(*shots, perf, sampler.zpp());
    Countdowns countdowns;
    // The sampler moves into the pool's generator, which produces batches of inputs already split
    // into photon groups.
    SampleInputPool pool(
        [sampler = std::move(sampler)](int count) { return sampler.generate_separated_samples(count); }, countdowns);
    return runWorkers(pool, countdowns, m, perf, limits.max_samples, shots);
}

// Each entry must be a single, non-annotated basic state, since only a basic state can be split
// into photon groups.
void SamplingSimulator::checkInput(const StateVectorDistribution& svd) const {
    for (const auto& entry : svd) {
        const StateVector& sv = entry.key();
        if (sv.size() != 1)
            throw std::invalid_argument(fmt::format("Noisy sampling does not support superposed states, got {}", sv));
        refuseAnnotated(sv.begin()->state);
    }
    Detector::checkDetectorCount(detectors_, svd.m());
}

// Example: largest non-empty probability 0.5 and limit 100 give threshold 0.005. Entries below the
// floor lower physical_perf from 1.0 by their probability; entries at the floor but under the
// threshold are dropped without lowering it. Vacuum entries are left out of pmax, so they never
// set the threshold.
ReducedInput SamplingSimulator::reduceInput(const StateVectorDistribution& svd, int filter, int heraldTotal,
                                            std::uint32_t limit, std::optional<std::uint32_t>& max_shots) const {
    auto photons = [](const StateVector& sv) { return photonCountOf(sv.begin()->state); };
    double pmax = 0.0;
    for (const auto& entry : svd)
        if (photons(entry.key()) > 0) pmax = std::max(pmax, entry.value());
    const double threshold = pmax / static_cast<double>(limit);
    ReducedInput reduced;
    const int floor = photonFloor(filter, heraldTotal);
    for (const auto& entry : svd) {
        if (photons(entry.key()) < floor) reduced.physical_perf -= entry.value();
        else if (entry.value() >= threshold) reduced.svd[entry.key()] = entry.value();
    }
    if (floor > 1 && max_shots) {
        // FockState(m) is looked up only for a non-negative mode count; its probability, 0 when
        // absent, is the vacuum term of rescaleShots.
        const double* vacuum =
            svd.m() >= 0 ? svd.find(StateVector(FockState(static_cast<std::uint32_t>(svd.m())))) : nullptr;
        max_shots = rescaleShots(*max_shots, reduced.physical_perf, vacuum ? *vacuum : 0.0);
    }
    // Normalising afterwards makes the kept entries sum to 1 whatever was dropped.
    reduced.svd.normalize();
    Logging::debug(Logging::Channel::General, "Reduced input SVD from {} to {} elements using {} threshold", svd.size(),
                   reduced.svd.size(), threshold);
    return reduced;
}

BSSamples SamplingSimulator::samples(const StateVectorDistribution& svd, std::int64_t max_samples,
                                     std::optional<std::int64_t> max_shots) {
    const BusyScope busy(busy_, kSamplesCall, kBusyObject);
    const Backend::Clifford2017::Claim claim = claimBackend();
    checkInput(svd);
    const Limits limits = checkLimits(max_samples, max_shots);
    if (limits.limit == 0) return {};
    // Only a single plain Fock input takes the back-end's own path; a single noisy one still goes
    // through the workers.
    if (nothingToSelect() && svd.size() == 1) {
        const BasicState& state = svd.begin()->key().begin()->state;
        if (const auto* plain = std::get_if<FockState>(&state)) {
            const FockState& input = *plain;
            if (input.n() < min_photons_filter) failEmpty();
            Logging::debug(Logging::Channel::General, "Perfect sampling");
            return perfectSampling(claim, input, limits.limit);
        }
    }
    std::optional<std::uint32_t> shots = limits.max_shots;
    ReducedInput reduced = reduceInput(svd, min_photons_filter, heraldPhotons(heralds), limits.limit, shots);
    double kept = 0.0;
    for (const auto& entry : reduced.svd) kept += entry.value();
    // An empty reduction, or one whose kept weights do not sum to a positive number, has nothing
    // to sample.
    if (reduced.svd.empty() || !(kept > 0)) failEmpty();
    const int m = reduced.svd.m();
    // Modes are checked on the reduced distribution, the one the workers actually draw from.
    checkModes(m);
    Countdowns countdowns;
    SampleInputPool pool(
        [input = std::move(reduced.svd)](int count) mutable {
            std::vector<SeparatedSample> batch;
            batch.reserve(static_cast<std::size_t>(count));
            for (const StateVector& sv : input.sample(count))
                batch.push_back(indistinguishableGroups(sv.begin()->state));
            return batch;
        },
        countdowns);
    return runWorkers(pool, countdowns, m, reduced.physical_perf, limits.max_samples, shots);
}

// Expects a fresh config and modes already checked by checkModes: heralds are appended and
// heraldMode is indexed by herald mode.
void SamplingSimulator::configure(SamplingConfig& config, int m, const Backend::ComplexMatrix& unitary) const {
    config.m = m;
    config.minDetected = minDetectedPhotons();
    config.selectionNeeded = !nothingToSelect();
    config.differentiate_perf = differentiate_perf;
    config.keep_heralds = keep_heralds;
    // One flag per mode marks the herald modes, so a worker can test a mode without searching the
    // herald list.
    config.heraldMode.assign(static_cast<std::size_t>(m), false);
    for (const auto& [mode, count] : heralds) {
        config.heralds.emplace_back(mode, count);
        config.heraldMode[mode] = true;
    }
    config.postselect = postselect;
    // With nothing to select, detection is treated as perfect whatever kind was set.
    config.detector_kind = config.selectionNeeded ? detector_kind_ : Detector::kPerfect;
    config.unitary = unitary;
}

std::vector<SamplingWorker> SamplingSimulator::makeWorkers(SampleInputPool& pool, const SamplingConfig& config) {
    // The global configuration is snapshotted with its thread count resolved, so the runners and
    // the figure configSnapshot() reports agree.
    config_snapshot_ = ::config();
    config_snapshot_.compute_max_thread_count = effectiveThreadCount(config_snapshot_.compute_max_thread_count);
    auto runners = Backend::Clifford2017::createRunners(config_snapshot_);
    // The pool learns how many workers draw from it before any worker is built.
    pool.setWorkerCount(static_cast<int>(runners.size()));
    std::vector<SamplingWorker> workers;
    workers.reserve(runners.size());
    for (auto& runner : runners)
        workers.emplace_back(std::move(runner), pool, Detector::cloneDetectors(detectors_), config);
    return workers;
}

// Example: 1000 shots, 80 kept, 20 logically rejected and startPerf 0.5 give physical 100 / 1000 *
// 0.5 = 0.05 and logical 80 / 100 = 0.8. With no shot the physical figure is startPerf; with
// nothing kept or rejected the logical figure is 1.
void SamplingSimulator::setFigures(const std::vector<SamplingWorker>& workers, std::uint64_t kept, double startPerf) {
    std::uint64_t shots = 0, rejected = 0;
    for (const auto& w : workers) {
        shots += w.shots();
        rejected += w.logicalRejections();
    }
    physical_perf_ =
        shots > 0 ? static_cast<double>(kept + rejected) / static_cast<double>(shots) * startPerf : startPerf;
    logical_perf_ = kept + rejected > 0 ? static_cast<double>(kept) / static_cast<double>(kept + rejected) : 1.0;
}

BSSamples SamplingSimulator::runWorkers(SampleInputPool& pool, Countdowns& countdowns, int m, double startPerf,
                                        std::uint32_t max_samples, std::optional<std::uint32_t> max_shots) {
    const Backend::ComplexMatrix& unitary = backend_->unitary();
    // The unitary must be m by m, the mode count of the inputs, before any worker starts.
    if (unitary.rows() != m || unitary.cols() != m) backend_errors::sizesMismatch();
    const std::int64_t initialShots = max_shots ? std::int64_t{*max_shots} : kNoShotLimit;
    countdowns.samplesLeft = max_samples;
    countdowns.shotsLeft = initialShots;
    SamplingConfig config;
    configure(config, m, unitary);

    std::vector<SamplingWorker> workers = makeWorkers(pool, config);
    const auto workerCount = workers.size();
    std::vector<BSSamples> results(workerCount);
    // Worker 0 reserves for the whole expected count, since every other worker's samples are later
    // appended to its vector.
    const auto expected = static_cast<std::size_t>(
        std::min<std::int64_t>({max_samples, initialShots, SampleInputPool::kMaxBatch + std::int64_t(workerCount)}));
    results[0].reserve(expected);
    for (std::size_t i = 1; i < workerCount; ++i) results[i].reserve(expected / workerCount);
    std::vector<std::uint32_t> seeds(workerCount);
    // One seed per worker, all drawn here on the calling thread before any worker runs.
    for (auto& seed : seeds) seed = static_cast<std::uint32_t>(random_engine()());

    // The call's own copy: a callback that replaces or clears progress_callback changes the next call.
    const ProgressCallback callback = progress_callback;
    // A negative interval is treated as 0. Progress is the larger of the samples and shots already
    // used, with each countdown clamped at 0: 30 of 100 samples left gives 0.7, and 500 of 1000
    // shots left gives 0.5, so 0.7 is reported.
    const RunWatch watch = progressWatch(
        std::chrono::milliseconds(std::max<std::int64_t>(callback_interval_ms, 0)),
        [&](double progress) { return callback(progress, kProgressMessage); },
        [&] {
            const auto done = [](std::int64_t total, const std::atomic<std::int64_t>& left) {
                return static_cast<double>(total - std::max<std::int64_t>(left.load(), 0)) / static_cast<double>(total);
            };
            return std::max(done(max_samples, countdowns.samplesLeft), done(initialShots, countdowns.shotsLeft));
        },
        config.stop);
    // The watch is passed only when there is a callback to report to.
    runParallel(
        workerCount,
        [&](std::size_t i, const TaskSlice& slice) { return workers[i].run(seeds[i], results[i], countdowns, slice); },
        config.stop, callback ? &watch : nullptr);

    for (std::size_t i = 1; i < workerCount; ++i) {
        results[0].insert(results[0].end(), std::make_move_iterator(results[i].begin()),
                          std::make_move_iterator(results[i].end()));
        // Swapping with an empty vector frees each worker's buffer once it has been moved into
        // results[0].
        BSSamples().swap(results[i]);
    }
    // A final 1.0 report follows the run, whether the countdowns ran out or a stop was asked.
    if (callback) callback(1.0, kProgressMessage);
    // The merged count is the number of samples kept.
    setFigures(workers, results[0].size(), startPerf);
    return std::move(results[0]);
}

}  // namespace simulators
