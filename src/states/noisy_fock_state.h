#pragma once
// NoisyFockState: a FockState whose photons each carry an 8-bit noise tag. Photons with equal tags are
// indistinguishable, photons with different tags are distinguishable.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "states/fock_state.h"
#include "states/photon_code.h"
#include "states/state_printer.h"

class ParsedBasicState;

/// The photons of a FockState plus one noise tag (0 to 255) per photon, tag i belonging to photon i of the code.
///
/// Within each mode the tags are kept ascending, so two states holding the same photons per tag have identical
/// code and tag bytes: equality is two memory comparisons and the hash one range pass over the tags, with no
/// canonical form to compute. tags() is null exactly when the state has no photon.
///
/// A value of 24 bytes: like the photon code, the tags of up to 8 photons are kept inline (unused inline bytes
/// zero), so a state of up to 8 photons never touches the heap. Beyond 8 photons the code and then the tags fill
/// one heap array that the FockState part owns (its code reads the first half only): one block per state.
class NoisyFockState {
public:
    using Tags = std::unique_ptr<std::uint8_t[]>;
    static constexpr std::uint32_t kInlineTags = 8;

    /// The empty state: no mode, no photon, no tag.
    NoisyFockState() noexcept = default;
    /// The photons of `fs`, every one tagged 0.
    explicit NoisyFockState(const FockState& fs);
    explicit NoisyFockState(FockState&& fs);
    /// Copies the n tags of `tags` (null when n = 0); the caller guarantees that they are ascending in each mode.
    NoisyFockState(FockState fs, Tags tags);
    /// Copies the n tags at `tags`; the caller guarantees that they are ascending in each mode.
    NoisyFockState(FockState fs, const std::uint8_t* tags);
    /// Tag i goes to photon i (photons in mode order); unless `sorted` says they already are, the tags of each mode
    /// are then sorted ascending. Throws std::invalid_argument "Wrong noise size (expected n)" when the list does
    /// not hold exactly n tags.
    NoisyFockState(FockState fs, const std::vector<std::uint8_t>& tags, bool sorted);
    /// The state a read ket text describes. Throws std::runtime_error for counts beyond the FockState limits, and
    /// when a text with photons lists no noise tag or lists an annotation.
    explicit NoisyFockState(const ParsedBasicState& parsed);

    NoisyFockState(const NoisyFockState& other)
        : fs_(other.n() <= static_cast<int>(kInlineTags) ? other.fs_ : of(other.fs_, other.tagBytes()).fs_),
          tags_(other.tags_) {}
    NoisyFockState(NoisyFockState&& other) noexcept : fs_(std::move(other.fs_)), tags_(other.tags_) {
        other.tags_.word = 0;  // other holds no photon now: no tag either
    }
    NoisyFockState& operator=(const NoisyFockState& other);
    NoisyFockState& operator=(NoisyFockState&& other) noexcept {
        if (this != &other) {
            fs_ = std::move(other.fs_);
            tags_ = other.tags_;
            other.tags_.word = 0;
        }
        return *this;
    }
    ~NoisyFockState() = default;

    int m() const noexcept { return fs_.m(); }
    int n() const noexcept { return fs_.n(); }
    /// Photon count of mode mk. Throws std::out_of_range "invalid mode" outside [0, m).
    int operator[](int mk) const { return fs_[mk]; }
    /// The photon positions without their tags.
    const FockState& fockState() const noexcept { return fs_; }
    /// The n code bytes (mode of each photon) and the n tags (null when n = 0).
    const std::uint8_t* code() const noexcept { return fs_.code(); }
    const std::uint8_t* tags() const noexcept { return n() == 0 ? nullptr : tagBytes(); }

    /// The tags of the photons in `mode`, ascending; empty for an empty mode and for any mode at or beyond m.
    std::vector<std::uint8_t> modeTags(std::uint8_t mode) const;
    /// The tag of photon `photon`. Throws std::invalid_argument "Photon mode index out of range" when >= n.
    std::uint8_t photonTag(std::uint8_t photon) const;

    bool operator==(const NoisyFockState& other) const noexcept {
        if (fs_ != other.fs_) return false;
        const std::uint32_t count = fs_.codeBuffer().size();
        if (count <= kInlineTags) return tags_.word == other.tags_.word;
        return std::memcmp(tagBytes(), other.tagBytes(), count) == 0;
    }
    bool operator!=(const NoisyFockState& other) const noexcept { return !(*this == other); }
    /// The range hash of the tag bytes seeded with the hash of the photon positions.
    std::uint64_t hash() const noexcept { return state_hash::bytes(tagBytes(), fs_.codeBuffer().size(), fs_.hash()); }

    /// The ket text: with tags ("|{0},0,{0}{1}>") or, when `show_tags` is false, the plain ket of the photons.
    std::string str(bool show_tags = true) const;

    // Operations. The results own their storage; every photon stays in modes 0 to 255 (a code byte), and a
    // result that would move one further is refused with std::overflow_error. Every check runs before anything
    // changes: a failed operation leaves its operands as they were.

