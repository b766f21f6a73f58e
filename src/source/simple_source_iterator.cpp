/*
 * Builds a table of source records from the source's four per-emission probabilities and walks it
 * lazily. The constructor enumerates every count of the four categories over the expected input's
 * emissions and keeps the probability of one arrangement of each count. It folds together the
 * counts whose indistinguishable group would hold at most one photon. The Iterator turns each
 * record at or above prob_threshold into every distinct assignment of categories to photons, using
 * next_permutation, and builds the photon groups of each assignment. totals() predicts what such a
 * walk yields from the same table and threshold.
 */
#include "source/simple_source_iterator.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "source/binomial_table.h"
#include "source/group_state.h"
#include "source/source.h"

SimpleSourceIterator::SimpleSourceIterator(const Source& source, const FockState& expected_input,
                                           int min_photons_filter)
    : min_photons_filter_(min_photons_filter),
      expected_input_(expected_input),
      noise_distinguishable_(source.is_g2_distinguishable() && source.multiphoton_component() > 0),
      distinguishable_(source.distinguishability() > 0) {
    const int n = expected_input.n();
    const double d = source.distinguishability();
    const double ps = source.p_signal(), pn = source.p_noise(), pb = source.p_both(), pv = source.p_vacuum();
    const bool g2 = source.is_g2_distinguishable();
    // Per-emission probabilities of categories 0 to 3. With g2 the additional photon alone counts
    // as distinguishable (category 1); otherwise it counts as an indistinguishable photon
    // (category 0).
    const double p[4] = {(1 - d) * ps + (g2 ? 0.0 : pn), d * ps + (g2 ? pn : 0.0), (1 - d) * pb, d * pb};
    const BinomialTable binomial(n);
    // Combinations whose indistinguishable group would hold at most one photon are folded into the record that
    // counts that photon as distinguishable: both give the same groups.
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, double> folded;
    auto keep = [this](const SourceRecord& record, double q) {
        records_.push_back(record);
        probabilities_.push_back(q);
        if (q > max_p_) max_p_ = q;
    };
    for (int i0 = 0; i0 <= n; ++i0) {
        // A category whose probability is not above 0 makes q zero once its count passes 0, so
        // larger counts are skipped; its count of 0 still enters the product, since pow(p, 0) is
        // 1.
        if (i0 > 0 && !(p[0] > 0)) break;
        for (int i1 = 0; i1 <= n - i0; ++i1) {
            if (i1 > 0 && !(p[1] > 0)) break;
            for (int i2 = 0; i2 <= n - i0 - i1; ++i2) {
                if (i2 > 0 && !(p[2] > 0)) break;
                for (int i3 = 0; i3 <= n - i0 - i1 - i2; ++i3) {
                    if (i3 > 0 && !(p[3] > 0)) break;
                    const int v = n - i0 - i1 - i2 - i3;
                    // Categories 2 and 3 deliver two photons each. With no vacuum probability, any
                    // emission left empty would give q = 0.
                    if (i0 + i1 + 2 * i2 + 2 * i3 < min_photons_filter || (!(pv > 0) && v > 0)) continue;
                    double q = std::pow(p[1], i1) * std::pow(p[0], i0) * std::pow(p[2], i2) * std::pow(p[3], i3) *
                               std::pow(pv, v);
                    const int counts[4] = {i0, i1, i2, i3};
                    // q is the probability of one arrangement, so the total weighs it by the
                    // number of arrangements: n = 2, i0 = i1 = 1 gives 2!/(1!·1!) = 2.
                    physical_perf_ += binomial.multinomial(n, counts, 4) * q;
                    // True when the indistinguishable group holds more than one photon: i0 + i2
                    // photons with g2, else i0 + 2·i2 + i3.
                    const bool grouped = g2 ? i0 + i2 > 1 : (i0 + i3 > 1 || i2 > 0);
                    if (grouped) {
                        keep({i0, i1, i2, i3}, q);
                        continue;
                    }
                    // The folded record has fewer arrangements by the factor i1 + 1 (or i3 + 1),
                    // so q grows by that factor to keep the total. For n = 2, i0 = i1 = 1 has 2
                    // arrangements and the folded {0, 2, 0, 0} has 1, so q doubles.
                    if (i0 == 1) q *= i1 + 1;
                    else if (i2 == 1) q *= i3 + 1;
                    folded[{0, i0 + i1, 0, i2 + i3}] += q;
                }
            }
        }
    }
    // Folded records follow the grouped ones, in the map's key order; a key reached from several
    // counts carries their summed q.
    for (const auto& [key, q] : folded)
        keep({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)}, q);
}

