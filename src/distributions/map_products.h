#pragma once
// The pruned products of weighted maps shared by functions, distributions and distributions of state vectors:
// the pruning thresholds, the list product walk and the capped reservation of product sizes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "distributions/component_map.h"

namespace map_products {

/// The largest |value| of a map, 0 for an empty one; NaN values are passed over.
template <typename Entry>
double largestMagnitude(const ComponentMap<Entry>& map) {
    double largest = 0.0;
    for (const Entry& e : map) {
        const double a = std::abs(e.value());
        if (a > largest) largest = a;
    }
    return largest;
}

/// The bound that the running product at each level of a list product must reach: T[0] = t, T[k] =
/// T[k-1] / largestMagnitude(operands[N - k]); level i is tested against T[N - 1 - i], so the first level
/// against t divided by the largest magnitudes of all later operands and the last against t itself.
template <typename Entry>
std::vector<double> pruningThresholds(const std::vector<const ComponentMap<Entry>*>& operands, double t) {
    const std::size_t n = operands.size();
    std::vector<double> bounds(n, t);
    for (std::size_t k = 1; k < n; ++k) bounds[k] = bounds[k - 1] / largestMagnitude(*operands[n - k]);
    return bounds;
}

/// True when some operand has no entry, or only entries of value 0: the product then has no entry.
template <typename Entry>
bool hasNullOperand(const std::vector<const ComponentMap<Entry>*>& operands) {
    for (const auto* op : operands) {
        if (!(largestMagnitude(*op) > 0.0)) return true;
    }
    return false;
}

/// The product of `sizes`, or `limit` when it is larger; 0 when some size is 0.
inline std::size_t cappedProduct(const std::vector<std::size_t>& sizes, std::size_t limit) {
    if (std::find(sizes.begin(), sizes.end(), std::size_t{0}) != sizes.end()) return 0;
    std::size_t product = 1;
    for (const std::size_t s : sizes) {
        if (product > limit / s) return limit;
        product *= s;
    }
    return product;
}

/// How many entries to reserve for a product of maps of these sizes whose keys may coincide: their product, or
/// fewer when that exceeds what about 64 MiB of entries of `entryBytes` hold (a larger map grows as it fills).
inline std::size_t cappedReservation(const std::vector<std::size_t>& sizes, std::size_t entryBytes) {
    return cappedProduct(sizes, (std::size_t{64} << 20) / (entryBytes == 0 ? 1 : entryBytes));
}

/// What a walk over pruned products does after a node it kept: go down to the next operand, go on with the next
/// entry of this one, or end the walk.
enum class WalkStep { Descend, Next, End };

/// The walk of listProduct and countProducts, so that a count is always what the product stores: depth first over
/// the entries of operands[0 .. depth - 1] in storage order, holes passed over, the running weight the product of
/// the values from 1.0; a node whose weight w fails bounds[N - 1 - level] <= |w| is left out with everything below
/// it. visit(level, entry, w) is called on every node kept and returns what comes next (Descend only above
/// depth - 1).
template <typename Entry, typename Visit>
void walkPrunedProducts(const std::vector<const ComponentMap<Entry>*>& operands, const std::vector<double>& bounds,
                        std::size_t depth, Visit visit) {
    const std::size_t n = operands.size();
    std::vector<double> weights(depth);
    std::vector<std::size_t> next(depth, 0);
    weights[0] = 1.0;
    std::size_t level = 0;
    for (;;) {
        const ComponentMap<Entry>& map = *operands[level];
        if (next[level] == map.rawSize()) {
            next[level] = 0;
            if (level == 0) return;
            --level;
            continue;
        }
        const Entry& e = map.raw(next[level]++);
        if (ComponentMap<Entry>::isHole(e)) continue;
        const double w = weights[level] * e.value();
        if (!(bounds[n - 1 - level] <= std::abs(w))) continue;
        switch (visit(level, e, w)) {
            case WalkStep::End: return;
            case WalkStep::Next: break;
            case WalkStep::Descend:
                weights[level + 1] = w;
                ++level;
                break;
        }
    }
}

/// The pruned product of the maps of `operands`, in list order, walked depth first with an explicit stack:
/// starting from (`start`, 1.0), level i combines the running key with each entry (k, v) of operands[i] in map
/// order, running weight w' = w · v, and goes on only while bounds[N - 1 - i] <= |w'| (bounds from
/// pruningThresholds); a weight failing its bound cuts its whole subtree. Each complete product is handed to
/// `store(key, weight)` in walk order. `combine(key, k)` returns the combined key. Nothing is stored when some
/// operand is null (hasNullOperand), or when there is no operand.
template <typename Entry, typename Key, typename Combine, typename Store>
void listProduct(const std::vector<const ComponentMap<Entry>*>& operands, double t, Key start, Combine combine,
                 Store store) {
    const std::size_t n = operands.size();
    if (n == 0 || hasNullOperand(operands)) return;
    std::vector<Key> keys(n);
    keys[0] = std::move(start);
    walkPrunedProducts(operands, pruningThresholds(operands, t), n, [&](std::size_t level, const Entry& e, double w) {
        if (level + 1 == n) {
            store(combine(keys[level], e.key()), w);
            return WalkStep::Next;
        }
        keys[level + 1] = combine(keys[level], e.key());
        return WalkStep::Descend;
    });
}

/// The magnitudes of a map's values, largest first (NaN left out), so that how many of them pass a product's bound
/// after a running weight is found by a binary search instead of a walk.
class SortedMagnitudes {
public:
    template <typename Entry>
    explicit SortedMagnitudes(const ComponentMap<Entry>& map) {
        magnitudes_.reserve(map.size());
        for (const Entry& e : map) {
            if (const double a = std::abs(e.value()); !std::isnan(a)) magnitudes_.push_back(a);
        }
        std::sort(magnitudes_.begin(), magnitudes_.end(), std::greater<>());
        finite_ =
            static_cast<std::size_t>(magnitudes_.end() - std::partition_point(magnitudes_.begin(), magnitudes_.end(),
                                                                              [](double a) { return std::isinf(a); }));
    }

