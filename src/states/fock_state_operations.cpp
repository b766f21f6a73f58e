// Operations that derive new FockStates from old ones, working directly on the sorted photon codes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "states/code_operations.h"
#include "states/fock_state.h"
#include "states/fock_state_errors.h"

using namespace code_ops;

// The code is scanned twice: first to count the kept photons, then to write them. The map mode →
// (mode − start) / step is increasing, so the result stays sorted.
FockState FockState::slice(int start, int end, int step) const {
    checkSliceStep(step);
    const Bounds b = pythonBounds(start, end, m_);
    if (b.start >= b.end) return FockState(0u, 0u);
    // newM is ceil((end − start) / step), computed in 64 bits so that a large step cannot
    // overflow. For example, start 1, end 6 and step 2 give (5 + 1) / 2 = 3, and modes 1, 3, 5
    // become 0, 1, 2.
    const int newM = static_cast<int>((static_cast<std::int64_t>(b.end) - b.start + step - 1) / step);
    const std::uint8_t* c = code();
    const int n = this->n();
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const int mode = c[i];
        kept += (mode >= b.start && mode < b.end && (mode - b.start) % step == 0);
    }
    // Results without photons go through the checked constructor, so a vacuum wider than 256 modes
    // throws here. Results with photons are built directly.
    if (kept == 0) return FockState(static_cast<std::uint32_t>(newM), 0u);
    CodeBuffer out(static_cast<std::uint32_t>(kept), 0);
    std::uint8_t* o = out.data();
    for (int i = 0; i < n; ++i) {
        const int mode = c[i];
        if (mode >= b.start && mode < b.end && (mode - b.start) % step == 0) {
            *o++ = static_cast<std::uint8_t>((mode - b.start) / step);
        }
    }
    return FockState(newM, std::move(out));
}

// The code is sorted, so two lower_bound calls split it into the photons below start, those inside
// the range, and those at or after end. With m = 5, code 0,1,3,4, start 1, end 3 and a replacement
// code of 1,1, this gives below = 1 and from = 2, and the result is 0,2,2,3,4.
FockState FockState::set_slice(const FockState& replacement, int start, int end) const {
    const Bounds b = pythonBounds(start, end, m_);
    const int width = b.end > b.start ? b.end - b.start : 0;
    if (replacement.m() != width) throw std::invalid_argument("invalid FockState to replace in slice");
    const std::uint8_t* c = code();
    const int n = this->n();
    const int below = static_cast<int>(std::lower_bound(c, c + n, b.start) - c);
    const int from = static_cast<int>(std::lower_bound(c + below, c + n, b.end) - c);
    const std::uint32_t total =
        checkedCodeLength(static_cast<std::uint64_t>(below) + replacement.n() + static_cast<std::uint64_t>(n - from));
    if (total == 0) return FockState(static_cast<std::uint32_t>(m_), 0u);
    // The shift check runs before any buffer is allocated. Replacement modes are below the width,
    // so the shifted bytes land in [start, end) and the result stays sorted.
    checkShift(replacement.code(), replacement.n(), b.start);
    CodeBuffer out(total, 0);
    std::uint8_t* o = out.data();
    std::memcpy(o, c, static_cast<std::size_t>(below));
    copyShifted(o + below, replacement.code(), replacement.n(), b.start);
    std::memcpy(o + below + replacement.n(), c + from, static_cast<std::size_t>(n - from));
    return FockState(m_, std::move(out));
}

// `modes` is taken by value so it can be sorted and deduplicated in place. {2,0,2} becomes {0,2}.
FockState FockState::remove_modes(std::vector<std::uint8_t> modes) const {
    if (modes.empty()) return *this;
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    // After sorting, back() is the largest index, so it is the only one that needs the bound
    // check.
    if (modes.back() >= m_) throw std::runtime_error("Mode index to remove out of bound");
    // The result is rebuilt from its counts; a result wider than the constructor's limit fails as it would,
    // before any count vector of a very wide state is made.
    if (m_ - static_cast<int>(modes.size()) > kMaxModes) state_errors::tooManyModes();
    std::vector<int> counts = modeCounts();
    // Erasing from the highest index down keeps the indices still to be erased valid.
    for (auto it = modes.rbegin(); it != modes.rend(); ++it) counts.erase(counts.begin() + *it);
    return FockState(counts);
}

FockState& FockState::operator*=(const FockState& right) {
    if (right.n() == 0) {
        // Adding a photonless state only widens the mode count; the code stays as it is.
        m_ = checkedModeCount(static_cast<std::int64_t>(m_) + right.m());
        return *this;
    }
    // Built aside before anything of this state changes, so that s *= s reads an intact right side.
    *this = *this * right;
    return *this;
}