SimpleSourceIterator::Totals SimpleSourceIterator::totals() const {
    const int n = expected_input_.n();
    const BinomialTable binomial(n);
    Totals totals;
    for (std::size_t r = 0; r < records_.size(); ++r) {
        if (prob_threshold_ > probabilities_[r]) continue;  // the records that nextRecord passes over
        const SourceRecord& c = records_[r];
        const int counts[4] = {c.c0, c.c1, c.c2, c.c3};
        // Every distinct order of the categories over the photons, as next_permutation walks them.
        const double arrangements = binomial.multinomial(n, counts, 4);
        // buildValue: one group per distinguishable photon, two for a distinguishable signal photon with a
        // distinguishable additional photon, one more for an additional photon beside an indistinguishable one,
        // and the indistinguishable group, always.
        const int groups = c.c1 + c.c3 + (noise_distinguishable_ ? c.c2 + c.c3 : 0) + 1;
        // The indistinguishable group: the indistinguishable signal photons, with the additional photons that are
        // not distinguishable.
        const int same = c.c0 + c.c2 + (noise_distinguishable_ ? 0 : c.c2 + c.c3);
        totals.arrangements += arrangements;
        // A pass yields each arrangement of the record, so every count is weighted by the number
        // of arrangements.
        totals.groups += arrangements * groups;
        if (same > static_cast<int>(CodeBuffer::kInlineCapacity)) {
            totals.longGroups += arrangements;
            totals.longGroupPhotons += arrangements * same;
        }
    }
    return totals;
}

SimpleSourceIterator::Iterator::Iterator(const SimpleSourceIterator* owner) : owner_(owner) {
    const auto n = static_cast<std::size_t>(owner->expected_input_.n());
    // One category per photon of the expected input. same_ can receive two photons per emission.
    categories_.resize(n);
    same_.reserve(2 * n);
    value_.first.reserve((owner->distinguishable_ ? n : 0) + (owner->noise_distinguishable_ ? n : 0) + 1);
    // record_ starts at -1, so nextRecord lands on the first record at or above the threshold.
    // When there is none, the iterator equals the end at once and builds nothing.
    nextRecord();
    if (*this != Sentinel{}) buildValue();
}

bool SimpleSourceIterator::Iterator::operator==(Sentinel) const noexcept {
    // A default-constructed iterator, with a null owner, compares equal to the end.
    return owner_ == nullptr || record_ >= static_cast<int64_t>(owner_->records_.size());
}

void SimpleSourceIterator::Iterator::nextRecord() {
    const auto& probabilities = owner_->probabilities_;
    const auto count = static_cast<int64_t>(probabilities.size());
    // prob_threshold_ is read again at each call, so a threshold changed mid-walk applies from the
    // next record on.
    ++record_;
    while (record_ < count && owner_->prob_threshold_ > probabilities[static_cast<std::size_t>(record_)]) ++record_;
    if (record_ >= count) return;
    const SourceRecord& r = owner_->records_[static_cast<std::size_t>(record_)];
    value_.second = probabilities[static_cast<std::size_t>(record_)];
    // The categories are laid out ascending, with 4 for each empty emission; this is the smallest
    // permutation, so next_permutation visits each distinct arrangement once. For example, c0 = 1
    // and c2 = 1 over three photons start at 0 2 4, then 0 4 2, 2 0 4 and so on, six in all.
    auto it = categories_.begin();
    it = std::fill_n(it, r.c0, 0);
    it = std::fill_n(it, r.c1, 1);
    it = std::fill_n(it, r.c2, 2);
    it = std::fill_n(it, r.c3, 3);
    std::fill(it, categories_.end(), 4);
}

SimpleSourceIterator::Iterator& SimpleSourceIterator::Iterator::operator++() {
    if (*this == Sentinel{}) return *this;
    // With fewer than two photons there is only one arrangement. A false next_permutation means
    // the record is exhausted, and nextRecord rewrites categories_ anyway.
    if (categories_.size() <= 1 || !std::next_permutation(categories_.begin(), categories_.end())) nextRecord();
    if (*this != Sentinel{}) buildValue();
    return *this;
}

void SimpleSourceIterator::Iterator::buildValue() {
    const FockState& input = owner_->expected_input_;
    const int m = input.m();
    const std::uint8_t* modes = input.code();
    const bool noise = owner_->noise_distinguishable_;
    auto& groups = value_.first;
    groups.clear();
    same_.clear();
    auto single = [&](std::uint8_t mode) { groups.push_back(stateFromCode(m, &mode, 1)); };
    // Photon i sits in mode modes[i]. The code is ascending, so same_ stays ascending, as
    // stateFromCode requires.
    for (std::size_t i = 0; i < categories_.size(); ++i) {
        const std::uint8_t h = modes[i];
        switch (categories_[i]) {
            case 0: same_.push_back(h); break;
            case 1: single(h); break;
            // The signal photon joins the indistinguishable group. Its additional photon forms a
            // group of its own when noise is distinguishable, else it is a second photon of that
            // mode in the indistinguishable group.
            case 2:
                same_.push_back(h);
                if (noise) single(h);
                else same_.push_back(h);
                break;
            // The distinguishable signal photon is always a group of its own; the additional
            // photon is handled as in category 2.
            case 3:
                single(h);
                if (noise) single(h);
                else same_.push_back(h);
                break;
            // Category 4, an empty emission, adds nothing.
            default: break;
        }
    }
    // The indistinguishable group always comes last; it is the vacuum of m modes when same_ is
    // empty.
    groups.push_back(stateFromCode(m, same_.data(), static_cast<std::uint32_t>(same_.size())));
}