    /// Tensor product in place, `right`'s modes after this state's. `s *= s` is allowed. Throws
    /// std::invalid_argument beyond 8191 photons.
    NoisyFockState& operator*=(const NoisyFockState& right);
    friend NoisyFockState operator*(const NoisyFockState& left, const NoisyFockState& right);
    /// k-fold tensor power, each copy keeping its tags; k = 0 gives the empty state.
    NoisyFockState pow(std::uint32_t k) const;
    /// Photon-wise sum of two states of equal m, photons ordered by (mode, tag), this state's first on ties.
    /// Throws std::runtime_error "Cannot merge fock states of different length".
    NoisyFockState merge(const NoisyFockState& other) const;
    /// This state without the listed modes (duplicates count once), the kept photons keeping their tags.
    /// Throws std::runtime_error "Mode index to remove out of bound".
    NoisyFockState remove_modes(std::vector<std::uint8_t> modes) const;
    /// This state with the modes [start, end) replaced by `replacement` (Python bounds; a start beyond the end
    /// is never a valid range). Throws std::invalid_argument "invalid NoisyFockState to replace in slice".
    NoisyFockState set_slice(const NoisyFockState& replacement, int start, int end) const;
    /// Modes start, start+step, ... below end, with Python bounds; photons keep their tags. An empty range gives
    /// the empty state whatever the step; otherwise throws std::invalid_argument when step < 1.
    NoisyFockState slice(int start, int end, int step) const;

    /// One state per distinct tag, in ascending tag order, each of m modes holding the photons of that tag;
    /// a state without photons gives one photon-less state of m modes.
    std::vector<FockState> separate_state() const;
    /// The same states keyed by their tag; empty without photons.
    std::map<std::uint8_t, FockState> split_state() const;

    /// Sorts the tags of each run of photons in one mode of `code` ascending.
    static void sortTags(const std::uint8_t* code, std::uint8_t* tags, int n);

private:
    // The inline tags; unused (zero) beyond kInlineTags photons, whose tags follow the code in its heap array.
    union TagStorage {
        std::uint8_t bytes[kInlineTags];
        std::uint64_t word = 0;
    };

    // The code and the tags of a state being built: inline up to kInlineTags photons, else one heap array.
    class Parts {
    public:
        /// Room for n photons, inline bytes zeroed. Throws std::runtime_error beyond 8191 photons.
        explicit Parts(std::uint32_t n) : code_(CodeBuffer::withRoom(n, n <= kInlineTags ? 0 : n)) {}
        std::uint8_t* code() noexcept { return code_.data(); }
        std::uint8_t* tags() noexcept {
            return code_.size() <= kInlineTags ? tags_.bytes : code_.data() + code_.size();
        }
        /// The state of m modes holding these photons and tags.
        NoisyFockState finish(int m) && noexcept { return NoisyFockState(FockState(m, std::move(code_)), tags_); }

    private:
        CodeBuffer code_;
        TagStorage tags_;
    };

    NoisyFockState(FockState&& fs, TagStorage tags) noexcept : fs_(std::move(fs)), tags_(tags) {}

    const std::uint8_t* tagBytes() const noexcept {
        const std::uint32_t count = fs_.codeBuffer().size();
        return count <= kInlineTags ? tags_.bytes : fs_.code() + count;
    }
    // The state of fs's photons with the n tags at `tags`, or with every tag 0 for null (a copy of each).
    static NoisyFockState of(const FockState& fs, const std::uint8_t* tags);

    FockState fs_;
    TagStorage tags_;
};

static_assert(sizeof(NoisyFockState) == 24, "a noisy state is a FockState and one word of tags");

/// Tensor product: `left`'s modes, then `right`'s shifted up by left's m.
NoisyFockState operator*(const NoisyFockState& left, const NoisyFockState& right);

template <>
struct std::hash<NoisyFockState> {
    std::size_t operator()(const NoisyFockState& s) const noexcept { return s.hash(); }
};

namespace state_printer {

/// Writes the tagged ket of `s`: per mode "0" when empty, else each run of equal tags as its length (when above
/// 1) and the tag in braces ("|{0},0,{0}{1}>", "|2{0}{3}>").
template <typename Out>
Out writeTaggedKet(const NoisyFockState& s, Out out) {
    *out++ = '|';
    const std::uint8_t* t = s.tags();
    photon_code::forEachMode(s.code(), s.n(), s.m(), [&out, t](int mode, int first, int last) {
        if (mode > 0) *out++ = ',';
        if (first == last) *out++ = '0';
        // Tags ascend within a mode: each run of equal tags is written once, with its count.
        photon_code::forEachRun(t, first, last, [&out, t](int i, int e) {
            if (e - i > 1) out = fmt::format_to(out, "{}", e - i);
            out = fmt::format_to(out, "{{{}}}", t[i]);
        });
    });
    *out++ = '>';
    return out;
}

}  // namespace state_printer

/// "{}" prints the tagged ket; "{:h}" (any number of h) the plain ket of the photons; anything else is a
/// fmt::format_error.
template <>
struct fmt::formatter<NoisyFockState> {
    bool plain = false;

    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it != 'h') state_printer::badSpecification("FockState", ctx.begin(), ctx.end());
            plain = true;
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const NoisyFockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
        return plain ? state_printer::writeKet(s.fockState(), ctx.out()) : state_printer::writeTaggedKet(s, ctx.out());
    }
};
