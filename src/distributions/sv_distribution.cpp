/*
 * Implements StateVectorDistribution, a map from StateVector keys to probabilities, together with
 * an upper bound n_max_ on photon counts. Constructors, set and add check each key against the
 * mode count of the first stored key and raise n_max_. Entries enter map_ only through store,
 * which either looks up the key's hash or, when the caller knows every key is new, appends
 * unindexed; the second way must be followed by reindex. Tensor products and powers build keys
 * with StateVector::tensor, reserving the pair count first and skipping weights below a threshold.
 * Sampling collects raw positions and weights into a weighted_draw::Table.
 */
#include "distributions/sv_distribution.h"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "distributions/distribution_errors.h"
#include "distributions/map_products.h"
#include "distributions/weighted_draw.h"
#include "runtime/logging.h"
#include "runtime/random.h"

namespace {

// The largest photon count of the vector's states, zero amplitudes included; 0 without components.
int photonsOf(const StateVector& v) {
    // Every stored state counts, including those with zero amplitude; a vector without components
    // gives 0.
    int largest = 0;
    for (const StateComponent& c : v) largest = std::max(largest, photonCountOf(c.state));
    return largest;
}

// True when every key is one component above the threshold and all share one mode count: tensor products of such
// keys, one from each of several such maps, are then all different, and need no look-up while they are stored.
bool oneComponentKeys(const VectorWeights& map) {
    // An empty map passes: with no keys there is nothing that could collide.
    int m = 0;
    bool first = true;
    for (const VectorWeight& e : map) {
        if (e.vector.size() != 1) return false;
        const std::complex<double> a = e.vector.begin()->amplitude;
        // The negated >= test also rejects NaN amplitudes, and it compares the squared magnitude
        // with the threshold.
        if (!(a.real() * a.real() + a.imag() * a.imag() >= e.vector.threshold())) return false;
        if (first) {
            m = e.vector.m();
            first = false;
        } else if (e.vector.m() != m) {
            return false;
        }
    }
    return true;
}

int sumOfPhotons(std::int64_t total) {
    // Clamps at the int32 maximum; for example 2e9 + 2e9 gives 2147483647.
    return static_cast<int>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

StateVectorDistribution::StateVectorDistribution(const BasicState& state) : n_max_(photonCountOf(state)) {
    // The key is the one-component vector of state with amplitude 1, and its probability is 1.
    store(StateVector(state), 1.0);
}

StateVectorDistribution::StateVectorDistribution(const StateVector& v) : n_max_(photonsOf(v)) {
    store(StateVector(v), 1.0);
}

StateVectorDistribution::StateVectorDistribution(const std::vector<std::pair<BasicState, double>>& entries) {
    for (const auto& [state, p] : entries) {
        // The first entry fixes m(); any later state with another mode count throws.
        if (!map_.empty() && modeCountOf(state) != m()) distribution_errors::inconsistentModes();
        n_max_ = std::max(n_max_, photonCountOf(state));
        store(StateVector(state), p);
    }
}

StateVectorDistribution::StateVectorDistribution(std::vector<std::pair<StateVector, double>> entries) {
    for (auto& [v, p] : entries) {
        if (!map_.empty() && v.m() != m()) distribution_errors::inconsistentModes();
        n_max_ = std::max(n_max_, photonsOf(v));
        store(std::move(v), p);
    }
}

StateVectorDistribution::StateVectorDistribution(const FockSpaceDistribution& d) {
    // Reserved once for every entry. No mode check is made here.
    map_.reserve(d.size());
    for (const FockWeight& e : d) {
        n_max_ = std::max(n_max_, e.state.n());
        store(StateVector(BasicState(e.state)), e.weight);
    }
}

void StateVectorDistribution::store(StateVector&& v, double p, bool distinct) {
    // The key's hash is computed once, whichever way the entry is stored.
    const std::uint64_t hash = VectorWeights::hashOf(v);
    if (distinct) {
        // With distinct set, the entry is appended without a lookup and the index goes stale, so
        // the caller must call reindex before any find.
        map_.appendUnindexed(std::move(v), hash, p);
    } else {
        map_.assign(std::move(v), hash, p);
    }
}

// Returns -1 when empty; otherwise the mode count of the first stored key.
int StateVectorDistribution::m() const noexcept { return map_.empty() ? -1 : map_.begin()->vector.m(); }

// The key is the one-component vector with amplitude 1, so it matches entries stored by the
// BasicState constructors.
double& StateVectorDistribution::operator[](const BasicState& state) { return map_.at(StateVector(state)); }

double& StateVectorDistribution::operator[](const StateVector& v) { return map_.at(v); }

const double* StateVectorDistribution::find(const StateVector& v) const {
    const VectorWeight* e = map_.find(v);
    return e == nullptr ? nullptr : &e->probability;
}

void StateVectorDistribution::checkModes(int m) const {
    // An empty distribution accepts any mode count.
    if (!map_.empty() && this->m() != m) distribution_errors::inconsistentModes();
}

void StateVectorDistribution::set(const StateVector& v, double p) {
    checkModes(v.m());
    n_max_ = std::max(n_max_, photonsOf(v));
    map_.at(v) = p;
}

void StateVectorDistribution::add(const StateVector& v, double p) {
    checkModes(v.m());
    n_max_ = std::max(n_max_, photonsOf(v));
    // Probabilities at or below 1e-16 are ignored, but the mode check and the n_max_ update still
    // take effect.
    if (p > 1e-16) map_.at(v) += p;
}

void StateVectorDistribution::normalize() {
    double sum = 0.0;
    for (const VectorWeight& e : map_) sum += std::abs(e.probability);
    // Example: two probabilities of 1e308 sum to infinity. Dividing by 1e308 gives 1 and 1, sum 2,
    // so each ends at 0.5.
    if (std::isinf(sum)) {
        // Finite probabilities whose sum overflowed: divided by the largest magnitude first.
        bool finite = true;
        for (const VectorWeight& e : map_) finite &= std::isfinite(e.probability);
        if (finite) {
            const double largest = map_products::largestMagnitude(map_);
            for (VectorWeight& e : map_) e.probability /= largest;
            sum = 0.0;
            for (const VectorWeight& e : map_) sum += std::abs(e.probability);
        }
    }
    // An empty map or a zero sum only warns and changes nothing. A NaN sum gets past this check
    // and makes every probability NaN.
    if (map_.empty() || sum == 0.0) {
        Logging::warn(Logging::Channel::User, "Unable to normalize an object with only null components");
        return;
    }
    for (VectorWeight& e : map_) e.probability /= sum;
}

std::vector<std::size_t> StateVectorDistribution::samplePositions(std::uint64_t count, bool non_null) const {
    if (map_.empty()) distribution_errors::nothingToSample();
    const VectorWeight* vacuum = nullptr;
    // With non_null, the key built from FockState(m(), CodeBuffer()) is left out of the draw when
    // present.
    if (non_null) vacuum = map_.find(StateVector(BasicState(FockState(m(), CodeBuffer()))));
    std::vector<std::size_t> positions;
    std::vector<double> weights;
    positions.reserve(map_.size());
    weights.reserve(map_.size());
    double sum = 0.0;
    // Walks raw positions and skips holes, so each returned position indexes map_.raw directly.
    for (std::size_t position = 0; position < map_.rawSize(); ++position) {
        const VectorWeight& e = map_.raw(position);
        if (!VectorWeights::isHole(e) && &e != vacuum) {
            // Negative, NaN or infinite probabilities throw; zero is allowed and is never drawn.
            if (!(e.probability >= 0.0) || std::isinf(e.probability)) {
                throw std::runtime_error(
                    fmt::format("Unable to sample from the probability {} of {}", e.probability, e.vector));
            }
            positions.push_back(position);
            weights.push_back(e.probability);
            sum += e.probability;
        }
    }
    // Throws when there is no candidate or when the weights sum to zero.
    if (positions.empty() || !(sum > 0.0)) distribution_errors::nothingToSample();
    std::vector<std::size_t> drawn;
    if (count > drawn.max_size() / 8) throw std::bad_alloc();  // the vectors the caller makes of them too
    drawn.reserve(static_cast<std::size_t>(count));
    const weighted_draw::Table table(std::move(weights));
    std::mt19937& engine = random_engine();
    // The table returns an index into weights, which positions maps back to a raw position.
    for (std::uint64_t k = 0; k < count; ++k) drawn.push_back(positions[table.draw(engine)]);
    return drawn;
}

std::vector<StateVector> StateVectorDistribution::sample(std::uint64_t count, bool non_null) const {
    std::vector<StateVector> out;
    if (!map_.empty() && count > out.max_size()) {
        // An oversized count first lets the empty and bad-weight errors surface, then throws
        // bad_alloc.
        samplePositions(0, non_null);  // the distribution's own errors first
        throw std::bad_alloc();
    }
    const std::vector<std::size_t> positions = samplePositions(count, non_null);
    out.reserve(positions.size());
    for (const std::size_t p : positions) out.push_back(map_.raw(p).vector);
    return out;
}

StateVectorDistribution StateVectorDistribution::tensor_product(const StateVectorDistribution& a,
                                                                const StateVectorDistribution& b, double threshold) {
    StateVectorDistribution out;
    // An empty a gives an empty result with n_max_ 0. An empty b still sets n_max_ but stores
    // nothing.
    if (a.empty()) return out;
    out.n_max_ = sumOfPhotons(std::int64_t{a.n_max_} + b.n_max_);
    out.map_.reserve(map_products::countPairs(a.map_, b.map_, threshold));
    // When every key on both sides has one component and a uniform mode count, all pair products
    // are distinct states, so none needs a lookup.
    const bool distinct = oneComponentKeys(a.map_) && oneComponentKeys(b.map_);
    for (const VectorWeight& x : a.map_) {
        for (const VectorWeight& y : b.map_) {
            const double w = y.probability * x.probability;
            // The negated form also drops NaN weights; a threshold of 0 keeps every other weight.
            if (!(std::abs(w) >= threshold)) continue;
            out.store(StateVector::tensor(x.vector, y.vector), w, distinct);
        }
    }
    // Rebuilds the index skipped by the unindexed appends; it is required before any lookup.
    if (distinct) out.map_.reindex();
    return out;
}

StateVectorDistribution StateVectorDistribution::list_tensor_product(
    const std::vector<const StateVectorDistribution*>& list, double threshold, const std::function<void()>& onStored) {
    // A single operand is returned as a plain copy: the threshold is not applied and onStored is
    // never called.
    if (list.size() == 1) return *list.front();
    StateVectorDistribution out;
    std::vector<const VectorWeights*> operands;
    std::int64_t photons = 0;
    for (const auto* d : list) {
        operands.push_back(&d->map_);
        photons += d->n_max_;
    }
    // An empty list, or operands that map_products::hasNullOperand flags, give an empty
    // distribution with n_max_ 0.
    if (operands.empty() || map_products::hasNullOperand(operands)) return out;
    out.n_max_ = sumOfPhotons(photons);
    out.map_.reserve(map_products::countProducts(operands, threshold));
    bool distinct = true;
    for (const auto* op : operands) distinct = distinct && oneComponentKeys(*op);
    // Starting from an empty key works because StateVector::tensor with an empty left side returns
    // a copy of the right side.
    map_products::listProduct(
        operands, threshold, StateVector(),
        [](const StateVector& key, const StateVector& k) { return StateVector::tensor(key, k); },
        [&out, distinct, &onStored](StateVector&& key, double w) {
            out.store(std::move(key), w, distinct);
            // Called once for each stored product.
            if (onStored) onStored();
        });
    if (distinct) out.map_.reindex();
    return out;
}

StateVectorDistribution StateVectorDistribution::list_tensor_product(const std::vector<StateVectorDistribution>& list,
                                                                     double threshold) {
    std::vector<const StateVectorDistribution*> refs;
    refs.reserve(list.size());
    for (const auto& d : list) refs.push_back(&d);
    return list_tensor_product(refs, threshold);
}

StateVectorDistribution StateVectorDistribution::power(std::uint64_t n) const {
    if (n == 0) return StateVectorDistribution();
    if (n == 1) return *this;
    const std::int64_t m = map_products::largestModeCount(map_, [](const StateVector& v) { return v.m(); });
    // Keeps n*m within int32; for example with m = 4, n may go up to 536870911.
    if (m > 0 && n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / m)) {
        throw std::invalid_argument(fmt::format("Power {} of states of {} modes would exceed {} modes", n, m,
                                                std::numeric_limits<std::int32_t>::max()));
    }
    if (m == 0 && !map_.empty()) {
        // Vectors of no mode: a product of them is the same vector up to its scale, so a single key keeps its
        // place and its probability is the running product.
        if (map_.size() > 1 && n > 64) {
            throw std::invalid_argument(
                fmt::format("Power {} of a distribution of several vectors of no mode is not supported", n));
        }
        if (map_.size() == 1) {
            StateVectorDistribution out;
            // With a single key of no mode, the power keeps that one key and raises its
            // probability to the n-th power.
            const double p = map_products::scalarPower(map_.begin()->probability, n);
            // Only a NaN p fails this test, in which case the result is empty.
            if (std::abs(p) >= 0.0) {
                // n_max_ times n, clamped to the int32 maximum.
                out.n_max_ = sumOfPhotons(static_cast<std::int64_t>(n_max_) * static_cast<std::int64_t>(n));
                out.store(StateVector(map_.begin()->vector), p);
            }
            return out;
        }
    }
    // n pointers to this distribution; n is bounded by the mode check above, or by 64 when several
    // keys have no mode.
    const std::vector<const StateVectorDistribution*> list(static_cast<std::size_t>(n), this);
    return list_tensor_product(list, 0.0);
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& d) {
    *this = tensor_product(*this, d, 0.0);
    return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& v) {
    *this = *this * v;
    return *this;
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v) {
    StateVectorDistribution out;
    if (d.empty()) return out;
    out.n_max_ = sumOfPhotons(std::int64_t{d.n_max_} + photonsOf(v));
    out.map_.reserve(d.size());
    // Each key is tensored with v on the right. Probabilities stay unchanged, and stores use
    // lookup.
    for (const VectorWeight& e : d.map_) out.store(StateVector::tensor(e.vector, v), e.probability);
    return out;
}

StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d) {
    StateVectorDistribution out;
    if (d.empty()) return out;
    out.n_max_ = sumOfPhotons(std::int64_t{d.n_max_} + photonsOf(v));
    out.map_.reserve(d.size());
    for (const VectorWeight& e : d.map_) out.store(StateVector::tensor(v, e.vector), e.probability);
    return out;
}

StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b) {
    return StateVectorDistribution::tensor_product(a, b, 0.0);
}

bool StateVectorDistribution::operator==(const StateVectorDistribution& other) const {
    // n_max_ is not compared. Every entry of other must be found here with an exactly equal
    // probability.
    if (size() != other.size()) return false;
    for (const VectorWeight& e : other.map_) {
        const double* p = find(e.vector);
        if (p == nullptr || *p != e.probability) return false;
    }
    return true;
}

std::string fmt::formatter<StateVectorDistribution>::str(const StateVectorDistribution& d) {
    std::string text = "{";
    auto out = std::back_inserter(text);
    // Each entry goes on its own tab-indented line, and the vector is printed by the StateVector
    // formatter.
    for (const VectorWeight& e : d) out = fmt::format_to(out, "\n\t{}: {}", e.vector, e.probability);
    text += "\n}";
    return text;
}
