/*
 * Implements StateVector arithmetic (adding, scaling, tensor products, powers, merges),
 * normalisation, equality and hashing, sampling, measurement, splitting by noise, the operators
 * and the text form. Components live in a ComponentMap keyed by state, each with its cached hash.
 * Every change to amplitudes clears normalized_, so the normalize that sample, samples and measure
 * call first divides again. The mode count m_ starts at 0 for "unknown": += adopts the other
 * vector's count and *= adds the two counts, with both checks run before any component changes.
 * The local helpers normOf and requireFiniteAmplitudes serve normalize, ==, the samplers, measure
 * and the formatter.
 */
#include "distributions/state_vector.h"

#include "distributions/sv_distribution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "runtime/logging.h"
#include "runtime/random.h"
#include "runtime/random_draws.h"

namespace {

// |a|^2 is taken directly, without a square root, so it can overflow or underflow; normOf corrects
// for both.
double squared(std::complex<double> a) { return a.real() * a.real() + a.imag() * a.imag(); }

// Exact comparison: only k = 1+0i lets *= skip the loop and keep the normalisation flag.
bool isOne(std::complex<double> k) { return k.real() == 1.0 && k.imag() == 0.0; }

// sqrt(sum of |a|^2) over the components `select` keeps: the plain sum whenever it is a normal finite number. When
// squaring overflowed to infinity, or underflowed to zero or a subnormal sum while some amplitude is not zero, the
// amplitudes are first divided by their largest part, so that huge or tiny amplitudes give their true norm rather
// than infinity or zero (which would wipe every component out). A NaN or an infinite amplitude gives what the
// plain sum gives.
template <typename Components, typename Select>
double normOf(const Components& components, Select select) {
    double sum = 0.0;
    for (const StateComponent& c : components) {
        if (select(c)) sum += squared(c.amplitude);
    }
    // The plain sum is kept when it is NaN or a normal finite double; zero, subnormal and infinite
    // sums go on to the rescaling below.
    if (std::isnan(sum) || (sum >= std::numeric_limits<double>::min() && sum <= std::numeric_limits<double>::max())) {
        return std::sqrt(sum);
    }
    double scale = 0.0;
    for (const StateComponent& c : components) {
        if (select(c)) scale = std::max({scale, std::abs(c.amplitude.real()), std::abs(c.amplitude.imag())});
    }
    // A zero scale means every selected amplitude is exactly zero, so the zero sum is already
    // right. An infinite scale comes from an infinite amplitude, and the plain (infinite) sum is
    // returned.
    if (scale == 0.0 || std::isinf(scale)) return std::sqrt(sum);
    double scaled = 0.0;
    for (const StateComponent& c : components) {
        if (select(c)) scaled += squared(c.amplitude / scale);
    }
    // Example: two amplitudes of 1e200 square to infinity; scale is 1e200, scaled is 2, so the
    // norm is 1e200*sqrt(2). Two amplitudes of 1e-200 square to 0; the same steps give
    // 1e-200*sqrt(2).
    return scale * std::sqrt(scaled);
}

// Draws from the shared random_engine, so sampling here advances the same sequence as every other
// user of that engine.
double uniformDouble() { return draws::uniformDouble(random_engine()); }

[[noreturn]] void nothingToSample() { throw std::runtime_error("Unable to sample from an empty StateVector"); }

// A non-finite amplitude leaves no probabilities to draw or measure from: refused rather than read as some.
template <class Components>
void requireFiniteAmplitudes(const Components& components, const char* what) {
    for (const StateComponent& c : components) {
        // isfinite rejects NaN as well as infinity, in either part of the amplitude.
        if (!std::isfinite(c.amplitude.real()) || !std::isfinite(c.amplitude.imag()))
            throw std::invalid_argument(
                fmt::format("Cannot {} a StateVector with a non-finite amplitude ({}{:+}j of {})", what,
                            c.amplitude.real(), c.amplitude.imag(), c.state));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// StateVector

StateVector::StateVector(BasicState state) : m_(modeCountOf(state)) { components_.add(std::move(state), {1.0, 0.0}); }

// The flag is cleared before the reference is handed out, because any write through it invalidates
// the stored normalisation.
std::complex<double>& StateVector::operator[](const BasicState& state) {
    normalized_ = false;
    return components_.at(state);
}

const BasicState& StateVector::at(std::uint64_t pos) const {
    // pos is compared as a 64-bit value before the cast, so a position wider than size_t still
    // throws instead of wrapping to a valid index.
    if (pos >= components_.size()) {
        throw std::runtime_error(fmt::format("Out of bounds component (pos={}, size={})", pos, components_.size()));
    }
    return components_[static_cast<std::size_t>(pos)].state;
}

// Every stored component counts here, including those whose amplitude is zero.
std::set<int> StateVector::n() const {
    std::set<int> counts;
    for (const StateComponent& c : components_) counts.insert(photonCountOf(c.state));
    return counts;
}

void StateVector::addSigned(const StateVector& b, bool negate) {
    // Adding a vector to itself would insert into the map being walked, so a fixed copy is walked
    // instead.
    if (&b == this) {
        const StateVector copy(b);
        addSigned(copy, negate);
        return;
    }
    // A receiver of unknown mode count takes b's. Otherwise the counts must match, so an empty
    // default-constructed b (m 0) added to a vector with modes throws here.
    if (m_ == 0) {
        m_ = b.m_;
    } else if (b.m_ != m_) {
        throw std::runtime_error("The mode count in both StateVectors is different");
    }
    for (const StateComponent& c : b.components_) {
        // The cut is strict: squared magnitudes equal to or below 1e-12 are skipped. b's cached
        // hash is reused, so no state is hashed again.
        if (squared(c.amplitude) > kThreshold) components_.add(c.state, c.hash, negate ? -c.amplitude : c.amplitude);
    }
    // Cleared even when nothing was added.
    normalized_ = false;
}

StateVector& StateVector::operator+=(const StateVector& b) {
    addSigned(b, false);
    return *this;
}

StateVector& StateVector::operator-=(const StateVector& b) {
    addSigned(b, true);
    return *this;
}

StateVector& StateVector::operator*=(const StateVector& b) {
    // An empty receiver becomes a full copy of b, including its mode count and flag; an empty
    // vector times itself stays empty.
    if (components_.empty()) {
        if (&b != this) *this = b;
        return *this;
    }
    // Summed in 64 bits so that two int32 counts cannot overflow before the range check.
    const std::int64_t m = static_cast<std::int64_t>(m_) + b.m_;
    if (m > std::numeric_limits<std::int32_t>::max() || m < std::numeric_limits<std::int32_t>::min()) {
        throw std::overflow_error("StateVector mode count exceeds 2147483647");
    }
    ComponentsOfVector product;
    product.reserve(components_.size() * b.components_.size());  // both below 2^32: the product cannot wrap
    // A large product's index does not fit in cache: each new state's slot is prefetched, and the state is
    // inserted kAhead states later, in the same order, once its slot has arrived.
    constexpr std::size_t kAhead = 8;
    // Ring of kAhead components still waiting to be inserted. Slot made % kAhead is reused only
    // after its previous occupant has been inserted just below.
    std::array<StateComponent, kAhead> pending;
    std::size_t made = 0;
    for (const StateComponent& left : components_) {
        for (const StateComponent& right : b.components_) {
            StateComponent& next = pending[made % kAhead];
            // The component created kAhead iterations earlier is inserted before its slot is
            // overwritten, so insertion order equals creation order.
            if (made >= kAhead) product.assign(std::move(next.state), next.hash, next.amplitude);
            next.state = left.state * right.state;
            next.hash = hashOf(next.state);
            next.amplitude = left.amplitude * right.amplitude;
            product.prefetch(next.hash);
            ++made;
        }
    }
    // Flushes the last min(made, kAhead) components in creation order. Example: made = 10, kAhead
    // = 8: i runs 2..9, slots 2..7 then 0 and 1, since components 0 and 1 were already inserted at
    // iterations 8 and 9.
    for (std::size_t i = made > kAhead ? made - kAhead : 0; i < made; ++i) {
        StateComponent& next = pending[i % kAhead];
        product.assign(std::move(next.state), next.hash, next.amplitude);
    }
    // The product is built in its own map and moved in only after every state product has
    // succeeded, so a throw leaves this vector as it was.
    components_ = std::move(product);
    m_ = static_cast<std::int32_t>(m);
    // Tensor norms multiply, so the product stays flagged only when both factors were flagged.
    normalized_ = normalized_ && b.normalized_;
    return *this;
}

StateVector StateVector::tensor(const StateVector& a, const StateVector& b) {
    // Any size other than one on either side, empty included, takes the general path. An empty a
    // then simply becomes a copy of b.
    if (a.components_.size() != 1 || b.components_.size() != 1) {
        StateVector r(a);
        r *= b;
        return r;
    }
    // One component on each side, the common key of distributions: one state product, kept inside the vector.
    const std::int64_t m = static_cast<std::int64_t>(a.m_) + b.m_;
    if (m > std::numeric_limits<std::int32_t>::max() || m < std::numeric_limits<std::int32_t>::min()) {
        throw std::overflow_error("StateVector mode count exceeds 2147483647");
    }
    const StateComponent& x = a.components_[0];
    const StateComponent& y = b.components_[0];
    StateVector r;
    BasicState state = x.state * y.state;
    const std::uint64_t hash = hashOf(state);
    r.components_.reserve(1);
    // A single entry needs no index lookup: it is appended straight into the map's inline slot.
    r.components_.appendUnindexed(std::move(state), hash, x.amplitude * y.amplitude);
    r.m_ = static_cast<std::int32_t>(m);
    r.normalized_ = a.normalized_ && b.normalized_;
    return r;
}

StateVector& StateVector::operator*=(std::complex<double> k) {
    // Any other k, even one of modulus 1 such as -1, clears the flag.
    if (isOne(k)) return *this;
    for (StateComponent& c : components_) c.amplitude *= k;
    normalized_ = false;
    return *this;
}

StateVector StateVector::power(std::uint64_t n) const {
    if (n == 0) throw std::invalid_argument("Power must be at least 1");
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::overflow_error("Power must be at most 4294967295");
    StateVector result(*this);
    StateVector base(*this);
    // Square-and-multiply; the base is squared only while a later step still uses it, so that the last
    // squaring (which nothing reads) can neither fail nor cost |base|^2 components.
    for (std::uint64_t k = n - 1; k != 0;) {
        if (k & 1u) result *= base;
        k >>= 1;
        if (k != 0) base *= base;
    }
    return result;
}

StateVector StateVector::merge(const StateVector& b) const {
    // Only equal counts pass this check. If either side is empty, the result has no components but
    // keeps m_.
    if (m_ != b.m_) throw std::invalid_argument("State vectors with different numbers of modes can't be merged");
    StateVector result;
    result.m_ = m_;
    for (const StateComponent& left : components_) {
        for (const StateComponent& right : b.components_) {
            // States that merge to the same state share one component, and their amplitude
            // products are summed.
            result.components_.add(::merge(left.state, right.state), left.amplitude * right.amplitude);
        }
    }
    result.normalized_ = normalized_ && b.normalized_;
    return result;
}

// This variant has no mode check and leaves the flag false. Its threshold applies to |a1 a2|
// itself, not to the square, and hypot avoids overflowing while squaring.
StateVector mergeWithThreshold(const StateVector& a, const StateVector& b, double threshold) {
    StateVector result;
    result.m_ = a.m_;
    for (const StateComponent& left : a.components_) {
        for (const StateComponent& right : b.components_) {
            const std::complex<double> product = left.amplitude * right.amplitude;
            if (std::hypot(product.real(), product.imag()) >= threshold) {
                result.components_.add(merge(left.state, right.state), product);
            }
        }
    }
    return result;
}

void StateVector::normalize() {
    // An already flagged vector is left untouched, so repeated calls cost nothing.
    if (normalized_) return;
    const double norm = normOf(components_, [](const StateComponent&) { return true; });
    const double threshold = kThreshold;
    bool dropSome = false;
    // normOf returns 0 only when every amplitude is exactly zero. Then nothing is divided, and the
    // erase below removes every component, leaving an empty vector that is flagged normalised.
    if (norm != 0.0) {
        for (StateComponent& c : components_) {
            c.amplitude /= norm;
            // A NaN amplitude fails this test and survives the erase; requireFiniteAmplitudes
            // refuses it later.
            dropSome |= squared(c.amplitude) < threshold;
        }
    } else {
        Logging::warn(Logging::Channel::User, "Unable to normalize an object with only null components");
        dropSome = true;
    }
    if (dropSome) {
        components_.eraseIf([threshold](const StateComponent& c) { return squared(c.amplitude) < threshold; });
    }
    normalized_ = true;
}

bool StateVector::operator==(const StateVector& other) const {
    if (m_ != other.m_) return false;
    // After normalize every stored component is at or above the threshold, so flagged vectors can
    // be compared by exact lookup and exact amplitude equality.
    if (normalized_ && other.normalized_) {
        if (components_.size() != other.components_.size()) return false;
        for (const StateComponent& c : components_) {
            const StateComponent* o = other.components_.find(c.state, c.hash);
            if (o == nullptr || o->amplitude != c.amplitude) return false;
        }
        return true;
    }
    // Compare the components that count, each side scaled by its own norm.
    const auto countAndScale = [](const StateVector& v) {
        const auto counts = [](const StateComponent& c) { return squared(c.amplitude) >= kThreshold; };
        std::size_t count = 0;
        for (const StateComponent& c : v.components_) count += counts(c) ? 1 : 0;
        const double norm = normOf(v.components_, counts);
        return std::pair<std::size_t, double>(count, norm == 0.0 ? 1.0 : 1.0 / norm);
    };
    const auto [count, scale] = countAndScale(*this);
    const auto [otherCount, otherScale] = countAndScale(other);
    if (count != otherCount) return false;
    for (const StateComponent& c : components_) {
        // The negated >= form also skips NaN amplitudes.
        if (!(squared(c.amplitude) >= kThreshold)) continue;
        const StateComponent* o = other.components_.find(c.state, c.hash);
        if (o == nullptr || !(squared(o->amplitude) >= kThreshold)) return false;
        // Exact comparison after scaling. Example: {|1,0>: 2} and {|1,0>: 1} have scales 0.5 and
        // 1, both give 1, so they are equal.
        if (c.amplitude.real() * scale != o->amplitude.real() * otherScale ||
            c.amplitude.imag() * scale != o->amplitude.imag() * otherScale) {
            return false;
        }
    }
    return true;
}

std::uint64_t StateVector::hash() const {
    // Equality looks at the mode count and at the states whose squared amplitude reaches the threshold (after
    // normalize every stored state does), whatever their order: so does the hash. Amplitudes are left out since
    // equality compares them only up to each side's normalisation.
    std::uint64_t states = 0;
    for (const StateComponent& c : components_) {
        // Each qualifying state's cached hash is offset, mixed and summed, so insertion order does
        // not change the result.
        if (squared(c.amplitude) >= kThreshold) states += state_hash::mix(c.hash + 0x9e3779b97f4a7c15ULL);
    }
    // m_ is sign-extended before combining, so the hash depends on the mode count as == does.
    const std::uint64_t h = state_hash::combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(m_)));
    return state_hash::combine(h, states);
}

const BasicState& StateVector::sample() {
    // The draw comes before normalize and the checks, so a call that then throws has still
    // consumed one number from the engine.
    double u = uniformDouble();
    normalize();
    if (components_.empty()) nothingToSample();
    requireFiniteAmplitudes(components_, "sample");
    for (const StateComponent& c : components_) {
        // Subtracts successive probabilities until u goes negative. Example: probabilities 0.25
        // and 0.75 with u = 0.6 give 0.35, then -0.4, so the second state is drawn.
        u -= squared(c.amplitude);
        if (u < 0) return c.state;
    }
    // When rounding leaves u non-negative after every component, the first component is returned.
    return components_.begin()->state;
}

std::vector<BasicState> StateVector::samples(std::uint64_t count) {
    normalize();
    std::vector<BasicState> drawn;
    if (count == 0) return drawn;
    if (components_.empty()) nothingToSample();
    requireFiniteAmplitudes(components_, "sample");

    // Cumulative normalised weights; a draw is the first cumulative sum >= u among all but the last, found by
    // binary search (the last component when none).
    const std::size_t size = components_.size();
    std::vector<double> cumulative(size);
    std::vector<const BasicState*> states(size);  // by position in one walk: a draw then indexes no map
    double sum = 0.0;
    std::size_t i = 0;
    for (const StateComponent& component : components_) {
        states[i] = &component.state;
        cumulative[i] = squared(component.amplitude);
        sum += cumulative[i++];
    }
    // Dividing by the actual sum absorbs rounding, so the last cumulative value is close to 1.
    // After the checks above, sum is finite and positive.
    if (sum != 1.0) {
        for (double& w : cumulative) w /= sum;
    }
    // In-place prefix sums turn the weights into cumulative probabilities.
    for (std::size_t k = 1; k < size; ++k) cumulative[k] += cumulative[k - 1];

    // All the room at once: a count that memory cannot hold fails here (MemoryError in Python) rather than after
    // drawing until the machine runs out of memory.
    if (count > drawn.max_size()) throw std::bad_alloc();
    drawn.reserve(static_cast<std::size_t>(count));
    const double* c = cumulative.data();
    // Only the first size-1 entries are searched. When all of them fall below u, lo ends at size-1
    // and the last component takes the leftover. Example: cumulative [0.25, 1.0] with u = 0.6: mid
    // 0 gives 0.25 < 0.6, lo becomes 1, and the second state is drawn.
    const std::size_t searched = size - 1;
    for (std::uint64_t k = 0; k < count; ++k) {
        const double u = uniformDouble();
        std::size_t lo = 0;
        std::size_t hi = searched;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (c[mid] >= u) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        drawn.push_back(*states[lo]);
    }
    return drawn;
}

std::vector<std::pair<FockState, std::pair<double, StateVector>>> StateVector::measure(const std::vector<int>& modes) {
    normalize();
    // A negative mode count is treated as zero modes.
    const std::size_t m = m_ > 0 ? static_cast<std::size_t>(m_) : 0;
    std::vector<char> isMeasured(m, 0);
    for (const int mode : modes) {
        // An empty vector has nothing to measure, whatever the modes.
        if ((mode < 0 || static_cast<std::size_t>(mode) >= m) && !components_.empty())
            throw std::out_of_range(fmt::format("Cannot measure mode {} of a {}-mode StateVector", mode, m_));
        // Repeated modes set the same flag once. Out-of-range modes reach this line only for an
        // empty vector and are ignored.
        if (mode >= 0 && static_cast<std::size_t>(mode) < m) isMeasured[static_cast<std::size_t>(mode)] = 1;
    }

    std::vector<std::pair<FockState, std::pair<double, StateVector>>> outcomes;
    std::unordered_map<FockState, std::size_t> position;
    // These buffers are reused across components to avoid allocating once per component.
    std::vector<int> counts;
    std::vector<int> seen;
    std::vector<int> rest;
    for (const StateComponent& c : components_) {
        const FockState& photons = photonsOf(c.state);
        // A state with more modes than the vector is accepted, and only its first m modes are
        // read.
        if (static_cast<std::size_t>(photons.m()) < m) {
            throw std::invalid_argument(
                fmt::format("Cannot measure the {}-mode state {} in a {}-mode StateVector", photons.m(), c.state, m_));
        }
        photons.fillModeCounts(counts);
        seen.clear();
        rest.clear();
        // Splits the counts in mode order: the measured counts form the outcome key, and the rest
        // form the state left on the other modes.
        for (std::size_t i = 0; i < m; ++i) (isMeasured[i] ? seen : rest).push_back(counts[i]);

        FockState outcome(seen);
        StateVector remaining{BasicState(FockState(rest))};
        remaining *= c.amplitude;
        const double p = squared(c.amplitude);
        // position maps each outcome to its index, keeping first-met order. A repeated outcome
        // adds its probability and superposes its remaining state through +=, which skips parts at
        // or below the threshold.
        const auto [it, inserted] = position.try_emplace(outcome, outcomes.size());
        if (inserted) {
            outcomes.emplace_back(std::move(outcome), std::pair<double, StateVector>(p, std::move(remaining)));
        } else {
            auto& [probability, vector] = outcomes[it->second].second;
            probability += p;
            vector += remaining;
        }
    }
    // After the walk, so that a component of the wrong width is reported as such first.
    requireFiniteAmplitudes(components_, "measure");
    return outcomes;
}

StateVectorDistribution StateVector::separateByNoise() const {
    // Group key: per noise tag, the number of photons carrying it (a plain state: its photon count).
    const auto groupKey = [](const BasicState& s) {
        return std::visit(
            [](const auto& state) -> std::vector<int> {
                using Kind = std::decay_t<decltype(state)>;
                if constexpr (std::is_same_v<Kind, FockState>) {
                    // A plain state's key has a single entry, its photon count.
                    return {state.n()};
                } else if constexpr (std::is_same_v<Kind, NoisyFockState>) {
                    const std::map<std::uint8_t, FockState> byTag = state.split_state();
                    if (byTag.empty()) return {};
                    // The key has one slot per tag from 0 to the largest tag, and tags that are
                    // absent count 0. Example: tag 0 carrying 2 photons and tag 2 carrying 1 gives
                    // [2, 0, 1].
                    std::vector<int> key(static_cast<std::size_t>(byTag.rbegin()->first) + 1, 0);
                    for (const auto& [tag, photons] : byTag) key[tag] = photons.n();
                    return key;
                } else {
                    // Any other kind of state throws, so the whole split fails.
                    throw std::invalid_argument("Annotated FockState can't be split");
                }
            },
            s);
    };

    // std::map orders groups by their key vectors lexicographically, and the result is filled in
    // that order.
    std::map<std::vector<int>, std::pair<StateVector, double>> groups;
    for (const StateComponent& c : components_) {
        // A new group starts as an empty vector (m 0) with weight 0; its first += supplies the
        // mode count.
        auto& [vector, weight] = groups[groupKey(c.state)];
        StateVector part{c.state};
        part *= c.amplitude;
        vector += part;
        // The weight counts every amplitude, including ones too small for += to keep in the
        // group's vector.
        weight += squared(c.amplitude);
    }
    StateVectorDistribution result;
    int nMax = 0;
    for (auto& [key, group] : groups) {
        // A group whose amplitudes are all zero warns and ends up empty.
        group.first.normalize();
        // n_max is taken over the states that survive normalisation.
        for (const StateComponent& c : group.first) nMax = std::max(nMax, photonCountOf(c.state));
        result[group.first] = group.second;
    }
    result.set_n_max(nMax);
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Operators

StateVector operator+(StateVector a, const StateVector& b) { return std::move(a += b); }
// Each of these takes its left operand by value, changes it in place and moves it out, so an
// rvalue argument is never copied.
StateVector operator-(StateVector a, const StateVector& b) { return std::move(a -= b); }
StateVector operator*(StateVector a, const StateVector& b) { return std::move(a *= b); }
StateVector operator*(StateVector a, std::complex<double> k) { return std::move(a *= k); }
StateVector operator*(std::complex<double> k, StateVector a) { return std::move(a *= k); }
StateVector operator-(StateVector a) { return std::move(a *= std::complex<double>(-1.0, 0.0)); }

// StateVector(s) has amplitude 1 and s's mode count, so a vector with a different count throws on
// +=.
StateVector operator+(const StateVector& a, const BasicState& s) { return StateVector(a) += StateVector(s); }
StateVector operator+(const BasicState& s, const StateVector& a) { return a + s; }
StateVector operator+(const BasicState& s, const BasicState& t) { return StateVector(s) += StateVector(t); }
StateVector operator-(const StateVector& a, const BasicState& s) { return StateVector(a) -= StateVector(s); }
// a is negated first, then s is added with amplitude +1.
StateVector operator-(const BasicState& s, const StateVector& a) { return -StateVector(a) + s; }
StateVector operator-(const BasicState& s, const BasicState& t) { return StateVector(s) -= StateVector(t); }
// The vector's modes come first and the state's modes follow.
StateVector operator*(const StateVector& a, const BasicState& s) { return StateVector(a) *= StateVector(s); }
StateVector operator*(const BasicState& s, const StateVector& a) { return StateVector(s) *= a; }
StateVector operator*(const BasicState& s, std::complex<double> k) { return StateVector(s) *= k; }
StateVector operator*(std::complex<double> k, const BasicState& s) { return StateVector(s) *= k; }

StateVector operator-(const BasicState& s) {
    StateVector v(s);
    v *= std::complex<double>(-1.0, 0.0);
    return v;
}

// ---------------------------------------------------------------------------------------------------------------
// Text form

std::string fmt::formatter<StateVector>::str(const StateVector& v) {
    // threshold() is 1e-12, so t2 is 1e-24: printing keeps components with |a| >= 1e-12, a looser
    // cut than normalize's |a|^2 >= 1e-12.
    const double t2 = v.threshold() * v.threshold();
    const double norm = normOf(v, [t2](const StateComponent& c) { return squared(c.amplitude) >= t2; });
    // Printed when no component reaches t2 or all of them are zero.
    if (norm == 0.0) return "|>";

    std::string text;
    auto out = std::back_inserter(text);
    bool first = true;
    for (const StateComponent& c : v) {
        if (!(squared(c.amplitude) >= t2)) continue;
        // Rounds the normalised amplitude to three decimals; for example 1/sqrt(2) becomes 0.707.
        const double f = std::round(c.amplitude.real() / norm * 1000) / 1000;
        const double h = std::round(c.amplitude.imag() / norm * 1000) / 1000;
        // A negative coefficient's own sign separates it from the previous term.
        if (!first && !((f < 0 && h == 0) || (f == 0 && h < 0))) *out++ = '+';
        if (f != 0 && h == 0) {
            // A coefficient of exactly 1 is left out, so the ket prints bare.
            if (f != 1) out = fmt::format_to(out, "{}*", f);
        } else if (f == 0 && h == 0) {
            // Both parts rounded to zero (amplitude under 0.0005 of the norm) print as (0+0I).
            out = fmt::format_to(out, "({}{:+}I)*", 0, 0);
        } else if (f != 0) {
            out = fmt::format_to(out, "({}{:+}I)*", f, h);
        } else if (h == 1) {
            out = fmt::format_to(out, "I*");
        } else {
            // Covers every purely imaginary coefficient except 1; for example -1 prints as "-1I*".
            out = fmt::format_to(out, "{}I*", h);
        }
        out = fmt::format_to(out, "{}", c.state);
        first = false;
    }
    return text;
}
