/*
 * Builds, once per sampler, a table of every way the n emissions of the expected input split into
 * signal-only, noise-only, both and vacuum counts, with multinomial weights, keeping the outcomes
 * that deliver at least min_photons_filter photons. An alias table over those weights lets
 * drawOutcome pick an outcome with one uniform draw. Each generator then draws an outcome per
 * sample, spreads its results over the input's photons with dealResults, and decides which
 * delivered photons are distinguishable. dispatch picks the template variant once per call, so the
 * per-photon choices are compile-time constants. A perfect source skips the draws and repeats the
 * expected input.
 */
#include "source/source_sampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "runtime/random.h"
#include "runtime/random_draws.h"
#include "source/binomial_table.h"
#include "source/group_state.h"
#include "source/source.h"

namespace {

// What one emission delivered.
enum Result : uint8_t { none = 0, signalOnly = 1, noiseOnly = 2, both = 3 };

// How the signal photons of a sampler turn out: all indistinguishable, all distinguishable, or by a draw each.
enum SignalKind : int { signalIndistinguishable = 0, signalDistinguishable = 1, signalDrawn = 2 };

constexpr const char* kEmptyTable = "No outcome of the source delivers min_photons_filter photons";

// Runs before anything is reserved, so a negative count never becomes a huge size_t.
void checkCount(int n_samples) {
    if (n_samples < 0) throw std::invalid_argument("n_samples must not be negative");
}

// A uniform index below n (1 <= n <= 2^32 - 1) by a multiply and a shift, with no division except on the rare
// draws that fall in the biased low part.
uint32_t shuffleIndex(std::mt19937& engine, uint32_t n) {
    // The high 32 bits of x*n are the index. The low 32 bits tell whether x fell in a stretch that
    // would favour some indices; only a low part below n can be such a case.
    uint64_t product = uint64_t{static_cast<uint32_t>(engine())} * n;
    if (static_cast<uint32_t>(product) < n) {
        // As unsigned, -n is 2^32 - n, so floor is 2^32 mod n. Redrawing while the low part is
        // below it leaves every index exactly equally many x values.
        const uint32_t floor = static_cast<uint32_t>(-n) % n;
        while (static_cast<uint32_t>(product) < floor) product = uint64_t{static_cast<uint32_t>(engine())} * n;
    }
    return static_cast<uint32_t>(product >> 32);
}

// The results of one outcome, spread uniformly over the n photons (Fisher-Yates from the last position). When
// every emission has the same result there is nothing to shuffle.
void dealResults(const SourceOutcome& o, std::vector<uint8_t>& results, std::mt19937& engine) {
    auto* r = results.data();
    const auto n = static_cast<uint32_t>(results.size());
    uint32_t i = 0;
    // Lays the results out in a fixed order, vacuum last; the shuffle below makes their positions
    // uniform.
    for (int k = 0; k < o.signal_only; ++k) r[i++] = signalOnly;
    for (int k = 0; k < o.noise_only; ++k) r[i++] = noiseOnly;
    for (int k = 0; k < o.both; ++k) r[i++] = both;
    std::fill(r + i, r + n, uint8_t{none});
    // For example, o = {3, 0, 0} with n = 3 gives largest 3 == n: every slot holds signalOnly and
    // no draw is spent.
    const auto largest = static_cast<uint32_t>(std::max({o.signal_only, o.noise_only, o.both, int(n - i)}));
    if (largest == n) return;
    // Position j-1 swaps with a uniform index in [0, j), for j from n down to 2, which gives each
    // ordering equal probability.
    for (uint32_t j = n; j > 1; --j) std::swap(r[j - 1], r[shuffleIndex(engine, j)]);
}

// A signal photon is indistinguishable with probability sqrt(indistinguishability): one 32-bit output x decides,
// x < round(sqrt(indistinguishability) * 2^32), which is exact to 2^-33.
uint64_t indistinguishableBelow(double indistinguishability) {
    // 4294967296 is 2^32. For indistinguishability 0.25, sqrt is 0.5 and the threshold is 2^31, so
    // half of all 32-bit outputs count as indistinguishable.
    return static_cast<uint64_t>(std::llround(std::sqrt(indistinguishability) * 4294967296.0));
}

// The fixed kinds draw nothing, so the engine only advances per signal photon in the signalDrawn
// variant.
template <int Kind>
bool isIndistinguishable(std::mt19937& engine, uint64_t threshold) {
    if constexpr (Kind == signalIndistinguishable) return true;
    else if constexpr (Kind == signalDistinguishable) return false;
    else return uint64_t{static_cast<uint32_t>(engine())} < threshold;
}

// Calls f.template operator()<Kind, Noise>() for the variant of the sampler's source.
template <typename F>
void dispatch(double indistinguishability, bool noise_distinguishable, F&& f) {
    // Exact comparisons: only exactly 1 or 0 select a fixed kind; any other value draws per
    // photon.
    if (indistinguishability == 1) {
        if (noise_distinguishable) f.template operator()<signalIndistinguishable, true>();
        else f.template operator()<signalIndistinguishable, false>();
    } else if (indistinguishability == 0) {
        if (noise_distinguishable) f.template operator()<signalDistinguishable, true>();
        else f.template operator()<signalDistinguishable, false>();
    } else {
        if (noise_distinguishable) f.template operator()<signalDrawn, true>();
        else f.template operator()<signalDrawn, false>();
    }
}

}  // namespace

