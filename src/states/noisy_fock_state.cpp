/*
 * Builds and combines noisy Fock states, keeping each photon's code byte (its mode) paired with
 * its tag byte. Every operation follows the same path: it checks counts and mode shifts first,
 * then fills a Parts buffer and finishes it into the result. Parts keeps the tags inline for up to
 * kInlineTags photons and otherwise after the code in one heap array. Results keep the code
 * ascending and the tags ascending within each mode, either by construction or by sortTags, so
 * that equality and hashing can compare raw bytes.
 */
#include "states/noisy_fock_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "states/code_operations.h"
#include "states/ket_reader.h"

using namespace code_ops;

// fs.codeBuffer().size() is the photon count. Up to kInlineTags photons, the FockState is copied
// and the tags go inline. Beyond that, the code is copied into a fresh array that has room for the
// tags after it, because fs's own array has none.
NoisyFockState NoisyFockState::of(const FockState& fs, const std::uint8_t* tags) {
    const std::uint32_t n = fs.codeBuffer().size();
    if (n <= kInlineTags) {
        TagStorage inlineTags;
        if (n > 0 && tags != nullptr) std::memcpy(inlineTags.bytes, tags, n);
        return NoisyFockState(FockState(fs), inlineTags);
    }
    Parts parts(n);
    std::memcpy(parts.code(), fs.code(), n);
    if (tags != nullptr) {
        std::memcpy(parts.tags(), tags, n);
    } else {
        std::memset(parts.tags(), 0, n);
    }
    return std::move(parts).finish(fs.m());
}

// A null tag pointer makes every tag 0.
NoisyFockState::NoisyFockState(const FockState& fs) : NoisyFockState(of(fs, nullptr)) {}

// A small state can be moved as it is, because the default inline tags are already all zero. A
// larger one needs a new array with room for the tags, so its code is copied.
NoisyFockState::NoisyFockState(FockState&& fs) {
    if (fs.codeBuffer().size() <= kInlineTags) {
        fs_ = std::move(fs);
    } else {
        *this = of(fs, nullptr);
    }
}

NoisyFockState::NoisyFockState(FockState fs, Tags tags) : NoisyFockState(of(fs, tags.get())) {}

NoisyFockState::NoisyFockState(FockState fs, const std::uint8_t* tags) : NoisyFockState(of(fs, tags)) {}

// The size is checked against n before anything is copied. Example: code {0,0,1} with tags {3,1,2}
// becomes tags {1,3,2} unless `sorted` is true.
NoisyFockState::NoisyFockState(FockState fs, const std::vector<std::uint8_t>& tags, bool sorted) {
    const int n = fs.n();
    if (tags.size() != static_cast<std::size_t>(n)) {
        throw std::invalid_argument(fmt::format("Wrong noise size (expected {})", n));
    }
    Parts parts(static_cast<std::uint32_t>(n));
    if (n > 0) {
        std::memcpy(parts.code(), fs.code(), static_cast<std::size_t>(n));
        std::memcpy(parts.tags(), tags.data(), static_cast<std::size_t>(n));
    }
    if (!sorted) sortTags(parts.code(), parts.tags(), n);
    *this = std::move(parts).finish(fs.m());
}

// The counts constructor runs first, so its limit errors come before the reader's tag errors, as
// noisyPhotonTags() requires.
NoisyFockState::NoisyFockState(const ParsedBasicState& parsed) {
    const FockState fs(parsed.get_fs_vect());
    const std::vector<std::uint8_t> tags = parsed.noisyPhotonTags();  // sorted within each mode by the reader
    *this = of(fs, tags.data());
}

NoisyFockState& NoisyFockState::operator=(const NoisyFockState& other) {
    // Move-assigning from the finished copy means the allocation happens before this state is
    // touched.
    if (this != &other) *this = NoisyFockState(other);  // built aside, so that a failure leaves this state intact
    return *this;
}

// The code is ascending, so each mode's photons form one contiguous run. Example: code {0,0,2,2,2}
// sorts tags[0..2) and tags[2..5) separately.
void NoisyFockState::sortTags(const std::uint8_t* code, std::uint8_t* tags, int n) {
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && code[j] == code[i]) ++j;
        if (j - i > 1) std::sort(tags + i, tags + j);
        i = j;
    }
}

