/*
 * Workers turn shared pre-drawn inputs into sampled, detected and selected output states. Each
 * worker takes a chunk of the pool's batch under the pool's lock, and the first worker to find the
 * batch used up draws a new one. Before each shot, run claims a sample slot and a shot from the
 * shared countdowns. sampleOne then runs each photon group through the runner and merges the
 * results. Detectors, heralds, post-selection and herald removal are applied to that merged state.
 */
#include "simulators/sampling_workers.h"

#include <algorithm>

#include "runtime/interrupt.h"
#include "runtime/random.h"
#include "simulators/selection.h"

namespace simulators {

void SampleInputPool::take(std::vector<SeparatedSample>& local) {
    local.clear();
    std::lock_guard lock(mutex_);
    if (nextIndex_ >= batch_.size()) {
        // The countdowns may already be below 0, and then size falls back to workerCount_. For
        // example, with 4 workers, remaining 10 gives 14 and remaining 2 gives 4.
        const std::int64_t remaining = std::min(countdowns_.samplesLeft.load(), countdowns_.shotsLeft.load());
        std::int64_t size = remaining > workerCount_ ? remaining + workerCount_ : workerCount_;
        size = std::min(size, kMaxBatch + workerCount_);
        batch_ = generate_(static_cast<int>(size));
        nextIndex_ = 0;
    }
    const std::size_t available = batch_.size() - nextIndex_;
    // With 4 workers and 1000 inputs left, a worker takes 1000/16 = 62. With 10 left, the quotient
    // is 0, which is clamped up to 1.
    const std::size_t count =
        std::clamp<std::size_t>(available / (4 * static_cast<std::size_t>(workerCount_)), 1, kMaxTake);
    // Taken in reverse, so that the worker using them from the back meets them in batch order.
    for (std::size_t k = count; k > 0; --k) local.push_back(std::move(batch_[nextIndex_ + k - 1]));
    nextIndex_ += count;
}

SamplingWorker::SamplingWorker(std::unique_ptr<Backend::ICliffordRunner> runner, SampleInputPool& pool,
                               Detector::DetectorList detectors, const SamplingConfig& config)
    : runner_(std::move(runner)), pool_(&pool), detectors_(std::move(detectors)), config_(&config) {
    // The config is held by pointer, so it must outlive the worker.
    runner_->setStop(&config.stop);
    // One entry per mode that is not heralded, filled in by sampleOne when heralds are dropped.
    if (!config.keep_heralds && !config.heralds.empty())
        heraldFreeCounts_.resize(static_cast<std::size_t>(config.m) - config.heralds.size());
}

bool SamplingWorker::run(std::uint32_t seed, BSSamples& results, Countdowns& countdowns, const TaskSlice& slice) {
    // Later slices of one run keep this thread's random stream instead of restarting it.
    if (slice.first) reseedRandomEngine(seed);
    for (;;) {
        if (!holdsSlot_) {
            if (!Countdowns::claim(countdowns.samplesLeft)) return true;
            // Once the shots are spent no later slot can be filled either.
            if (!Countdowns::claim(countdowns.shotsLeft)) return true;
            holdsSlot_ = true;
        }
        if (interruptRequested() || config_->stop.load(std::memory_order_relaxed)) return true;
        std::optional<FockState> sample;
        try {
            sample = sampleOne();
        } catch (const KeyboardInterruptException&) {
            // The stop reached a sub-permanent walk: that shot has no outcome and is not counted.
            --shots_;
            return true;
        }
        if (sample) {
            results.push_back(std::move(*sample));
            // Only an accepted sample frees the slot. A rejected shot keeps it and must claim
            // another shot below.
            holdsSlot_ = false;
        } else if (!Countdowns::claim(countdowns.shotsLeft)) {
            return true;
        }
        // The slot may still be held, and the next call resumes with it.
        if (slice.over()) return false;
    }
}

std::optional<FockState> SamplingWorker::sampleOne() {
    ++shots_;
    // The pool may throw whatever its generator throws.
    if (inputs_.empty()) pool_->take(inputs_);
    const SeparatedSample groups = std::move(inputs_.back());
    inputs_.pop_back();
    // Starts as the vacuum on m modes, and groups without photons add nothing.
    FockState acc(static_cast<std::uint32_t>(config_->m));
    for (const FockState& group : groups) {
        if (group.n() == 0) continue;
        runner_->setUnitary(config_->unitary, group);
        acc = acc.mergeOrTake(runner_->sample());
    }
    // Without selection, the raw merged photon counts are returned and detectedCounts_ is left as
    // it was.
    if (!config_->selectionNeeded) return acc;
    acc.fillModeCounts(detectedCounts_);
    // Perfect detectors skip detect, so heralds below compare raw photon counts.
    if (config_->detector_kind != Detector::kPerfect && detect(detectedCounts_) < config_->minDetected)
        return std::nullopt;  // a physical loss
    for (const auto& [mode, count] : config_->heralds) {
        if (detectedCounts_[static_cast<std::size_t>(mode)] != count) {
            ++logicalRejections_;
            return std::nullopt;
        }
    }
    if (!config_->postselect.empty && !config_->postselect.root.evaluate(detectedCounts_)) {
        ++logicalRejections_;
        return std::nullopt;
    }
    // For example, with m = 4 and a herald on mode 1, counts [a,b,c,d] become [a,c,d].
    if (!config_->keep_heralds && !config_->heralds.empty()) {
        std::size_t k = 0;
        for (std::size_t mode = 0; mode < detectedCounts_.size(); ++mode)
            if (!config_->heraldMode[mode]) heraldFreeCounts_[k++] = detectedCounts_[mode];
        return FockState(heraldFreeCounts_);
    }
    return FockState(detectedCounts_);
}

int SamplingWorker::detect(std::vector<int>& counts) {
    const auto& heralds = config_->heralds;
    // For threshold detectors, heralds are checked on the photons that arrived, then each count is
    // clipped. For example, [2,0,1] becomes [1,0,1] with a total of 2.
    if (config_->detector_kind == Detector::kThreshold) {
        if (!config_->differentiate_perf &&
            !thresholdHeraldsMet(heralds, [&counts](int mode) { return counts[static_cast<std::size_t>(mode)]; }))
            return -1;
        int total = 0;
        for (int& c : counts) {
            c = c > 0 ? 1 : 0;
            total += c;
        }
        return total;
    }
    int total = 0;
    auto herald = heralds.begin();
    // The heralds, in ascending mode order, are walked in step with the modes. A herald failure
    // returns early and leaves the counts partly rewritten.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const int detected = detectors_[i]->detect(counts[i]);
        if (!config_->differentiate_perf && herald != heralds.end() && static_cast<std::size_t>(herald->first) == i) {
            if (detected != herald->second) return -1;
            ++herald;
        }
        counts[i] = detected;
        total += detected;
    }
    return total;
}

}  // namespace simulators