    /// How many values v of the map pass t <= |w · v|, exactly as the products test them.
    std::size_t passing(double w, double t) const {
        const double a = std::abs(w);
        // 0 · infinity is NaN, which passes no bound: a zero weight passes every finite value or none.
        if (a == 0.0) return t <= 0.0 ? finite_ : 0;
        // Otherwise a · v falls as v does, so the values that pass lead the order.
        return static_cast<std::size_t>(
            std::partition_point(magnitudes_.begin(), magnitudes_.end(), [&](double v) { return t <= a * v; }) -
            magnitudes_.begin());
    }

private:
    std::vector<double> magnitudes_;
    std::size_t finite_ = 0;
};

/// How many complete products listProduct(operands, t, ...) hands to its store, or `limit` once the count reaches
/// it: the same walk over the weights alone down to the last operand but one, the last level counted by
/// SortedMagnitudes. `poll()` runs once per node walked and may throw to abandon the count.
template <typename Entry, typename Poll>
std::size_t countProducts(const std::vector<const ComponentMap<Entry>*>& operands, double t, std::size_t limit,
                          Poll poll) {
    const std::size_t n = operands.size();
    if (n == 0 || hasNullOperand(operands)) return 0;
    const std::vector<double> bounds = pruningThresholds(operands, t);
    const SortedMagnitudes last(*operands[n - 1]);
    if (n == 1) return std::min(last.passing(1.0, bounds[0]), limit);
    std::size_t count = 0;
    walkPrunedProducts(operands, bounds, n - 1, [&](std::size_t level, const Entry&, double w) {
        poll();
        if (level + 2 < n) return WalkStep::Descend;
        count += last.passing(w, bounds[0]);
        return count >= limit ? WalkStep::End : WalkStep::Next;
    });
    return std::min(count, limit);
}

/// The count above for reserving a product's result: at most ComponentMap's kMaxEntries, which no map can exceed.
template <typename Entry>
std::size_t countProducts(const std::vector<const ComponentMap<Entry>*>& operands, double t) {
    return countProducts(operands, t, ComponentMap<Entry>::kMaxEntries, [] {});
}

/// How many pairs (x of a, y of b) a pairwise product keeps, those with |x · y| >= t; at most kMaxEntries.
template <typename Entry>
std::size_t countPairs(const ComponentMap<Entry>& a, const ComponentMap<Entry>& b, double t) {
    const SortedMagnitudes right(b);
    std::size_t count = 0;
    for (const Entry& x : a) count += right.passing(x.value(), t);
    return std::min<std::size_t>(count, ComponentMap<Entry>::kMaxEntries);
}

/// v multiplied by itself n times over (n >= 1), in order, as a list product forms a running weight. Once a value
/// repeats the one two steps before it (0, infinity, ±1) the sequence has period 2 and the rest follows from the
/// parity of the steps left; a sequence that has not settled after 2^20 steps is finished by squaring.
inline double scalarPower(double v, std::uint64_t n) {
    constexpr std::uint64_t kSteps = std::uint64_t{1} << 20;
    const auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    double before = 0.0;
    double x = v;
    std::uint64_t k = 1;
    while (k < n) {
        const double next = x * v;
        ++k;
        if (k >= 3 && bits(next) == bits(before)) return (n - k) % 2 == 0 ? next : x;
        before = x;
        x = next;
        if (k == kSteps) break;
    }
    if (k < n) {
        double base = v;
        for (std::uint64_t e = n - k; e != 0; e >>= 1) {
            if (e & 1u) x *= base;
            base *= base;
        }
    }
    return x;
}

/// The largest mode count of a map's keys, `modesOf(key)` giving a key's count.
template <typename Entry, typename ModesOf>
std::int64_t largestModeCount(const ComponentMap<Entry>& map, ModesOf modesOf) {
    std::int64_t largest = 0;
    for (const Entry& e : map) {
        const std::int64_t m = modesOf(e.key());
        if (m > largest) largest = m;
    }
    return largest;
}

}  // namespace map_products