std::vector<std::uint8_t> NoisyFockState::modeTags(std::uint8_t mode) const {
    const std::uint8_t* c = code();
    // Binary search over the ascending code finds the mode's run. The same offsets index the tags.
    const std::uint8_t* first = std::lower_bound(c, c + n(), mode);
    const std::uint8_t* last = std::upper_bound(first, c + n(), mode);
    if (first == last) return {};
    return std::vector<std::uint8_t>(tags() + (first - c), tags() + (last - c));
}

std::uint8_t NoisyFockState::photonTag(std::uint8_t photon) const {
    if (photon >= n()) throw std::invalid_argument("Photon mode index out of range");
    return tags()[photon];
}

std::string NoisyFockState::str(bool show_tags) const {
    std::string text;
    // This is only a capacity guess: about four characters per tagged photon and two per mode
    // separator.
    text.reserve(4 * static_cast<std::size_t>(n()) + 2 * static_cast<std::size_t>(m()) + 2);
    if (show_tags) {
        state_printer::writeTaggedKet(*this, std::back_inserter(text));
    } else {
        state_printer::writeKet(fs_, std::back_inserter(text));
    }
    return text;
}

NoisyFockState& NoisyFockState::operator*=(const NoisyFockState& right) {
    if (right.n() == 0) {
        // With no photons on the right, there are no tags to move. FockState's *= checks the new
        // mode count and extends it.
        fs_ *= right.fs_;  // only the mode count changes, after its check
        return *this;
    }
    // Built aside before this state changes, so that s *= s reads an intact right side.
    *this = *this * right;
    return *this;
}

NoisyFockState operator*(const NoisyFockState& left, const NoisyFockState& right) {
    // The mode count is checked first, even when the right side has no photons.
    const int newM = checkedModeCount(static_cast<std::int64_t>(left.m()) + right.m());
    const int ln = left.n();
    const int rn = right.n();
    if (rn == 0) {
        NoisyFockState result(left);
        result.fs_ *= right.fs_;
        return result;
    }
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(ln) + rn);
    // Every right code byte plus left.m() must still fit in a byte. This is verified before
    // allocating. Example: left m=2 code {1}, right m=1 code {0} gives code {1,2}.
    checkShift(right.code(), rn, left.m());
    NoisyFockState::Parts parts(total);
    std::memcpy(parts.code(), left.code(), static_cast<std::size_t>(ln));
    copyShifted(parts.code() + ln, right.code(), rn, left.m());
    // Tags are concatenated unchanged. Right's modes all lie above left's, so the tags stay
    // ascending within each mode.
    if (ln > 0) std::memcpy(parts.tags(), left.tags(), static_cast<std::size_t>(ln));
    std::memcpy(parts.tags() + ln, right.tags(), static_cast<std::size_t>(rn));
    return std::move(parts).finish(newM);
}

NoisyFockState NoisyFockState::pow(std::uint32_t k) const {
    const int n = this->n();
    // k·n is checked before the k == 0 and k == 1 shortcuts, so an oversized product throws even
    // for those.
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(n));
    if (k == 0) return NoisyFockState();
    if (k == 1) return *this;
    const int newM = checkedModeCount(static_cast<std::int64_t>(k) * m());
    // The last copy has the largest shift, (k-1)·m, so checking it covers every copy.
    checkShift(code(), n, static_cast<std::int64_t>(k - 1) * m());
    Parts parts(total);
    for (std::uint32_t i = 0; i < k && n > 0; ++i) {
        // Copy i is shifted by i·m. Example: k=3, m=2, code {1} gives code {1,3,5}, each with the
        // original tag.
        copyShifted(parts.code() + static_cast<std::size_t>(i) * n, code(), n, static_cast<int>(i) * m());
        std::memcpy(parts.tags() + static_cast<std::size_t>(i) * n, tags(), static_cast<std::size_t>(n));
    }
    return std::move(parts).finish(newM);
}