// noise_distinguishable_ needs both the flag and a nonzero multiphoton component, so with no
// additional photons the noise branch is never used.
SourceSampler::SourceSampler(const Source& source, const FockState& expected_input, int min_photons_filter)
    : min_photons_filter_(min_photons_filter),
      expected_input_(expected_input),
      indistinguishability_(source.indistinguishability()),
      noise_distinguishable_(source.is_g2_distinguishable() && source.multiphoton_component() > 0),
      perfect_(source.is_perfect()) {
    const int n = expected_input.n();
    const double ps = source.p_signal(), pn = source.p_noise(), pb = source.p_both(), pv = source.p_vacuum();
    const BinomialTable binomial(n);
    std::vector<double> weights;
    const bool vacuumPossible = pv > 0;
    // j signal-only, l noise-only and b both-emissions; the remaining v emissions deliver nothing.
    // The weight is C(n,j)·C(n-j,l)·C(n-j-l,b)·ps^j·pn^l·pb^b·pv^v.
    for (int j = 0; j <= n; ++j) {
        // A zero probability makes every larger count weightless, so the loop stops. The count 0
        // is still kept, because pow(0, 0) is 1.
        if (j > 0 && !(ps > 0)) break;
        const double wj = binomial(n, j) * std::pow(ps, j);
        for (int l = 0; l <= n - j; ++l) {
            if (l > 0 && !(pn > 0)) break;
            const double wl = wj * binomial(n - j, l) * std::pow(pn, l);
            for (int b = 0; b <= n - j - l; ++b) {
                if (b > 0 && !(pb > 0)) break;
                const int v = n - j - l - b;
                const int photons = j + l + 2 * b;
                // Outcomes below the filter are left out. When pv is 0, any outcome with vacuum
                // emissions has zero weight and is also left out.
                if (photons < min_photons_filter || (!vacuumPossible && v > 0)) continue;
                outcomes_.push_back({j, l, b});
                weights.push_back(wl * binomial(n - j - l, b) * std::pow(pb, b) * std::pow(pv, v));
                // This is an upper bound on the tags one sample could need: every signal photon
                // counts unless indistinguishability is exactly 1, and noise photons count when
                // they are distinguishable.
                const int signals = indistinguishability_ == 1 ? 0 : j + b;
                max_distinguishable_ = std::max(max_distinguishable_, signals + (noise_distinguishable_ ? l + b : 0));
            }
        }
    }
    // zpp_ is taken from pv before the filter, so it does not depend on min_photons_filter.
    zpp_ = std::pow(pv, n);
    double sum = 0.0;
    for (double w : weights) sum += w;
    // The kept weights sum to the probability of the outcomes that pass the filter.
    physical_perf_ = sum;
    // A zero or non-finite sum leaves the alias tables empty, so drawOutcome throws instead of
    // sampling.
    if (sum > 0 && std::isfinite(sum)) buildAliasTables(weights, sum);
}

