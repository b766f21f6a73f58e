#pragma once
// FockSpaceFunction: real values over perfect Fock states, the editable form of a distribution.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "distributions/component_map.h"
#include "fockspace/fs_array.h"
#include "states/fock_state.h"
#include "states/state_printer.h"

/// One entry of a function or distribution over Fock states.
struct FockWeight {
    using Key = FockState;
    using Value = double;
    static constexpr const char* kOwner = "A Fock space function";

    FockState state;  // owns its code, also when it was read from an FsArray's buffer
    double weight;
    std::uint64_t hash;

    const FockState& key() const noexcept { return state; }
    FockState& key() noexcept { return state; }
    double& value() noexcept { return weight; }
    double value() const noexcept { return weight; }
    static std::uint64_t hashKey(const FockState& s) noexcept { return s.hash(); }
};

using FockWeights = ComponentMap<FockWeight>;

/// What functions and distributions over Fock states share: the insertion-ordered map from state to value and
/// the operations that only read it. The mode count of the whole is the first key's.
class FockSpaceValues {
public:
    using const_iterator = FockWeights::const_iterator;

    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    /// Changes whenever the set of keys may have changed.
    std::uint64_t revision() const noexcept { return map_.revision(); }
    const FockWeights& entries() const noexcept { return map_; }

    /// The mode count of the first key; empty without entries.
    std::optional<int> m() const;
    /// The stored value of `fs`, 0.0 when absent; nothing is inserted.
    double get(const FockState& fs) const;
    bool contains(const FockState& fs) const { return map_.contains(fs); }
    /// Throws std::invalid_argument "Number of modes is not consistent" when there are entries and fs.m differs
    /// from the first key's.
    void checkModes(const FockState& fs) const;

    /// Entries of value exactly 0 are ignored on both sides; the others must hold exactly the same value on the
    /// other side (an absent key counting as 0). NaN never compares equal.
    friend bool operator==(const FockSpaceValues& a, const FockSpaceValues& b);

protected:
    FockSpaceValues() = default;
    explicit FockSpaceValues(FockWeights&& map) noexcept : map_(std::move(map)) {}
    // Throws "Number of modes is not consistent" unless every key has the first key's mode count.
    void checkAllModes() const;

    FockWeights map_;
};

class FockSpaceDistribution;

/// Real values of any sign over Fock states, editable: the back-ends return their output probabilities in one
/// and the simulators accumulate into one. Keys may have different mode counts unless a checking constructor or
/// checkModes was used. A plain value.
class FockSpaceFunction : public FockSpaceValues {
public:
    FockSpaceFunction() = default;
    /// values[i] under the i-th state of `fsa` when |values[i]| > threshold (NaN left out). Throws
    /// std::invalid_argument "Number of states is not consistent with number of probabilities".
    FockSpaceFunction(const FsArray& fsa, const std::vector<double>& values, double threshold);
    /// Takes the map; unless `skip_check`, every key must have the first key's mode count (std::invalid_argument
    /// "Number of modes is not consistent").
    FockSpaceFunction(FockWeights&& map, bool skip_check);
    /// One entry, stored even when `value` is 0.
    FockSpaceFunction(FockState fs, double value);
    /// The distribution's entries, with the mode check.
    explicit FockSpaceFunction(const FockSpaceDistribution& d);
    explicit FockSpaceFunction(FockSpaceDistribution&& d);

    using FockSpaceValues::checkModes;
    /// The value of `fs`, inserted with 0.0 when absent.
    double& operator[](const FockState& fs) { return map_.at(fs); }
    double& operator[](FockState&& fs) { return map_.at(std::move(fs)); }
    /// Removes `fs`: 1 when it was present, else 0.
    std::size_t erase(const FockState& fs) { return map_.erase(fs); }
    /// Stores a non-zero `value` (NaN included) under `fs`; 0 removes the entry of `fs` instead.
    void set(const FockState& fs, double value);
    /// Rehashes so that `count` entries fit without growing.
    void reserve(std::size_t count) { map_.reserve(count); }

    FockSpaceFunction& operator+=(const FockSpaceFunction& b);
    FockSpaceFunction& operator-=(const FockSpaceFunction& b);
    FockSpaceFunction& operator*=(double k);
    FockSpaceFunction& operator/=(double k);
    friend FockSpaceFunction operator-(FockSpaceFunction f);

    /// The plain sum of the values in map order.
    double sum() const;
    /// Divides every value by the sum when the sum is above 1e-16, else changes nothing.
    void normalize();
    /// Erases every entry with |value| <= threshold (NaN stays); no renormalisation.
    void trim(double threshold);

    /// Pairwise product, `a`'s entries outside, `b`'s inside, keeping the pairs with |w| >= threshold: the tensor
    /// product of the keys (a later equal key replaces the value), or with `merge_modes` their photon-wise merge
    /// (equal keys add). Throws "Cannot merge fock states of different length" and the state limits.
    static FockSpaceFunction tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b, bool merge_modes,
                                            double threshold);
    /// The pruned product of the whole list (see map_products::listProduct): empty for an empty list or when an
    /// operand is empty or all zero, a copy for a one-element list.
    static FockSpaceFunction list_tensor_product(const std::vector<const FockSpaceFunction*>& functions,
                                                 bool merge_modes, double threshold);
    static FockSpaceFunction list_tensor_product(const std::vector<FockSpaceFunction>& functions, bool merge_modes,
                                                 double threshold);
    /// The n-fold tensor product at threshold 0: empty for n = 0, a copy for n = 1. Throws std::invalid_argument
    /// when the result would have more than 2^31 - 1 modes.
    FockSpaceFunction power(std::uint64_t n) const;

    friend class FockSpaceDistribution;
};

FockSpaceFunction operator+(FockSpaceFunction a, const FockSpaceFunction& b);
FockSpaceFunction operator-(FockSpaceFunction a, const FockSpaceFunction& b);
FockSpaceFunction operator*(FockSpaceFunction f, double k);
FockSpaceFunction operator*(double k, FockSpaceFunction f);
FockSpaceFunction operator/(FockSpaceFunction f, double k);
/// Tensor product at threshold 0, `a`'s modes first.
FockSpaceFunction operator*(const FockSpaceFunction& a, const FockSpaceFunction& b);
/// Every key k becomes k ⊗ fs (fs ⊗ k), values kept.
FockSpaceFunction operator*(const FockSpaceFunction& f, const FockState& fs);
FockSpaceFunction operator*(const FockState& fs, const FockSpaceFunction& f);

namespace fock_values {

/// The text form: "{", then "\n\t<ket>: <value>" per entry in map order, then "\n}".
std::string str(const FockSpaceValues& values);

/// Thrown where a mode count is needed and there is no entry to take it from.
struct MissingModeCount : std::bad_optional_access {
    const char* what() const noexcept override { return "Bad optional access"; }
};

}  // namespace fock_values

template <>
struct fmt::formatter<FockSpaceFunction> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const FockSpaceValues& values, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = fock_values::str(values);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
