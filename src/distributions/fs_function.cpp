/*
 * Holds the helpers and members behind FockSpaceValues and FockSpaceFunction, which keep an
 * insertion-ordered FockWeights map from state to value with each key's hash cached. Constructors
 * fill the map from an FsArray with its values, from a whole map, from one entry or from a
 * distribution, checking mode counts where they are asked to. Arithmetic changes values in place,
 * and add() merges equal keys. Products build a fresh FockWeights through pairProduct, listProduct
 * or power, using map_products' pruned walk and tensorKey, and wrap it with skip_check set. Keys
 * that borrow their code pass through ownedKey before they are stored.
 */
#include "distributions/fs_function.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "distributions/distribution_errors.h"
#include "distributions/fs_distribution.h"
#include "distributions/fock_weights.h"
#include "distributions/map_products.h"

namespace fock_values {

// True for an empty map or when every key has the first key's mode count. The products use it to
// learn that their keys cannot coincide.
bool sameModes(const FockWeights& map) {
    auto it = map.begin();
    if (it == map.end()) return true;
    const int m = it->state.m();
    for (; it != map.end(); ++it) {
        if (it->state.m() != m) return false;
    }
    return true;
}

void checkSameModes(const FockWeights& map) {
    auto it = map.begin();
    if (it == map.end()) return;
    const int m = it->state.m();
    for (; it != map.end(); ++it) {
        if (it->state.m() != m) distribution_errors::inconsistentModes();
    }
}

// A borrowing key is rebuilt from a const reference, which selects the copy constructor rather
// than a move, so the map keeps no borrowed code. Other keys are returned as they are.
FockState ownedKey(FockState s) {
    if (s.borrowsCode()) return FockState(static_cast<const FockState&>(s));
    return s;
}

void checkedSize(const FsArray& fsa, std::size_t values) {
    if (values != fsa.count()) {
        throw std::invalid_argument("Number of states is not consistent with number of probabilities");
    }
}

// An example with `always` false: weights {1e308, 1e308} sum to infinity. Both are finite, so they
// are divided by 1e308 into {1, 1}, whose sum of 2 then gives {0.5, 0.5}.
void divideBySum(FockWeights& map, bool always) {
    double sum = 0.0;
    for (const FockWeight& e : map) sum += e.weight;
    if (std::isinf(sum)) {
        // Finite values whose sum overflowed: scaled by the largest first, so that they keep their ratios
        // instead of all becoming 0.
        bool finite = true;
        for (const FockWeight& e : map) finite &= std::isfinite(e.weight);
        if (finite) {
            const double largest = map_products::largestMagnitude(map);
            for (FockWeight& e : map) e.weight /= largest;
            sum = 0.0;
            for (const FockWeight& e : map) sum += e.weight;
        }
    }
    // `always` forces the division even when the sum is exactly 1.0. Otherwise a sum of exactly
    // 1.0 leaves the values untouched.
    if (always || sum != 1.0) {
        for (FockWeight& e : map) e.weight /= sum;
    }
}

std::string str(const FockSpaceValues& values) {
    std::string text = "{";
    auto out = std::back_inserter(text);
    // Each entry is formatted straight onto the end of `text` through the back inserter, in map
    // order.
    for (const FockWeight& e : values) out = fmt::format_to(out, "\n\t{}: {}", e.state, e.weight);
    text += "\n}";
    return text;
}

}  // namespace fock_values

using namespace fock_values;

// ---------------------------------------------------------------------------------------------------------------
// FockSpaceValues

std::optional<int> FockSpaceValues::m() const {
    if (map_.empty()) return std::nullopt;
    return map_.begin()->state.m();
}

double FockSpaceValues::get(const FockState& fs) const {
    const FockWeight* e = map_.find(fs);
    return e == nullptr ? 0.0 : e->weight;
}

void FockSpaceValues::checkModes(const FockState& fs) const {
    // An empty map accepts a state of any mode count.
    if (!map_.empty() && map_.begin()->state.m() != fs.m()) distribution_errors::inconsistentModes();
}

void FockSpaceValues::checkAllModes() const { checkSameModes(map_); }

// Checking both directions makes the two maps' zero entries and absent keys equivalent. For
// example, {s: 1, t: 0} equals {s: 1}, but {s: 1} does not equal {s: 1, t: 2}.
bool operator==(const FockSpaceValues& a, const FockSpaceValues& b) {
    const auto covers = [](const FockSpaceValues& x, const FockSpaceValues& y) {
        for (const FockWeight& e : x) {
            if (e.weight != 0.0 && !(y.get(e.state) == e.weight)) return false;
        }
        return true;
    };
    return covers(a, b) && covers(b, a);
}

