#include "optimizer/trial_schedule.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "runtime/interrupt.h"

namespace Circuit {

TrialSchedule::TrialSchedule(int64_t maxTrials, std::size_t slots, std::mt19937& generator)
    : generator_(generator),
      start_(generator),
      slots_(slots),
      limit_(maxTrials),
      running_(slots, -1),
      abandoned_(slots) {}

int64_t TrialSchedule::horizon() const {
    // Until a trial fails, the first two are the only ones sure to count. After that, trials run ahead by a
    // bounded stretch, which also bounds the outcomes kept until the prefix before them is folded.
    if (!failed_) return 2;
    return folded_ + 2 * static_cast<int64_t>(slots_);
}

std::optional<TrialSchedule::Claim> TrialSchedule::claim(std::size_t slot, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (interruptRequested()) interrupted_ = true;
        if (interrupted_ || memoryError_ || stop.load() || next_ >= limit_) return std::nullopt;
        if (next_ < horizon()) {
            running_[slot] = next_;
            abandoned_[slot].store(false);
            return Claim{next_++, static_cast<uint32_t>(generator_())};
        }
        // Woken by the end of a trial; the timeout polls the interrupt flag.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void TrialSchedule::finish(std::size_t slot, int64_t index, TrialOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        running_[slot] = -1;
        if (outcome.interrupted) interrupted_ = true;
        if (index < limit_ && !outcome.abandoned) {
            if (!outcome.reached) failed_ = true;
            if (outcome.reached && index + 2 < limit_) {
                limit_ = index + 2;
                for (std::size_t s = 0; s < slots_; ++s)
                    if (running_[s] >= limit_) abandoned_[s].store(true);
                ended_.erase(ended_.lower_bound(limit_), ended_.end());
            }
            ended_.emplace(index, std::move(outcome));
            fold();
        }
    }
    changed_.notify_all();
}

void TrialSchedule::fold() {
    for (auto it = ended_.begin(); it != ended_.end() && it->first == folded_ && folded_ < limit_;
         it = ended_.erase(it)) {
        TrialOutcome& outcome = it->second;
        if (outcome.converged) {
            ++converged_;
            if (outcome.f < best_) {
                best_ = outcome.f;
                bestPoint_ = std::move(outcome.x);
            }
        }
        lastError_ = outcome.error;
        if (outcome.outOfMemory && !memoryError_) memoryError_ = outcome.error;
        ++folded_;
    }
}

void TrialSchedule::settleGenerator() {
    generator_ = start_;
    if (!memoryError_) generator_.discard(static_cast<unsigned long long>(std::min(limit_, next_)));
}

}  // namespace Circuit
