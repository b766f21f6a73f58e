#pragma once
// StateVectorDistribution: a mixed state, probabilities over state vectors, with the largest photon count seen.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "distributions/component_map.h"
#include "distributions/fs_distribution.h"
#include "distributions/state_vector.h"

/// One entry of a StateVectorDistribution.
struct VectorWeight {
    using Key = StateVector;
    using Value = double;
    static constexpr const char* kOwner = "SVDistribution";

    StateVector vector;
    double probability;
    std::uint64_t hash;

    const StateVector& key() const noexcept { return vector; }
    StateVector& key() noexcept { return vector; }
    double& value() noexcept { return probability; }
    double value() const noexcept { return probability; }
    static std::uint64_t hashKey(const StateVector& v) { return v.hash(); }
};

using VectorWeights = ComponentMap<VectorWeight>;

/// Probabilities over state vectors in insertion order (a key is found by StateVector's hash and equality, so an
/// equal vector built in another order or scale finds it), and `n_max`, the largest photon count of any state of
/// any key as the constructors and products compute it; nothing lowers it except an in-place product. Nothing
/// normalises the probabilities but normalize. A plain value.
class StateVectorDistribution {
public:
    using const_iterator = VectorWeights::const_iterator;
    using iterator = VectorWeights::iterator;

    /// Empty, n_max 0.
    StateVectorDistribution() = default;
    /// `state`'s one-component vector with probability 1; n_max its photon count.
    explicit StateVectorDistribution(const BasicState& state);
    /// A copy of `v` with probability 1; n_max its largest photon count.
    explicit StateVectorDistribution(const StateVector& v);
    /// Each state's one-component vector with its probability, in order (a repeated state keeps the last).
    /// Throws std::invalid_argument "Number of modes is not consistent" when the mode counts differ.
    explicit StateVectorDistribution(const std::vector<std::pair<BasicState, double>>& entries);
    /// The vectors with their probabilities, in order, with the same mode check.
    explicit StateVectorDistribution(std::vector<std::pair<StateVector, double>> entries);
    /// Each FockState's one-component vector with its probability; no mode check.
    explicit StateVectorDistribution(const FockSpaceDistribution& d);

    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    /// Walks that change probabilities, or erase entries (erase(iterator)).
    iterator begin() noexcept { return map_.begin(); }
    iterator end() noexcept { return map_.end(); }
    const VectorWeights& entries() const noexcept { return map_; }
    /// Changes whenever the set of keys may have changed.
    std::uint64_t revision() const noexcept { return map_.revision(); }

    /// The mode count of the first key, -1 when empty.
    int m() const noexcept;
    int n_max() const noexcept { return n_max_; }
    void set_n_max(int n_max) noexcept { n_max_ = n_max; }

    /// The probability of `state`'s one-component vector (of `v`), inserted with 0 when absent; n_max unchanged.
    double& operator[](const BasicState& state);
    double& operator[](const StateVector& v);
    /// The stored probability, or null when `v` is no key.
    const double* find(const StateVector& v) const;
    bool contains(const StateVector& v) const { return find(v) != nullptr; }
    bool contains(const BasicState& state) const { return contains(StateVector(state)); }
    /// Removes `v`: 1 when it was a key, else 0. n_max unchanged.
    std::size_t erase(const StateVector& v) { return map_.erase(v); }
    /// Removes the entry at `it` during a walk and returns the next one.
    iterator erase(iterator it) { return map_.erase(it); }

    /// Throws std::invalid_argument "Number of modes is not consistent" when there are entries of another m.
    void checkModes(int m) const;
    /// The mode check, n_max raised to v's photon count, then v's probability set to `p` (v inserted when absent).
    void set(const StateVector& v, double p);
    /// The mode check, n_max raised to v's photon count, then `p` added to v's probability when p > 1e-16.
    void add(const StateVector& v, double p);

    /// Divides every probability by the sum of their magnitudes (a sum that overflowed is formed after dividing
    /// by the largest magnitude). A zero sum or no entry only logs "Unable to normalize an object with only null
    /// components" on the User channel.
    void normalize();

    /// `count` copies of keys drawn by probability from the calling thread's random engine, in draw order; with
    /// `non_null` the vacuum vector of m modes is left out of the draw. Throws std::runtime_error "Unable to
    /// sample from empty distribution" when nothing is left to draw from or the probabilities sum to 0, naming the
    /// key of a negative or non-finite probability, std::bad_alloc when `count` vectors cannot be held.
    std::vector<StateVector> sample(std::uint64_t count, bool non_null = false) const;
    /// The same draws as raw positions of the entries (ComponentMap::raw).
    std::vector<std::size_t> samplePositions(std::uint64_t count, bool non_null = false) const;

    /// Pairwise tensor product, `a` outside, pairs with |p_b p_a| >= threshold; n_max summed (0 when a is empty).
    static StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                                  double threshold);
    /// The pruned product of the list (map_products::listProduct), n_max summed: empty with n_max 0 for no
    /// operand or a null one, a copy for one. `onStored`, when set, runs after each product stored and may throw
    /// to abandon the product (a caller's poll for Ctrl-C).
    static StateVectorDistribution list_tensor_product(const std::vector<const StateVectorDistribution*>& list,
                                                       double threshold, const std::function<void()>& onStored = {});
    static StateVectorDistribution list_tensor_product(const std::vector<StateVectorDistribution>& list,
                                                       double threshold);
    /// The n-fold tensor product at threshold 0: empty for n = 0, a copy for n = 1. Throws std::invalid_argument
    /// when the keys would exceed 2^31 - 1 modes.
    StateVectorDistribution power(std::uint64_t n) const;

    /// The product with `d` at threshold 0; an empty receiver stays empty with n_max 0.
    StateVectorDistribution& operator*=(const StateVectorDistribution& d);
    /// Every key k replaced by k ⊗ v.
    StateVectorDistribution& operator*=(const StateVector& v);

    /// Same size, and every entry of `other` found here with exactly its probability.
    bool operator==(const StateVectorDistribution& other) const;
    bool operator!=(const StateVectorDistribution& other) const { return !(*this == other); }

    friend StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v);
    friend StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d);

private:
    // Assigns `p` to `v`; with `distinct` (v known to be no key yet) appends it unindexed, and the caller
    // reindexes the map when done.
    void store(StateVector&& v, double p, bool distinct = false);

    VectorWeights map_;
    std::int32_t n_max_ = 0;
};

StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b);

/// "{", then "\n\t<vector>: <probability>" per entry in map order, then "\n}".
template <>
struct fmt::formatter<StateVectorDistribution> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const StateVectorDistribution& d, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = str(d);
        return std::copy(text.begin(), text.end(), ctx.out());
    }

    static std::string str(const StateVectorDistribution& d);
};