NoisyFockState NoisyFockState::merge(const NoisyFockState& other) const {
    if (m() != other.m()) throw std::runtime_error("Cannot merge fock states of different length");
    const int an = n();
    const int bn = other.n();
    const std::uint32_t total = checkedCodeLength(static_cast<std::uint64_t>(an) + bn);
    Parts parts(total);
    const std::uint8_t* ac = code();
    const std::uint8_t* at = tags();
    const std::uint8_t* bc = other.code();
    const std::uint8_t* bt = other.tags();
    std::uint8_t* oc = parts.code();
    std::uint8_t* ot = parts.tags();
    int i = 0, j = 0;
    // This is a two-way merge of two sorted (mode, tag) sequences, so the result keeps the
    // ascending-tags-per-mode rule. Example: a={0:{2}}, b={0:{1}} gives tags {1,2}.
    while (i < an && j < bn) {
        // Order by (mode, tag); on a tie this state's photon goes first.
        const bool takeOther = bc[j] < ac[i] || (bc[j] == ac[i] && bt[j] < at[i]);
        if (takeOther) {
            *oc++ = bc[j];
            *ot++ = bt[j++];
        } else {
            *oc++ = ac[i];
            *ot++ = at[i++];
        }
    }
    // At most one of these tail loops copies anything.
    for (; i < an; ++i) *oc++ = ac[i], *ot++ = at[i];
    for (; j < bn; ++j) *oc++ = bc[j], *ot++ = bt[j];
    return std::move(parts).finish(m());
}

NoisyFockState NoisyFockState::remove_modes(std::vector<std::uint8_t> modes) const {
    if (modes.empty()) return *this;
    // After sorting and removing duplicates, back() is the largest mode, so one comparison bounds
    // them all.
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    if (modes.back() >= m()) throw std::runtime_error("Mode index to remove out of bound");
    // below[b]: how many removed modes lie below mode b; removed[b]: mode b is removed.
    std::array<std::uint8_t, 256> removed{};
    std::array<std::uint16_t, 256> below{};
    for (const std::uint8_t mode : modes) removed[mode] = 1;
    // Prefix sum over the removal flags. Example: removing {1,3} maps mode 2 to 1 and mode 4 to 2.
    for (int b = 1; b < 256; ++b) below[b] = static_cast<std::uint16_t>(below[b - 1] + removed[b - 1]);
    const std::uint8_t* c = code();
    const int n = this->n();
    std::uint32_t kept = 0;
    // The first pass counts the kept photons, because Parts needs its size before it is filled.
    for (int i = 0; i < n; ++i) kept += !removed[c[i]];
    Parts parts(kept);
    const std::uint8_t* t = tags();
    for (int i = 0, o = 0; i < n; ++i) {
        if (removed[c[i]]) continue;
        parts.code()[o] = static_cast<std::uint8_t>(c[i] - below[c[i]]);
        parts.tags()[o++] = t[i];
    }
    return std::move(parts).finish(m() - static_cast<int>(modes.size()));
}

NoisyFockState NoisyFockState::set_slice(const NoisyFockState& replacement, int start, int end) const {
    // The replacement's photons are spliced into place. Photons below start are kept, the
    // replacement is shifted by start, and photons at end or above are kept.
    const Bounds b = pythonBounds(start, end, m());
    // No clamping of the width: a start beyond the end never matches a replacement, not even one of 0 modes.
    if (static_cast<std::int64_t>(replacement.m()) != static_cast<std::int64_t>(b.end) - b.start) {
        throw std::invalid_argument("invalid NoisyFockState to replace in slice");
    }
    const std::uint8_t* c = code();
    const int n = this->n();
    // below is the index of the first photon at or above start, and from is the index of the first
    // at or above end. Example: code {0,2,3}, start 1, end 3 gives below=1, from=2.
    const int below = static_cast<int>(std::lower_bound(c, c + n, b.start) - c);
    const int from = static_cast<int>(std::lower_bound(c + below, c + n, b.end) - c);
    const int rn = replacement.n();
    const std::uint32_t total =
        checkedCodeLength(static_cast<std::uint64_t>(below) + rn + static_cast<std::uint64_t>(n - from));
    // With no photons at all, the result is a photon-less state of the same m, built without a
    // Parts buffer.
    if (total == 0) return NoisyFockState(FockState(m(), CodeBuffer()));
    checkShift(replacement.code(), rn, b.start);
    Parts parts(total);
    std::uint8_t* o = parts.code();
    std::memcpy(o, c, static_cast<std::size_t>(below));
    copyShifted(o + below, replacement.code(), rn, b.start);
    std::memcpy(o + below + rn, c + from, static_cast<std::size_t>(n - from));
    std::uint8_t* t = parts.tags();
    if (below > 0) std::memcpy(t, tags(), static_cast<std::size_t>(below));
    if (rn > 0) std::memcpy(t + below, replacement.tags(), static_cast<std::size_t>(rn));
    if (n > from) std::memcpy(t + below + rn, tags() + from, static_cast<std::size_t>(n - from));
    return std::move(parts).finish(m());
}

