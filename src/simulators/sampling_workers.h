#pragma once
// The worker side of SamplingSimulator: the shared countdowns, the pool of pre-drawn inputs, the per-call
// settings the workers read, and one worker per Clifford2017 runner.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backends/clifford2017_runner.h"
#include "circuit/detector.h"
#include "distributions/bs_samples.h"
#include "matrix/matrix.h"
#include "postselect/post_select.h"
#include "runtime/parallel_run.h"
#include "source/source_sampler.h"

namespace simulators {

/// Samples still wanted and shots still allowed. A claim subtracts 1 and succeeds when the value before was
/// above 0, so both may end below 0.
struct Countdowns {
    std::atomic<std::int64_t> samplesLeft;
    std::atomic<std::int64_t> shotsLeft;

    static bool claim(std::atomic<std::int64_t>& countdown) { return countdown.fetch_sub(1) > 0; }
};

/// Fills a batch with `count` new inputs, each the list of its groups of mutually indistinguishable photons.
using InputGenerator = std::function<std::vector<SeparatedSample>(int count)>;

/// Pre-drawn inputs shared by the workers: a worker that finds the batch used up draws the next one under the
/// lock, sized to the work still allowed plus one per worker and capped so that no call reserves more than a
/// bounded batch.
class SampleInputPool {
public:
    static constexpr std::int64_t kMaxBatch = 65536;
    static constexpr std::size_t kMaxTake = 64;

    SampleInputPool(InputGenerator generate, const Countdowns& countdowns)
        : generate_(std::move(generate)), countdowns_(countdowns) {}

    void setWorkerCount(int count) { workerCount_ = count; }
    /// Moves the next inputs of the batch into `local` (emptied first): one, or a share of what the batch still
    /// holds, so that the workers take the lock less often. Throws what the generator throws.
    void take(std::vector<SeparatedSample>& local);

private:
    InputGenerator generate_;
    const Countdowns& countdowns_;
    int workerCount_ = 1;
    std::size_t nextIndex_ = 0;
    std::vector<SeparatedSample> batch_;
    std::mutex mutex_;
};

/// What the workers of one call read, copied from the simulator when the call starts so that nothing Python does
/// meanwhile reaches them; `stop` is the call's own stop request, which the workers' runners poll too.
struct SamplingConfig {
    int m = 0;
    int minDetected = 0;
    bool selectionNeeded = false;
    bool differentiate_perf = false;
    bool keep_heralds = true;
    std::vector<std::pair<int, int>> heralds;  // (mode, count), ascending modes
    std::vector<bool> heraldMode;              // per mode: whether it is heralded
    PostSelect postselect;
    std::int32_t detector_kind = 0;
    Backend::ComplexMatrix unitary;
    std::atomic<bool> stop{false};
};

/// One worker: its own runner and detector clones, its counters and scratch counts.
class SamplingWorker {
public:
    SamplingWorker(std::unique_ptr<Backend::ICliffordRunner> runner, SampleInputPool& pool,
                   Detector::DetectorList detectors, const SamplingConfig& config);

    /// Reseeds this thread's engine with `seed` (at the first slice), then claims a sample slot and a shot at a
    /// time until either countdown runs out or a stop is asked (interruptRequested() or the config's `stop`),
    /// appending each accepted sample to `results`, and returns true. A stop seen inside the runner's
    /// sub-permanent walk ends the current shot uncounted. Returns false after a shot that found `slice` over,
    /// keeping the slot it holds for the next call.
    bool run(std::uint32_t seed, BSSamples& results, Countdowns& countdowns, const TaskSlice& slice = {});

    std::uint64_t shots() const noexcept { return shots_; }
    std::uint64_t logicalRejections() const noexcept { return logicalRejections_; }

private:
    // One shot: the accepted sample, or nothing.
    std::optional<FockState> sampleOne();
    // Detected counts in place; the detected total, or -1 for a herald failure found while detecting.
    int detect(std::vector<int>& counts);

    std::unique_ptr<Backend::ICliffordRunner> runner_;
    SampleInputPool* pool_;
    Detector::DetectorList detectors_;
    const SamplingConfig* config_;
    std::uint64_t shots_ = 0;
    std::uint64_t logicalRejections_ = 0;
    std::vector<int> detectedCounts_;
    std::vector<int> heraldFreeCounts_;
    std::vector<SeparatedSample> inputs_;  // taken from the pool, used from the back
    bool holdsSlot_ = false;               // a sample slot claimed, with a shot paid for it
};

}  // namespace simulators
