#pragma once
// SimpleSourceIterator: every way the emissions of a source can turn out for an expected input, each as its list
// of mutually distinguishable photon groups with its probability.
#include <cstdint>
#include <utility>
#include <vector>

#include "states/fock_state.h"

class Source;

/// How many emissions fell in each category: 0 an indistinguishable photon, 1 a distinguishable photon, 2 an
/// indistinguishable signal photon and the additional photon, 3 a distinguishable signal photon and the additional
/// photon; the other emissions delivered nothing.
struct SourceRecord {
    int32_t c0 = 0;
    int32_t c1 = 0;
    int32_t c2 = 0;
    int32_t c3 = 0;
};

/// A table of records (one per combination of category counts) with the probability of one arrangement of each;
/// its iterators walk every distinct arrangement of every record whose probability reaches prob_threshold.
class SimpleSourceIterator {
public:
    /// The groups of one arrangement (the indistinguishable group last, the vacuum when it is empty) and its
    /// probability.
    using Value = std::pair<std::vector<FockState>, double>;

    /// The end marker.
    struct Sentinel {};

    /// A position in the walk. Borrows its SimpleSourceIterator, which must outlive it; reads prob_threshold
    /// whenever it moves to another record.
    class Iterator {
    public:
        Iterator() = default;
        explicit Iterator(const SimpleSourceIterator* owner);

        const Value& operator*() const noexcept { return value_; }
        const Value* operator->() const noexcept { return &value_; }
        /// The next arrangement of this record, else the first of the next record at or above the threshold.
        Iterator& operator++();
        bool operator==(Sentinel) const noexcept;
        bool operator!=(Sentinel s) const noexcept { return !(*this == s); }

    private:
        void nextRecord();
        void buildValue();

        const SimpleSourceIterator* owner_ = nullptr;
        int64_t record_ = -1;
        std::vector<int32_t> categories_;
        std::vector<std::uint8_t> same_;  // photon code of the indistinguishable group
        Value value_;
    };

    /// The table of `source` (its parameters checked by the caller) for `expected_input`, keeping the
    /// combinations of at least `min_photons_filter` photons; prob_threshold 0.
    SimpleSourceIterator(const Source& source, const FockState& expected_input, int min_photons_filter);

    Iterator begin() const { return Iterator(this); }
    Sentinel end() const noexcept { return {}; }

    /// The largest per-arrangement probability of the table (0 when empty).
    double max_p() const noexcept { return max_p_; }
    /// The total probability of every arrangement of every record.
    double physical_perf() const noexcept { return physical_perf_; }
    int min_photons_filter() const noexcept { return min_photons_filter_; }
    const FockState& expected_input() const noexcept { return expected_input_; }
    double prob_threshold() const noexcept { return prob_threshold_; }
    void set_prob_threshold(double threshold) noexcept { prob_threshold_ = threshold; }

    /// What a whole pass yields at the current prob_threshold: the number of arrangements, the number of groups
    /// they hold in all, and the arrangements whose indistinguishable group holds more than
    /// CodeBuffer::kInlineCapacity photons (its code is then a heap array) with the photons of those groups in all.
    /// Doubles: all can pass 64 bits.
    struct Totals {
        double arrangements = 0.0;
        double groups = 0.0;
        double longGroups = 0.0;
        double longGroupPhotons = 0.0;
    };
    Totals totals() const;

    const std::vector<SourceRecord>& records() const noexcept { return records_; }
    const std::vector<double>& probabilities() const noexcept { return probabilities_; }

private:
    std::vector<SourceRecord> records_;
    std::vector<double> probabilities_;
    double max_p_ = 0.0;
    double physical_perf_ = 0.0;
    int32_t min_photons_filter_ = 0;
    FockState expected_input_;
    bool noise_distinguishable_ = false;
    bool distinguishable_ = false;
    double prob_threshold_ = 0.0;
};