// Scales the weights to average 1 and pairs each column below 1 with a column above. Example:
// weights 0.5, 0.25, 0.25 give scaled 1.5, 0.75, 0.75. Columns 1 and 2 get share 0.75 and alias 0,
// and column 0 ends at 1.0 and keeps its whole column, so outcome 0 is drawn with probability 1/3
// + 2·(0.25/3) = 0.5.
void SourceSampler::buildAliasTables(const std::vector<double>& weights, double sum) {
    const std::size_t count = weights.size();
    std::vector<double> scaled(count);
    std::vector<std::uint32_t> small, large;
    for (std::size_t i = 0; i < count; ++i) {
        scaled[i] = weights[i] / sum * static_cast<double>(count);
        (scaled[i] < 1.0 ? small : large).push_back(static_cast<std::uint32_t>(i));
    }
    share_.assign(count, 1.0);
    alias_.resize(count);
    for (std::size_t i = 0; i < count; ++i) alias_[i] = static_cast<std::uint32_t>(i);
    while (!small.empty() && !large.empty()) {
        const std::uint32_t s = small.back(), l = large.back();
        small.pop_back();
        share_[s] = scaled[s];
        alias_[s] = l;
        // The large column gives up what fills the small one; if it drops below 1 it becomes small
        // itself.
        scaled[l] = (scaled[l] + scaled[s]) - 1.0;
        if (scaled[l] < 1.0) {
            large.pop_back();
            small.push_back(l);
        }
    }
    // Whatever rounding leaves in either list keeps its whole column.
}

std::size_t SourceSampler::drawOutcome() const {
    if (share_.empty()) throw std::out_of_range(kEmptyTable);
    // x lies in [0, count): its integer part picks the column and its fractional part is compared
    // with that column's share.
    const double x = draws::uniformDouble(random_engine()) * static_cast<double>(share_.size());
    // Clamps in case rounding brings x up to count.
    const std::size_t column = std::min(static_cast<std::size_t>(x), share_.size() - 1);
    return x - static_cast<double>(column) < share_[column] ? column : alias_[column];
}

template <int Kind, bool Noise>
void SourceSampler::generateNoisy(int n_samples, std::vector<NoisyFockState>& out) const {
    std::mt19937& engine = random_engine();
    const int n = expected_input_.n(), m = expected_input_.m();
    const uint8_t* modes = expected_input_.code();
    const uint64_t threshold = indistinguishableBelow(indistinguishability_);
    std::vector<uint8_t> results(static_cast<std::size_t>(n));
    // Each emission can deliver two photons (both), so 2n slots hold every possible photon.
    std::vector<uint8_t> code(2 * static_cast<std::size_t>(n)), tags(2 * static_cast<std::size_t>(n));
    for (int s = 0; s < n_samples; ++s) {
        const SourceOutcome& o = outcomes_[drawOutcome()];
        const int photons = o.photons();
        // An outcome with no photons gives the vacuum of m modes, with no code or tags to build.
        if (photons == 0) {
            out.emplace_back(FockState(static_cast<uint32_t>(m)));
            continue;
        }
        dealResults(o, results, engine);
        uint32_t written = 0;
        uint8_t tag = 0;
        // The photons of one mode are consecutive in the code: count each mode's two kinds, then write its
        // indistinguishable photons (tag 0) before its distinguishable ones (fresh tags, ascending).
        for (int i = 0; i < n;) {
            const uint8_t mode = modes[i];
            int same = 0, distinct = 0;
            for (; i < n && modes[i] == mode; ++i) {
                const uint8_t r = results[i];
                if (r == none) continue;
                // signalOnly and both contribute a signal photon, decided by Kind; noiseOnly and
                // both contribute a noise photon, decided by Noise.
                if (r != noiseOnly) (isIndistinguishable<Kind>(engine, threshold) ? same : distinct) += 1;
                if (r != signalOnly) (Noise ? distinct : same) += 1;
            }
            for (int k = 0; k < same; ++k, ++written) code[written] = mode, tags[written] = 0;
            // tag keeps counting across modes, so every distinguishable photon of the sample gets
            // its own tag. generate_samples has already checked that at most 255 are possible.
            for (int k = 0; k < distinct; ++k, ++written) code[written] = mode, tags[written] = ++tag;
        }
        // The noisy state copies both lists into storage of its own: the code is only borrowed meanwhile.
        out.emplace_back(FockState(m, CodeBuffer::borrow(code.data(), written)), tags.data());
    }
}