// ---------------------------------------------------------------------------------------------------------------
// FockSpaceFunction

FockSpaceFunction::FockSpaceFunction(const FsArray& fsa, const std::vector<double>& values, double threshold) {
    // The size check runs before reserve, so a mismatch throws before anything is allocated.
    checkedSize(fsa, values.size());
    map_.reserve(values.size());
    std::size_t i = 0;
    for (auto it = fsa.begin(); it != fsa.end(); ++it, ++i) {
        const double v = values[i];
        // The negated test also drops NaN, and a value equal to the threshold. At threshold 0,
        // exact zeros are therefore left out.
        if (!(std::abs(v) > threshold)) continue;
        FockState key = ownedKey(*it);
        const std::uint64_t hash = FockWeights::hashOf(key);
        map_.append(std::move(key), hash, v);  // the array's states are distinct
    }
}

// Products pass skip_check as true, so their results are never scanned for mode counts.
FockSpaceFunction::FockSpaceFunction(FockWeights&& map, bool skip_check) {
    if (!skip_check) checkSameModes(map);
    map_ = std::move(map);
}

FockSpaceFunction::FockSpaceFunction(FockState fs, double value) {
    FockState key = ownedKey(std::move(fs));
    const std::uint64_t hash = FockWeights::hashOf(key);
    map_.append(std::move(key), hash, value);
}

// Copies the distribution's map and delegates, so the mode check runs on the copy.
FockSpaceFunction::FockSpaceFunction(const FockSpaceDistribution& d) : FockSpaceFunction(FockWeights(d.map_), false) {}

FockSpaceFunction::FockSpaceFunction(FockSpaceDistribution&& d) {
    checkSameModes(d.map_);
    map_ = std::move(d.map_);
}

// NaN compares unequal to 0, so it is stored. The hash is taken from `fs`, whose owned copy hashes
// the same.
void FockSpaceFunction::set(const FockState& fs, double value) {
    if (value != 0.0) {
        map_.assign(ownedKey(fs), FockWeights::hashOf(fs), value);
    } else {
        map_.erase(fs);
    }
}

