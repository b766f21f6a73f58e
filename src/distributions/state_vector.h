#pragma once
// StateVector: a superposition of photon states of any kind, a map from BasicState to complex amplitude.
#include <fmt/format.h>

#include <complex>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "states/basic_state.h"

/// One component of a superposition: a state and its amplitude.
struct StateComponent {
    BasicState state;
    std::complex<double> amplitude;
    std::uint64_t hash;  // hashOf(state), kept so that growing the index never rehashes states
};

/// The components of a StateVector in insertion order, with an open-addressing index over them.
///
/// Iteration order is the order in which keys were first inserted; erasing keeps the order of the rest. The
/// revision changes whenever the set of keys may have changed (insertion, erasure, replacement), never for a
/// change of amplitudes only, so an iteration that remembers it can tell that its positions went stale.
class ComponentMap {
public:
    ComponentMap() = default;
    ComponentMap(const ComponentMap& other) : entries_(other.entries_), slots_(other.slots_) {}
    ComponentMap(ComponentMap&& other) noexcept
        : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)) {
        ++other.revision_;
    }
    ComponentMap& operator=(const ComponentMap& other);
    ComponentMap& operator=(ComponentMap&& other) noexcept;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::uint64_t revision() const noexcept { return revision_; }

    using const_iterator = std::vector<StateComponent>::const_iterator;
    using iterator = std::vector<StateComponent>::iterator;
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // Mutable walks change amplitudes only, never a stored state or its hash.
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const StateComponent& operator[](std::size_t pos) const noexcept { return entries_[pos]; }

    /// Room for `count` components without growing. Throws std::length_error beyond the index's range.
    void reserve(std::size_t count);
    /// The component holding `state`, or null.
    const StateComponent* find(const BasicState& state) const { return findHashed(state, hashOf(state)); }
    /// The same, given hashOf(state).
    const StateComponent* find(const BasicState& state, std::uint64_t hash) const {
        return findHashed(state, hash);
    }
    /// The amplitude of `state`, inserted with 0 when absent.
    std::complex<double>& at(const BasicState& state);
    /// Adds `amplitude` to the amplitude of `state`, inserting the state when absent.
    void add(BasicState&& state, std::complex<double> amplitude);
    /// The same, given hashOf(state).
    void add(const BasicState& state, std::uint64_t hash, std::complex<double> amplitude);
    /// Sets the amplitude of `state`, given hashOf(state), inserting it when absent (an existing key keeps its
    /// position).
    void assign(BasicState&& state, std::uint64_t hash, std::complex<double> amplitude);
    /// Starts loading the index slot where a state of this hash is looked up first (a hint; changes nothing).
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    /// Removes every component for which `drop` is true, keeping the order of the others.
    template <typename Predicate>
    void eraseIf(Predicate drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (drop(entries_[i])) continue;
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            ++kept;
        }
        if (kept == entries_.size()) return;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
        ++revision_;
        rebuildIndex(slots_.size());
    }

private:
    StateComponent* findHashed(const BasicState& state, std::uint64_t hash) const;
    // The slot holding `state`'s entry or the empty slot where it belongs; grows the index first when needed.
    std::uint64_t& slotFor(const BasicState& state, std::uint64_t hash);
    // What emplace does to the amplitude of a state it finds.
    enum class Update { keep, add, set };
    // The component of `state`: found (its amplitude then updated with `amplitude`), or appended with it.
    template <typename State>
    StateComponent& emplace(State&& state, std::uint64_t hash, std::complex<double> amplitude, Update update);
    // Stores entry `position` (the last one) in the empty `slot`.
    static void fill(std::uint64_t& slot, std::uint64_t hash, std::size_t position) {
        slot = (hash & kTagMask) | (position + 1);
    }
    static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ULL;
    void rebuildIndex(std::size_t slotCount);

    std::vector<StateComponent> entries_;
    // Power-of-two table, linearly probed, at most half full. A slot holds the high 32 bits of its entry's hash
    // over the entry's position plus one (0 = empty), so a probe reads entries only on a likely match.
    std::vector<std::uint64_t> slots_;
    std::uint64_t revision_ = 0;
};

/// A superposition of photon states: map from BasicState to complex amplitude, a mode count (0 = not yet known),
/// a normalisation flag and the threshold below which squared amplitudes count as zero.
///
/// Components keep the order in which their states were first inserted; the text form, position indexing,
/// sampling and measurement all walk that order. A value: copies copy everything, the flag included.
class StateVector {
public:
    static constexpr double kThreshold = 1e-12;

    /// Empty, m = 0, not normalised.
    StateVector() = default;
    /// One component, `state` with amplitude 1; m is the state's m. Throws std::bad_variant_access when
    /// `state` is valueless.
    explicit StateVector(BasicState state);

    int m() const noexcept { return m_; }
    bool is_normalized() const noexcept { return normalized_; }
    double threshold() const noexcept { return threshold_; }
    std::size_t size() const noexcept { return components_.size(); }
    bool empty() const noexcept { return components_.empty(); }
    /// Changes whenever the set of states may have changed; see ComponentMap::revision.
    std::uint64_t revision() const noexcept { return components_.revision(); }

    ComponentMap::const_iterator begin() const noexcept { return components_.begin(); }
    ComponentMap::const_iterator end() const noexcept { return components_.end(); }