// With `left` = |1,0> (code 0) and `right` = |0,1> (code 1), right's byte is shifted by 2, which
// gives code 0,3 and m = 4. All of left's bytes are below left.m(), so the concatenation is
// sorted.
FockState operator*(const FockState& left, const FockState& right) {
    const int newM = checkedModeCount(static_cast<std::int64_t>(left.m()) + right.m());
    // Copying through CodeBuffer's copy constructor makes a borrowed code owned in the result.
    if (right.n() == 0) return FockState(newM, CodeBuffer(left.codeBuffer()));
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(left.n()) + right.n());
    checkShift(right.code(), right.n(), left.m());
    CodeBuffer out(total, 0);
    std::uint8_t* o = out.data();
    std::memcpy(o, left.code(), static_cast<std::size_t>(left.n()));
    copyShifted(o + left.n(), right.code(), right.n(), left.m());
    return FockState(newM, std::move(out));
}

FockState FockState::pow(std::uint32_t k) const {
    // The photon total k·n is checked in 64 bits, and this check comes before the k = 0 case
    // returns the empty state.
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(n()));
    if (k == 0) return FockState();
    const int newM = checkedModeCount(static_cast<std::int64_t>(k) * m_);
    // The last copy has the largest shift, (k − 1)·m, so checking it covers every copy.
    checkShift(code(), n(), static_cast<std::int64_t>(k - 1) * m_);
    CodeBuffer out(total, 0);
    std::uint8_t* o = out.data();
    const int n = this->n();
    // Copy i goes at byte offset i·n, shifted by i·m. For example, |1,1> with k = 3 turns code 0,1
    // into 0,1,2,3,4,5 with m = 6. The n > 0 guard skips photonless states.
    for (std::uint32_t i = 0; i < k && n > 0; ++i) copyShifted(o + static_cast<std::size_t>(i) * n, code(), n, i * m_);
    return FockState(newM, std::move(out));
}

FockState FockState::merge(const FockState& other) const {
    if (m_ != other.m()) throw std::runtime_error("Cannot merge fock states of different length");
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(n()) + other.n());
    CodeBuffer out(total, 0);
    // Merging two sorted codes gives the sorted code of the photon-wise sum.
    std::merge(code(), code() + n(), other.code(), other.code() + other.n(), out.data());
    return FockState(m_, std::move(out));
}

FockState FockState::mergeOrTake(FockState&& other) const {
    if (n() == 0) return std::move(other);
    return merge(other);
}

// run is the position of a photon within its run of equal bytes. For code 0,0,0,2 and threshold 2,
// the runs are 0,1,2,0, so 3 photons are kept and the result is 0,0,2.
FockState FockState::threshold_detection(int threshold) const {
    if (threshold < 1) throw std::invalid_argument("detections must be positive");
    const int n = this->n();
    // A state of n photons cannot hold more than n in one mode, so no photon would be dropped.
    if (threshold >= n) return *this;
    const std::uint8_t* c = code();
    // Keep the first `threshold` photons of every run of equal bytes.
    std::uint32_t kept = 0;
    for (int i = 0, run = 0; i < n; ++i) {
        run = (i > 0 && c[i] == c[i - 1]) ? run + 1 : 0;
        kept += run < threshold;
    }
    // When nothing is dropped, a plain copy is returned instead of building a new code.
    if (kept == static_cast<std::uint32_t>(n)) return *this;
    CodeBuffer out(kept, 0);
    std::uint8_t* o = out.data();
    for (int i = 0, run = 0; i < n; ++i) {
        run = (i > 0 && c[i] == c[i - 1]) ? run + 1 : 0;
        if (run < threshold) *o++ = c[i];
    }
    return FockState(m_, std::move(out));
}

FockState FockState::threshold_detection() const { return threshold_detection(1); }

double FockState::prodnfact() const {
    const std::uint8_t* c = code();
    const int n = this->n();
    double product = 1.0;
    for (int i = 0, run = 1; i < n; ++i) {
        // Code 0,0,0,1 multiplies 1·2·3·1 = 6 = 3!·1!. A mode holding 171 photons already exceeds
        // the double range, which yields infinity.
        run = (i > 0 && c[i] == c[i - 1]) ? run + 1 : 1;
        product *= run;  // the L-th photon of a mode multiplies by L, so a mode of L photons gives L!
    }
    if (!std::isfinite(product)) throw std::overflow_error("overflow error in FockState::prodnfact()");
    return product;
}

std::vector<int> FockState::modeCounts() const {
    std::vector<int> counts;
    fillModeCounts(counts);
    return counts;
}

void FockState::fillModeCounts(std::vector<int>& counts) const {
    // assign clears any earlier contents. Indexing by code byte relies on every byte being below
    // m.
    counts.assign(static_cast<std::size_t>(m_), 0);
    const std::uint8_t* c = code();
    for (int i = 0, n = this->n(); i < n; ++i) ++counts[c[i]];
}

int FockState::photon2mode(int i) const {
    if (i < 0 || i >= n()) throw std::out_of_range("photon index out of range");
    return code()[i];
}

int FockState::mode2photon(int mode) const {
    if (mode < 0 || mode >= m_) throw std::out_of_range("mode index out of range");
    const std::uint8_t* c = code();
    // For code 0,2,2, mode 2 gives index 1, while mode 1 lands on the byte 2 and gives −1.
    const std::uint8_t* first = std::lower_bound(c, c + n(), mode);
    return (first != c + n() && *first == mode) ? static_cast<int>(first - c) : -1;
}