FockSpaceFunction& FockSpaceFunction::operator+=(const FockSpaceFunction& b) {
    // Adding the map into itself while iterating it is avoided: doubling every value gives the
    // same sums.
    if (&b == this) return *this *= 2.0;
    // add() sums into an existing key or appends a new one, reusing b's cached hash. Mode counts
    // are not checked.
    for (const FockWeight& e : b) map_.add(e.state, e.hash, e.weight);
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator-=(const FockSpaceFunction& b) {
    if (&b == this) {
        // Keys are kept, so self-subtraction leaves the entries at 0 where finite and NaN where
        // infinite or NaN.
        for (FockWeight& e : map_) e.weight -= e.weight;
        return *this;
    }
    for (const FockWeight& e : b) map_.add(e.state, e.hash, -e.weight);
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator*=(double k) {
    for (FockWeight& e : map_) e.weight *= k;
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator/=(double k) {
    for (FockWeight& e : map_) e.weight /= k;
    return *this;
}

// `f` is taken by value, so the caller's function is negated as a copy.
FockSpaceFunction operator-(FockSpaceFunction f) {
    for (FockWeight& e : f.map_) e.weight = -e.weight;
    return f;
}

double FockSpaceFunction::sum() const {
    double s = 0.0;
    for (const FockWeight& e : map_) s += e.weight;
    return s;
}

void FockSpaceFunction::normalize() {
    // A sum at or below 1e-16, which includes negative and NaN sums, leaves the function
    // unchanged.
    if (sum() > 1e-16) divideBySum(map_, true);
}

void FockSpaceFunction::trim(double threshold) {
    map_.eraseIf([threshold](const FockWeight& e) { return std::abs(e.weight) <= threshold; });
}

namespace {

// The starting key for merge walks: `m` modes and an empty code buffer.
FockState vacuumOf(int m) { return FockState(m, CodeBuffer()); }

// a ⊗ b. Products of at most 8 photons, the common case of the products below, are assembled as one inline code
// word: b's mode bytes shifted up by a's mode count, after a's; anything else goes through FockState's product.
FockState tensorKey(const FockState& a, const FockState& b) {
    const int na = a.n();
    const int nb = b.n();
    const std::int64_t m = static_cast<std::int64_t>(a.m()) + b.m();
    // Falls back to the general product when the photons exceed one inline word, when the modes
    // exceed kMaxModes, or when b's last mode byte plus a.m() would pass kMaxModeIndex.
    if (na + nb > static_cast<int>(CodeBuffer::kInlineCapacity) || m > FockState::kMaxModes ||
        (nb > 0 && b.code()[nb - 1] + a.m() > FockState::kMaxModeIndex)) {
        return a * b;
    }
    std::uint64_t word = a.codeBuffer().inlineWord();
    if (nb > 0) {
        // Masks b's nb low bytes, e.g. 0xFFFF for nb = 2. nb = 8 is special-cased because shifting
        // a 64-bit value by 64 is undefined.
        const std::uint64_t low = nb == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * nb)) - 1;
        // Multiplying 0x01…01 copies a.m() into every byte, and the mask keeps nb of them. For
        // a.m() = 3 and nb = 2 this gives 0x0303, which adds 3 to each of b's mode bytes.
        const std::uint64_t shift = 0x0101010101010101ULL * static_cast<std::uint64_t>(a.m()) & low;
        const std::uint64_t shifted = b.codeBuffer().inlineWord() + shift;
        // b's shifted bytes land after a's na bytes. For example, a = [0,1] with m = 2 and b = [0]
        // give [0,1,2].
        word |= shifted << (8 * na);
    }
    std::uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    return FockState(static_cast<int>(m), CodeBuffer::borrow(bytes, static_cast<std::uint32_t>(na + nb)));
}

// Stores a tensor product: appended unindexed when the products are known to be distinct (reindex() follows),
// else assigned (a later equal key replaces the value).
void storeProduct(FockWeights& out, FockState&& key, double w, bool distinct) {
    const std::uint64_t hash = FockWeights::hashOf(key);
    if (distinct) {
        out.appendUnindexed(std::move(key), hash, w);
    } else {
        out.assign(std::move(key), hash, w);
    }
}

}  // namespace

FockWeights fock_values::pairProduct(const FockWeights& a, const FockWeights& b, bool merge_modes, double threshold) {
    FockWeights out;
    // Merged pairs may coincide, so a merge product may keep far fewer states than pairs.
    out.reserve(merge_modes ? map_products::cappedReservation({a.size(), b.size()}, sizeof(FockWeight))
                            : map_products::countPairs(a, b, threshold));
    // With one mode count on the left the products are all different: no look-up until the end.
    const bool distinct = !merge_modes && sameModes(a);
    for (const FockWeight& x : a) {
        for (const FockWeight& y : b) {
            const double w = x.weight * y.weight;
            // At threshold 0 every product passes except NaN, zeros included.
            if (!(std::abs(w) >= threshold)) continue;
            if (merge_modes) {
                out.add(x.state.merge(y.state), w);
            } else {
                storeProduct(out, tensorKey(x.state, y.state), w, distinct);
            }
        }
    }
    // Entries appended unindexed become findable only after reindex.
    if (distinct) out.reindex();
    return out;
}

FockWeights fock_values::listProduct(const std::vector<const FockWeights*>& operands, bool merge_modes,
                                     double threshold) {
    FockWeights out;
    // No operands, or an empty first operand, gives an empty result. The first operand's mode
    // count is needed for the merge vacuum.
    if (operands.empty() || operands.front()->empty()) return out;
    if (merge_modes) {
        map_products::listProduct(
            operands, threshold, vacuumOf(operands.front()->begin()->state.m()),
            [](const FockState& key, const FockState& k) { return key.merge(k); },
            [&out](FockState&& key, double w) { out.add(std::move(key), w); });
    } else {
        // Reserves exactly what the walk will store, counted by the same pruned walk.
        out.reserve(map_products::countProducts(operands, threshold));
        // With one mode count in each operand but the last, every product is different: no look-up until the end.
        bool distinct = true;
        // Only the last operand may mix mode counts while the keys stay distinct, for the same
        // reason as in pairProduct.
        for (std::size_t i = 0; i + 1 < operands.size(); ++i) distinct = distinct && sameModes(*operands[i]);
        map_products::listProduct(
            operands, threshold, FockState(),
            [](const FockState& key, const FockState& k) { return tensorKey(key, k); },
            [&out, distinct](FockState&& key, double w) { storeProduct(out, std::move(key), w, distinct); });
        if (distinct) out.reindex();
    }
    return out;
}

FockWeights fock_values::power(const FockWeights& map, std::uint64_t n) {
    const std::int64_t m = map_products::largestModeCount(map, [](const FockState& s) { return s.m(); });
    // The check bounds n·m by INT32_MAX without multiplying. For example, m = 3 allows n up to
    // 715827882, and any larger n throws.
    if (m > 0 && n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / m)) {
        throw std::invalid_argument(fmt::format("Power {} of states of {} modes would exceed {} modes", n, m,
                                                std::numeric_limits<std::int32_t>::max()));
    }
    FockWeights out;
    if (map.empty()) return out;
    if (m == 0) {
        // Only the state of no mode: one entry, whose value is the running product.
        const double w = map_products::scalarPower(map.begin()->weight, n);
        // The test fails only for NaN, so a NaN power leaves the result empty.
        if (std::abs(w) >= 0.0) out.append(FockState(), FockWeights::hashOf(FockState()), w);
        return out;
    }
    // n copies of one pointer: the map multiplied by itself n times, with nothing pruned.
    const std::vector<const FockWeights*> operands(static_cast<std::size_t>(n), &map);
    return listProduct(operands, false, 0.0);
}