// Same draws as generateNoisy, but each distinguishable photon becomes a one-photon group of its
// own and all indistinguishable photons share one group.
template <int Kind, bool Noise>
void SourceSampler::generateSeparated(int n_samples, std::vector<SeparatedSample>& out) const {
    std::mt19937& engine = random_engine();
    const int n = expected_input_.n(), m = expected_input_.m();
    const uint8_t* modes = expected_input_.code();
    const uint64_t threshold = indistinguishableBelow(indistinguishability_);
    std::vector<uint8_t> results(static_cast<std::size_t>(n));
    std::vector<uint8_t> same(2 * static_cast<std::size_t>(n));
    std::vector<uint8_t> distinct(2 * static_cast<std::size_t>(n));  // modes of the one-photon groups, in order
    for (int s = 0; s < n_samples; ++s) {
        const SourceOutcome& o = outcomes_[drawOutcome()];
        dealResults(o, results, engine);
        uint32_t sameCount = 0, distinctCount = 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t r = results[i];
            if (r == none) continue;
            const uint8_t mode = modes[i];
            if (r != signalOnly) {  // the additional photon comes before the signal photon
                if (Noise) distinct[distinctCount++] = mode;
                else same[sameCount++] = mode;
            }
            if (r != noiseOnly) {
                if (isIndistinguishable<Kind>(engine, threshold)) same[sameCount++] = mode;
                else distinct[distinctCount++] = mode;
            }
        }
        // The indistinguishable group is added when it has photons, or when nothing was delivered
        // at all, so a vacuum sample is one empty-photon state rather than no group.
        const bool sameGroup = sameCount > 0 || distinctCount == 0;
        SeparatedSample& groups = out.emplace_back();
        groups.reserve(distinctCount + (sameGroup ? 1 : 0));
        for (uint32_t k = 0; k < distinctCount; ++k) groups.push_back(stateFromCode(m, &distinct[k], 1));
        if (sameGroup) groups.push_back(stateFromCode(m, same.data(), sameCount));
    }
}

std::vector<NoisyFockState> SourceSampler::generate_samples(int n_samples) const {
    checkCount(n_samples);
    std::vector<NoisyFockState> out;
    // A perfect source delivers the expected input every time, so no random draws are made.
    if (perfect_) {
        out.assign(static_cast<std::size_t>(n_samples), NoisyFockState(expected_input_));
        return out;
    }
    // Checked once per call from the constructor's bound, before any sample is drawn.
    if (max_distinguishable_ > 255)
        throw std::invalid_argument(
            "A sample of this source could hold more than 255 distinguishable photons, beyond the 8-bit noise tags");
    out.reserve(static_cast<std::size_t>(n_samples));
    dispatch(indistinguishability_, noise_distinguishable_,
             [&]<int Kind, bool Noise>() { generateNoisy<Kind, Noise>(n_samples, out); });
    return out;
}

std::vector<SeparatedSample> SourceSampler::generate_separated_samples(int n_samples) const {
    checkCount(n_samples);
    std::vector<SeparatedSample> out;
    if (perfect_) {
        // Each sample is a single group holding the whole expected input.
        out.assign(static_cast<std::size_t>(n_samples), SeparatedSample{expected_input_});
        return out;
    }
    out.reserve(static_cast<std::size_t>(n_samples));
    dispatch(indistinguishability_, noise_distinguishable_,
             [&]<int Kind, bool Noise>() { generateSeparated<Kind, Noise>(n_samples, out); });
    return out;
}