    bool contains(const BasicState& state) const { return components_.find(state) != nullptr; }
    /// The amplitude of `state`, inserted with 0 when absent; clears the normalisation flag since the caller may
    /// write through the reference.
    std::complex<double>& operator[](const BasicState& state);
    /// The state at position `pos` in component order. Throws std::runtime_error when pos >= size.
    const BasicState& at(std::uint64_t pos) const;
    /// The distinct photon counts of the components' states, zero amplitudes included.
    std::set<int> n() const;

    /// Adds `b`'s components whose squared magnitude exceeds the threshold. A receiver with m = 0 takes b's m;
    /// otherwise a different m in b throws std::runtime_error (before anything changes).
    StateVector& operator+=(const StateVector& b);
    /// Adds the negated components of `b`, under the rules of +=.
    StateVector& operator-=(const StateVector& b);
    /// Tensor product in place: every pair of components, this vector's modes first. An empty receiver becomes
    /// a copy of `b`. Throws what the state products throw, leaving this vector unchanged.
    StateVector& operator*=(const StateVector& b);
    /// Multiplies every amplitude by `k`; exactly 1 changes nothing (the flag included).
    StateVector& operator*=(std::complex<double> k);

    /// The `n`-fold tensor power. Throws std::invalid_argument when n = 0 and std::overflow_error from 2^32 on.
    StateVector power(std::uint64_t n) const;

    /// Photon-wise merge of every pair of components, amplitudes multiplied and summed per merged state.
    /// Throws std::invalid_argument when the mode counts differ.
    StateVector merge(const StateVector& b) const;
    /// As merge, without the mode check, keeping only the pairs with |a1 a2| >= `threshold`; m is a's m.
    friend StateVector mergeWithThreshold(const StateVector& a, const StateVector& b, double threshold);

    /// Divides the amplitudes by the norm, then drops components whose squared magnitude is below the threshold,
    /// and sets the flag. A zero norm logs a warning on the User channel and changes no amplitude.
    void normalize();

    /// Equal mode counts and, up to normalisation, the same components above the threshold (exact comparison
    /// when both are flagged normalised). Changes neither side.
    bool operator==(const StateVector& other) const;
    bool operator!=(const StateVector& other) const { return !(*this == other); }
    /// Agrees with ==: combines the mode count with an order-independent sum over the hashes of the states whose
    /// squared amplitude reaches the threshold.
    std::uint64_t hash() const;

    /// One state drawn with probability |a|^2 after normalising. Throws std::runtime_error when no component is
    /// left to draw from.
    const BasicState& sample();
    /// `count` states drawn independently after normalising, in draw order. Throws std::runtime_error for a
    /// positive count when no component is left to draw from.
    std::vector<BasicState> samples(std::uint64_t count);
    /// Normalises, then groups the components by their photon counts on `modes` (repeats and modes outside
    /// [0, m) count once or not at all). Each outcome carries its probability and the unnormalised superposition
    /// of the other modes; noise tags and annotations are dropped. Outcomes in the order first met. Throws
    /// std::invalid_argument when a component's state has fewer modes than the vector.
    std::vector<std::pair<FockState, std::pair<double, StateVector>>> measure(const std::vector<int>& modes);
    /// Splits the components by how many photons carry each noise tag (plain states by photon count), in
    /// ascending order of those counts: each group's normalised vector with its total squared amplitude.
    /// Throws std::invalid_argument "Annotated FockState can't be split".
    std::vector<std::pair<StateVector, double>> separateByNoise() const;

private:
    // += (negate false) or -= (negate true), the mode check first.
    void addSigned(const StateVector& b, bool negate);

    ComponentMap components_;
    std::int32_t m_ = 0;
    bool normalized_ = false;
    double threshold_ = kThreshold;
};

StateVector mergeWithThreshold(const StateVector& a, const StateVector& b, double threshold);

/// The operators that build superpositions from vectors, states and complex scalars.
StateVector operator+(StateVector a, const StateVector& b);
StateVector operator-(StateVector a, const StateVector& b);
StateVector operator*(StateVector a, const StateVector& b);
StateVector operator*(StateVector a, std::complex<double> k);
StateVector operator*(std::complex<double> k, StateVector a);
/// A copy scaled by -1.
StateVector operator-(StateVector a);

StateVector operator+(const StateVector& a, const BasicState& s);
StateVector operator+(const BasicState& s, const StateVector& a);
StateVector operator+(const BasicState& s, const BasicState& t);
StateVector operator-(const StateVector& a, const BasicState& s);
/// (-a) + s.
StateVector operator-(const BasicState& s, const StateVector& a);
StateVector operator-(const BasicState& s, const BasicState& t);
StateVector operator*(const StateVector& a, const BasicState& s);
StateVector operator*(const BasicState& s, const StateVector& a);
StateVector operator*(const BasicState& s, std::complex<double> k);
StateVector operator*(std::complex<double> k, const BasicState& s);
/// `s` with amplitude -1; m is the state's m.
StateVector operator-(const BasicState& s);

/// The superposition as text: each component above the threshold as its coefficient (rounded to three
/// decimals of the normalised amplitude) and its ket, "0.707*|1,0>+0.707*|0,1>"; "|>" when nothing is printed.
template <>
struct fmt::formatter<StateVector> {
    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const StateVector& v, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = str(v);
        return std::copy(text.begin(), text.end(), ctx.out());
    }

    static std::string str(const StateVector& v);
};