FockSpaceFunction FockSpaceFunction::tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b,
                                                    bool merge_modes, double threshold) {
    return FockSpaceFunction(pairProduct(a.map_, b.map_, merge_modes, threshold), true);
}

FockSpaceFunction FockSpaceFunction::list_tensor_product(const std::vector<const FockSpaceFunction*>& functions,
                                                         bool merge_modes, double threshold) {
    // A one-element list is copied without applying the threshold. An empty list reaches
    // listProduct and yields an empty function.
    if (functions.size() == 1) return *functions.front();
    std::vector<const FockWeights*> operands;
    operands.reserve(functions.size());
    for (const auto* f : functions) operands.push_back(&f->map_);
    return FockSpaceFunction(listProduct(operands, merge_modes, threshold), true);
}

FockSpaceFunction FockSpaceFunction::list_tensor_product(const std::vector<FockSpaceFunction>& functions,
                                                         bool merge_modes, double threshold) {
    std::vector<const FockSpaceFunction*> refs;
    refs.reserve(functions.size());
    for (const auto& f : functions) refs.push_back(&f);
    return list_tensor_product(refs, merge_modes, threshold);
}

FockSpaceFunction FockSpaceFunction::power(std::uint64_t n) const {
    // n = 0 gives an empty function, not the vacuum state.
    if (n == 0) return FockSpaceFunction();
    if (n == 1) return *this;
    return FockSpaceFunction(fock_values::power(map_, n), true);
}

// Each operator modifies its by-value parameter and moves it out.
FockSpaceFunction operator+(FockSpaceFunction a, const FockSpaceFunction& b) { return std::move(a += b); }
FockSpaceFunction operator-(FockSpaceFunction a, const FockSpaceFunction& b) { return std::move(a -= b); }
FockSpaceFunction operator*(FockSpaceFunction f, double k) { return std::move(f *= k); }
FockSpaceFunction operator*(double k, FockSpaceFunction f) { return std::move(f *= k); }
FockSpaceFunction operator/(FockSpaceFunction f, double k) { return std::move(f /= k); }

FockSpaceFunction operator*(const FockSpaceFunction& a, const FockSpaceFunction& b) {
    // Threshold 0 keeps every product except NaN ones, and a key repeated later replaces the
    // earlier value.
    return FockSpaceFunction::tensor_product(a, b, false, 0.0);
}

FockWeights fock_values::withState(const FockWeights& map, const FockState& fs, bool stateFirst) {
    FockWeights out;
    // Exactly one output entry per input entry, so `map.size()` is the exact reservation.
    out.reserve(map.size());
    for (const FockWeight& e : map) {
        FockState key = stateFirst ? tensorKey(fs, e.state) : tensorKey(e.state, fs);
        const std::uint64_t hash = FockWeights::hashOf(key);
        out.appendUnindexed(std::move(key), hash, e.weight);  // one state added to distinct keys: still distinct
    }
    // The keys were appended without lookup, so the map is indexed once at the end.
    out.reindex();
    return out;
}

FockSpaceFunction operator*(const FockSpaceFunction& f, const FockState& fs) {
    // skip_check is set, so keys keep whatever mode counts they have.
    return FockSpaceFunction(withState(f.entries(), fs, false), true);
}

FockSpaceFunction operator*(const FockState& fs, const FockSpaceFunction& f) {
    return FockSpaceFunction(withState(f.entries(), fs, true), true);
}
