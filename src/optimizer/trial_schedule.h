#pragma once
// Which trials of a parallel optimisation run start, on which seeds, and which of them count.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace Circuit {

/// How one trial ended.
struct TrialOutcome {
    bool converged = false;    ///< NLopt ended with success (its results 1 to 4)
    bool reached = false;      ///< converged below the threshold
    double f = 1.0;            ///< the value it ended at
    std::vector<double> x;     ///< and the point
    std::exception_ptr error;  ///< what the trial threw
    bool outOfMemory = false;  ///< and it was a std::bad_alloc
    bool interrupted = false;  ///< it saw the interrupt flag
    bool abandoned = false;    ///< stopped because it no longer counts
};

/// The trials of one run, numbered in the order of their seeds (trial i gets the generator's i-th draw).
///
/// Trial k reaching the threshold makes trial k + 1 the last that counts: on one thread, the trial after the first
/// success is the last to start. Running trials beyond the last one that counts are abandoned and nothing they
/// found is kept, and the counting trials are folded in index order, so a run returns the same fit, draws the same
/// seeds and leaves the generator in the same state on any number of threads. The first two trials always count;
/// trials beyond them start ahead of the results only once a trial ended without reaching the threshold, so that
/// a target that the first trial fits does not pay for trials it will never need. A trial that counts and runs out
/// of memory ends the run: without it the fit would not be the seeded one.
class TrialSchedule {
public:
    /// Up to `maxTrials` trials for `slots` concurrent slots, seeded from `generator`.
    TrialSchedule(int64_t maxTrials, std::size_t slots, std::mt19937& generator);

    struct Claim {
        int64_t index;
        uint32_t seed;
    };
    /// The next trial for `slot` to run, or nothing when the slot is done: every trial that counts has started,
    /// a stop was asked (`stop` or the interrupt flag, which is recorded), the run was interrupted or a trial
    /// that counts ran out of memory. Waits while the next trial would run too far ahead of the results.
    std::optional<Claim> claim(std::size_t slot, const std::atomic<bool>& stop);
    /// Records how `slot`'s trial ended.
    void finish(std::size_t slot, int64_t index, TrialOutcome outcome);
    /// Set while `slot` runs a trial that no longer counts.
    const std::atomic<bool>& abandoned(std::size_t slot) const { return abandoned_[slot]; }

    /// After the run: the number of trials that count and whose outcome is folded in, and what they gave.
    int64_t counted() const { return folded_; }
    int32_t convergedCount() const { return converged_; }
    double best() const { return best_; }
    const std::vector<double>& bestPoint() const { return bestPoint_; }
    /// The error of the last trial that counts, if it threw.
    std::exception_ptr lastError() const { return lastError_; }
    /// The std::bad_alloc of the first trial that counts and ran out of memory, if one did.
    std::exception_ptr memoryError() const { return memoryError_; }
    /// Whether the interrupt flag was seen, by a slot or a trial.
    bool interrupted() const { return interrupted_; }
    /// Puts the generator where one thread would have left it: past the seeds of the trials that count, or where
    /// the run found it when a trial ran out of memory, so that a run with more memory draws the same seeds.
    void settleGenerator();

private:
    // Folds the outcomes that follow the folded prefix, in index order. Under the mutex.
    void fold();
    // How far ahead of the folded prefix trials may start. Under the mutex.
    int64_t horizon() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::mt19937& generator_;
    const std::mt19937 start_;
    std::size_t slots_;
    int64_t limit_;                            // trials below it count
    int64_t next_ = 0;                         // the next trial to start
    std::vector<int64_t> running_;             // per slot: its trial, or -1
    std::deque<std::atomic<bool>> abandoned_;  // per slot
    std::map<int64_t, TrialOutcome> ended_;    // ended beyond the folded prefix
    int64_t folded_ = 0;
    bool failed_ = false;  // some trial ended without reaching the threshold
    bool interrupted_ = false;
    int32_t converged_ = 0;
    double best_ = 1.0;
    std::vector<double> bestPoint_;
    std::exception_ptr lastError_;
    std::exception_ptr memoryError_;
};

}  // namespace Circuit
