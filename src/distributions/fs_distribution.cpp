/*
 * Builds, trims, simplifies, samples and multiplies FockSpaceDistribution values held in the
 * FockWeights map shared with FockSpaceFunction. Each constructor checks its input before it keeps
 * anything. Each derived result is built as a raw map, by fock_values products or by merging keys
 * with add, and then passes through finish. finish checks the mode counts and calls trim(0), so
 * every result is pruned and renormalised. Sampling keeps the map read-only and draws indices from
 * a weighted_draw::Table built over pointers into it.
 */
#include "distributions/fs_distribution.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "distributions/distribution_errors.h"
#include "distributions/fock_weights.h"
#include "distributions/weighted_draw.h"
#include "runtime/random.h"

using namespace fock_values;

namespace {

// Shared by trim, trim_relative, the checked function constructor and a merge of no operands.
[[noreturn]] void emptyDistribution() { throw std::runtime_error("Unable to normalize an empty distribution"); }

void checkFinite(const FockState& fs, double p) {
    if (!std::isfinite(p)) throw std::invalid_argument(fmt::format("Probability of {} is not finite: {}", fs, p));
}

}  // namespace

FockSpaceDistribution::FockSpaceDistribution(FockState fs) {
    FockState key = ownedKey(std::move(fs));
    // The hash is taken before the key is moved into the map.
    const std::uint64_t hash = FockWeights::hashOf(key);
    map_.append(std::move(key), hash, 1.0);
}

FockSpaceDistribution::FockSpaceDistribution(const FsArray& fsa, const std::vector<double>& probs, double threshold) {
    checkedSize(fsa, probs.size());
    map_.reserve(probs.size());
    std::size_t i = 0;
    for (auto it = fsa.begin(); it != fsa.end(); ++it, ++i) {
        const double p = probs[i];
        if (!std::isfinite(p)) checkFinite(*it, p);
        // Written as a negation so that any p not above the threshold, such as 0 at threshold 0,
        // is dropped.
        if (!(p > threshold)) continue;
        FockState key = ownedKey(*it);
        const std::uint64_t hash = FockWeights::hashOf(key);
        map_.append(std::move(key), hash, p);
    }
    // A zero sum, as when no value exceeds the threshold, is refused here before divideBySum would
    // divide by it.
    double sum = 0.0;
    for (const FockWeight& e : map_) sum += e.weight;
    if (sum == 0.0) throw std::runtime_error("Unable to normalize an object with only null components");
    // Divides only when the sum is not exactly 1: kept values {0.5, 0.25} sum to 0.75 and become
    // {2/3, 1/3}.
    divideBySum(map_, false);
}

FockSpaceDistribution::FockSpaceDistribution(FockSpaceFunction&& f, bool skip_check, double threshold) {
    if (skip_check) {
        map_ = std::move(f.map_);
        return;
    }
    // Every check before the map is taken, so that a failure leaves the function as it was.
    checkSameModes(f.map_);
    // The same emptiness test that trim makes, run before the move, so that trim's own test at the
    // end cannot throw after f has been emptied.
    bool kept = false;
    for (const FockWeight& e : f.map_) {
        checkFinite(e.state, e.weight);
        kept |= e.weight > threshold;
    }
    if (!kept) emptyDistribution();
    map_ = std::move(f.map_);
    trim(threshold);
}

// The copy is what gets moved, so `f` itself is never touched.
FockSpaceDistribution::FockSpaceDistribution(const FockSpaceFunction& f, double threshold)
    : FockSpaceDistribution(FockSpaceFunction(f), false, threshold) {}

void FockSpaceDistribution::trim(double threshold) {
    // The test comes before any erase, so a throw leaves the map as it was.
    bool kept = false;
    for (const FockWeight& e : map_) kept |= e.weight > threshold;
    if (!kept) emptyDistribution();
    map_.eraseIf([threshold](const FockWeight& e) { return e.weight <= threshold; });
    // {a: 0.6, b: 0.3, c: 0.1} at threshold 0.2 loses c, and the sum 0.9 gives {a: 2/3, b: 1/3}.
    divideBySum(map_, false);
}

void FockSpaceDistribution::trim_relative(double relative_threshold) {
    double largest = 0.0;
    for (const FockWeight& e : map_) largest = std::max(largest, e.weight);
    // With largest 0.6 and relative_threshold 0.5, the cut is 0.3, and entries at or below 0.3 go.
    const double cut = largest * relative_threshold;
    // An empty map (largest 0) or relative_threshold >= 1 leaves nothing above the cut and throws
    // before erasing.
    if (!(largest > cut)) emptyDistribution();
    map_.eraseIf([cut](const FockWeight& e) { return e.weight <= cut; });
    divideBySum(map_, true);
}

FockSpaceDistribution FockSpaceDistribution::finish(FockWeights&& map) {
    checkSameModes(map);
    // The private constructor takes the map unchecked, and trim(0) then drops non-positive values
    // and renormalises.
    FockSpaceDistribution d(std::move(map));
    d.trim(0.0);
    return d;
}

