#pragma once
// StateVector: a superposition of photon states of any kind, a map from BasicState to complex amplitude.
#include <fmt/format.h>

#include <complex>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "distributions/component_map.h"
#include "states/basic_state.h"

/// One component of a superposition: a state and its amplitude.
struct StateComponent {
    using Key = BasicState;
    using Value = std::complex<double>;
    static constexpr const char* kOwner = "StateVector";
    /// Most vectors hold one state (every key of a distribution of states does): it is kept inside the vector.
    static constexpr std::size_t kInlineEntries = 1;

    BasicState state;
    std::complex<double> amplitude;
    std::uint64_t hash;  // hashOf(state), kept so that growing the index never rehashes states

    const BasicState& key() const noexcept { return state; }
    BasicState& key() noexcept { return state; }
    std::complex<double>& value() noexcept { return amplitude; }
    std::complex<double> value() const noexcept { return amplitude; }
    static std::uint64_t hashKey(const BasicState& s) { return hashOf(s); }
};

/// The components of a StateVector in insertion order.
using ComponentsOfVector = ComponentMap<StateComponent>;

class StateVectorDistribution;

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
    double threshold() const noexcept { return kThreshold; }
    std::size_t size() const noexcept { return components_.size(); }
    bool empty() const noexcept { return components_.empty(); }
    /// Changes whenever the set of states may have changed; see ComponentMap::revision.
    std::uint64_t revision() const noexcept { return components_.revision(); }

    /// The components with their raw positions (ComponentMap::raw), for walks that check the revision.
    const ComponentsOfVector& entries() const noexcept { return components_; }
    ComponentsOfVector::const_iterator begin() const noexcept { return components_.begin(); }
    ComponentsOfVector::const_iterator end() const noexcept { return components_.end(); }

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
    /// a ⊗ b as `StateVector(a) *= b` gives it, built without copying `a` first.
    static StateVector tensor(const StateVector& a, const StateVector& b);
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
    /// Splits the components by how many photons carry each noise tag (plain states by photon count): a
    /// distribution of each group's normalised vector with its total squared amplitude, groups in ascending order
    /// of those counts, n_max the largest photon count. Throws std::invalid_argument "Annotated FockState can't be
    /// split".
    StateVectorDistribution separateByNoise() const;

private:
    // += (negate false) or -= (negate true), the mode check first.
    void addSigned(const StateVector& b, bool negate);

    // The threshold is kThreshold in every vector, so it is not stored. The flag and the mode count fill the tail
    // padding of the component map: a vector of one component is 80 bytes.
    [[no_unique_address]] ComponentsOfVector components_;
    bool normalized_ = false;
    std::int32_t m_ = 0;
};

#if defined(__GNUC__)
static_assert(sizeof(StateVector) == 80, "the component map's tail padding holds the flag and the mode count");
#endif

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
