#pragma once
// Output states packed into one integer, a bit field of photons per mode, so that merging two states photon-wise
// is adding their codes; and the insertion-ordered sums keyed by such codes that the strong simulator's
// recombination of group distributions accumulates into.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "states/fock_state.h"

/// Packs states of m modes and at most a known number of photons: mode i in bits [w i, w (i + 1)), w the bit width
/// of that number. The sum of two codes is the code of the merged state while it keeps to that number.
template <class Word>
class PackedStates {
public:
    /// Whether states of m modes and at most `maxPhotons` photons (at most 8191) pack into a Word.
    static bool fits(int m, int maxPhotons) noexcept {
        return m >= 0 && maxPhotons >= 0 &&
               static_cast<std::int64_t>(m) * widthFor(maxPhotons) <= static_cast<std::int64_t>(8 * sizeof(Word));
    }

    /// Requires fits(m, maxPhotons).
    PackedStates(int m, int maxPhotons) noexcept
        : m_(m), width_(widthFor(maxPhotons)), field_((Word{1} << width_) - 1) {}

    /// The code of `s`, a state of m modes and at most the photons given.
    Word pack(const FockState& s) const noexcept {
        Word code = 0;
        const std::uint8_t* bytes = s.code();
        for (int i = 0, n = s.n(); i < n; ++i) code += Word{1} << (width_ * bytes[i]);
        return code;
    }

    /// The state of a code.
    FockState unpack(Word code) const {
        // Up to 8 photons the code bytes are assembled in one word, a run of equal bytes per mode.
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        std::uint64_t word = 0;
        std::uint32_t n = 0;
        for (Word rest = code; rest != 0; rest >>= width_) n += static_cast<std::uint32_t>(rest & field_);
        if (n <= CodeBuffer::kInlineCapacity) {
            std::uint32_t filled = 0;
            for (std::uint64_t mode = 0; code != 0; ++mode, code >>= width_) {
                const auto c = static_cast<std::uint32_t>(code & field_);
                const std::uint64_t run = c == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * c)) - 1;
                word |= (ones * mode & run) << (8 * (filled & 7));
                filled += c;
            }
            std::uint8_t bytes[8];
            std::memcpy(bytes, &word, 8);
            return FockState(m_, CodeBuffer::borrow(bytes, n));
        }
        CodeBuffer buffer(n, 0);
        std::uint8_t* bytes = buffer.data();
        for (int mode = 0; code != 0; ++mode, code >>= width_) {
            for (auto c = static_cast<std::uint32_t>(code & field_); c > 0; --c)
                *bytes++ = static_cast<std::uint8_t>(mode);
        }
        return FockState(m_, std::move(buffer));
    }

private:
    static int widthFor(int maxPhotons) noexcept {
        return std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(maxPhotons))));
    }

    int m_;
    int width_;
    Word field_;
};

/// The hash of OrderedSums, whose tables are addressed by its high bits: a multiplication by an odd constant
/// carries every bit of a code into them.
struct PackedHash {
    static constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
    std::uint64_t operator()(std::uint64_t code) const noexcept { return code * kOdd; }
    std::uint64_t operator()(unsigned __int128 code) const noexcept {
        const auto low = static_cast<std::uint64_t>(code);
        const auto high = static_cast<std::uint64_t>(code >> 64);
        return (low ^ high * 0xC2B2AE3D27D4EB4FULL) * kOdd;
    }
    std::uint64_t operator()(const FockState& s) const noexcept { return s.hash() * kOdd; }
};

/// A value that no code equals, marking a free place in OrderedSums. For integers all ones: with bits beyond the
/// last field no code sets them, and filling every field of m >= 2 modes takes more photons than a field holds,
/// which is more than the packed states have (one mode never fills a word, w being at most 13).
inline std::uint64_t noCode(std::uint64_t) noexcept { return ~std::uint64_t{0}; }
inline unsigned __int128 noCode(unsigned __int128) noexcept { return ~static_cast<unsigned __int128>(0); }
inline FockState noCode(const FockState&) noexcept { return FockState(-1, CodeBuffer()); }

/// Sums of doubles keyed by codes (packed states, or the states themselves), in the order in which their codes
/// were first added.
///
/// A code first added with v holds 0.0 + v; later additions add in call order. clear() keeps the memory, so that
/// an object reused for a run of accumulations stops allocating once it has grown to the largest of them.
template <class Code>
class OrderedSums {
public:
    OrderedSums() : empty_(noCode(Code{})) { resize(16); }

    /// Number of codes.
    std::size_t size() const noexcept { return size_; }
    /// The k-th code in first-addition order and its sum (k < size).
    const Code& codeAt(std::size_t k) const noexcept { return slots_[order_[k]].code; }
    double sumAt(std::size_t k) const noexcept { return slots_[order_[k]].sum; }

    /// Starts loading the place where `code` is looked up first (a hint; changes nothing).
    void prefetch(const Code& code) const noexcept { __builtin_prefetch(&slots_[PackedHash{}(code) >> shift_]); }

    /// Adds `value` to the sum of `code`.
    void add(const Code& code, double value) {
        for (std::size_t s = PackedHash{}(code) >> shift_;; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.code == code) {
                slot.sum += value;
                return;
            }
            if (slot.code == empty_) {
                if (2 * (size_ + 1) > slots_.size()) {
                    grow();
                    add(code, value);
                    return;
                }
                slot.code = code;
                slot.sum = 0.0;
                slot.sum += value;
                order_[size_++] = static_cast<std::uint32_t>(s);
                return;
            }
        }
    }

    /// Drops every code, keeping the memory.
    void clear() noexcept {
        for (std::size_t k = 0; k < size_; ++k) slots_[order_[k]].code = empty_;
        size_ = 0;
    }

private:
    struct Slot {
        Code code;
        double sum;
    };

    [[gnu::noinline]] void grow() { resize(2 * slots_.size()); }

    // A power-of-two table, linearly probed from the high bits of the hash, at most half full.
    void resize(std::size_t count) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(count, Slot{empty_, 0.0}));
        mask_ = count - 1;
        shift_ = 64 - std::countr_zero(count);
        std::vector<std::uint32_t> oldOrder = std::exchange(order_, std::vector<std::uint32_t>(count / 2));
        for (std::size_t k = 0; k < size_; ++k) {
            Slot& moved = old[oldOrder[k]];
            std::size_t t = PackedHash{}(moved.code) >> shift_;
            while (!(slots_[t].code == empty_)) t = (t + 1) & mask_;
            slots_[t] = std::move(moved);
            order_[k] = static_cast<std::uint32_t>(t);
        }
    }

    Code empty_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> order_;  // the place of each code, in first-addition order (the first size_)
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    int shift_ = 64;
};