FockSpaceDistribution FockSpaceDistribution::group_modes_simplification(int group_size) const {
    if (group_size < 1) throw std::invalid_argument("group_size must be positive");
    if (map_.empty()) throw MissingModeCount();
    const int m = map_.begin()->state.m();
    // With m = 5 and group_size = 2 there are 3 groups: modes {0,1}, {2,3} and {4}.
    const int grouped = static_cast<int>(std::ceil(static_cast<double>(m) / group_size));
    FockWeights out;
    std::vector<int> counts;
    std::vector<int> sums;
    for (const FockWeight& e : map_) {
        e.state.fillModeCounts(counts);
        sums.assign(static_cast<std::size_t>(grouped), 0);
        // Mode i adds its count into group i / group_size, so mode 4 goes into group 2.
        for (std::size_t i = 0; i < counts.size(); ++i) sums[i / static_cast<std::size_t>(group_size)] += counts[i];
        // States that group to the same counts share one key, and add sums their probabilities.
        out.add(FockState(sums), e.weight);
    }
    return finish(std::move(out));
}

FockSpaceDistribution FockSpaceDistribution::photon_threshold_simplification(int photon_threshold) const {
    FockWeights out;
    // At threshold 1, the states |2,0> and |1,0> both become |1,0>, and their probabilities add
    // up.
    for (const FockWeight& e : map_) out.add(e.state.threshold_detection(photon_threshold), e.weight);
    return finish(std::move(out));
}

std::vector<FockState> FockSpaceDistribution::sample(std::uint64_t count, bool non_null) const {
    std::vector<const FockState*> candidates;
    std::vector<double> weights;
    candidates.reserve(map_.size());
    weights.reserve(map_.size());
    for (const FockWeight& e : map_) {
        // States with no photon are left out when `non_null`, and the table normalises over what
        // remains.
        if (non_null && e.state.n() == 0) continue;
        candidates.push_back(&e.state);
        weights.push_back(e.weight);
    }
    if (candidates.empty()) distribution_errors::nothingToSample();
    std::vector<FockState> drawn;
    // `count` is 64-bit and may exceed what a vector can hold, so this is reported as
    // std::bad_alloc before reserve.
    if (count > drawn.max_size()) throw std::bad_alloc();
    drawn.reserve(static_cast<std::size_t>(count));
    const weighted_draw::Table table(std::move(weights));
    std::mt19937& engine = random_engine();
    // The table's index refers to the candidates in the order they were collected.
    for (std::uint64_t k = 0; k < count; ++k) drawn.push_back(*candidates[table.draw(engine)]);
    return drawn;
}

FockSpaceDistribution FockSpaceDistribution::tensor_product(const FockSpaceDistribution& a,
                                                            const FockSpaceDistribution& b, bool merge_modes,
                                                            double threshold) {
    return finish(pairProduct(a.map_, b.map_, merge_modes, threshold));
}

FockSpaceDistribution FockSpaceDistribution::list_tensor_product(
    const std::vector<const FockSpaceDistribution*>& distributions, bool merge_modes, double threshold) {
    // The tensor product of nothing is the 0-mode state with probability 1, while a merge has no
    // mode count to start from.
    if (distributions.empty()) {
        if (merge_modes) emptyDistribution();
        return FockSpaceDistribution(FockState());
    }
    // A single operand is returned as a plain copy, without a finish pass.
    if (distributions.size() == 1) return *distributions.front();
    // A merge starts from the vacuum of the first operand's mode count, which an empty map cannot
    // give.
    if (merge_modes && distributions.front()->empty()) throw MissingModeCount();
    std::vector<const FockWeights*> operands;
    operands.reserve(distributions.size());
    for (const auto* d : distributions) operands.push_back(&d->map_);
    return finish(listProduct(operands, merge_modes, threshold));
}

FockSpaceDistribution FockSpaceDistribution::list_tensor_product(
    const std::vector<FockSpaceDistribution>& distributions, bool merge_modes, double threshold) {
    std::vector<const FockSpaceDistribution*> refs;
    refs.reserve(distributions.size());
    for (const auto& d : distributions) refs.push_back(&d);
    return list_tensor_product(refs, merge_modes, threshold);
}

FockSpaceDistribution FockSpaceDistribution::power(std::uint64_t n) const {
    if (n == 0) return FockSpaceDistribution(FockState());
    if (n == 1) return *this;
    // n >= 2 only, because n = 0 and n = 1 are answered above without a product.
    return finish(fock_values::power(map_, n));
}

FockSpaceDistribution operator*(const FockSpaceDistribution& a, const FockSpaceDistribution& b) {
    // With threshold 0 every pair is kept, since |w| >= 0 always holds.
    return FockSpaceDistribution::tensor_product(a, b, false, 0.0);
}

FockSpaceDistribution operator*(const FockSpaceDistribution& d, const FockState& fs) {
    // Only the keys change, and finish still checks the mode counts and trims at 0.
    return FockSpaceDistribution::finish(withState(d.entries(), fs, false));
}

FockSpaceDistribution operator*(const FockState& fs, const FockSpaceDistribution& d) {
    return FockSpaceDistribution::finish(withState(d.entries(), fs, true));
}

FockSpaceFunction operator*(const FockSpaceFunction& f, const FockSpaceDistribution& d) {
    // The distribution's probabilities become the function's values, and the result is a function,
    // not renormalised here.
    return f * FockSpaceFunction(d);
}

FockSpaceFunction operator*(const FockSpaceDistribution& d, const FockSpaceFunction& f) {
    return FockSpaceFunction(d) * f;
}