NoisyFockState NoisyFockState::slice(int start, int end, int step) const {
    // The step is checked before the bounds.
    checkSliceStep(step);
    const Bounds b = pythonBounds(start, end, m());
    if (b.start >= b.end) return NoisyFockState();
    // The mode count is ceil((end-start)/step). Example: start 1, end 6, step 2 gives 3 modes (1,
    // 3, 5), and a photon in mode 5 moves to (5-1)/2 = 2.
    const int newM = static_cast<int>((static_cast<std::int64_t>(b.end) - b.start - 1) / step + 1);
    const std::uint8_t* c = code();
    const int n = this->n();
    auto selected = [&](int mode) { return mode >= b.start && mode < b.end && (mode - b.start) % step == 0; };
    std::uint32_t kept = 0;
    for (int i = 0; i < n; ++i) kept += selected(c[i]);
    Parts parts(kept);
    const std::uint8_t* t = tags();
    for (int i = 0, o = 0; i < n; ++i) {
        if (!selected(c[i])) continue;
        parts.code()[o] = static_cast<std::uint8_t>((c[i] - b.start) / step);
        parts.tags()[o++] = t[i];
    }
    return std::move(parts).finish(newM);
}

namespace {

// Splits the photons by tag into one code per present tag, ascending; calls emit(tag, state) for each.
template <typename Emit>
void splitByTag(const NoisyFockState& s, Emit emit) {
    const int n = s.n();
    // A counting pass sizes one buffer per present tag. A second pass then drops each photon's
    // mode into its tag's buffer.
    std::array<std::uint32_t, 256> counts{};
    const std::uint8_t* tags = s.tags();
    for (int i = 0; i < n; ++i) ++counts[tags[i]];
    std::array<CodeBuffer, 256> codes;
    std::array<std::uint8_t*, 256> cursor{};
    for (int t = 0; t < 256; ++t) {
        if (counts[t] == 0) continue;
        codes[t] = CodeBuffer(counts[t], 0);
        cursor[t] = codes[t].data();
    }
    // Photons are visited in code order, so every per-tag code comes out sorted.
    const std::uint8_t* c = s.code();
    for (int i = 0; i < n; ++i) *cursor[tags[i]]++ = c[i];
    for (int t = 0; t < 256; ++t) {
        if (counts[t] != 0) emit(static_cast<std::uint8_t>(t), FockState(s.m(), std::move(codes[t])));
    }
}

}  // namespace

std::vector<FockState> NoisyFockState::separate_state() const {
    std::vector<FockState> result;
    // Without photons, splitByTag emits nothing, so the single photon-less state is added here.
    // split_state gets no such case and returns an empty map.
    if (n() == 0) {
        result.push_back(fs_);
        return result;
    }
    splitByTag(*this, [&](std::uint8_t, FockState&& s) { result.push_back(std::move(s)); });
    return result;
}

std::map<std::uint8_t, FockState> NoisyFockState::split_state() const {
    std::map<std::uint8_t, FockState> result;
    // splitByTag emits tags in ascending order, so inserting at end() is the right hint.
    splitByTag(*this, [&](std::uint8_t tag, FockState&& s) { result.emplace_hint(result.end(), tag, std::move(s)); });
    return result;
}
