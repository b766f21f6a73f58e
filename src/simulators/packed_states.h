#pragma once
// Output states packed into one integer, a bit field of photons per mode, so that merging two states photon-wise
// is adding their codes; and the insertion-ordered sums keyed by such codes that the recombination of group
// distributions accumulates into.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "states/fock_state.h"

/// Packs states of m modes none of whose modes holds more than a known count: mode i in bits [w i, w (i + 1)), w
/// the bit width of that count. Sums of codes stay codes as long as the summed states keep to the count.
template <class Word>
class PackedStates {
public:
    /// Whether states of m modes with at most `maxCount` photons in a mode fit in Word.
    static bool fits(int m, int maxCount) noexcept {
        return m >= 0 && maxCount >= 0 &&
               static_cast<std::int64_t>(m) * widthFor(maxCount) <= static_cast<std::int64_t>(8 * sizeof(Word));
    }

    PackedStates(int m, int maxCount) noexcept
        : m_(m), width_(widthFor(maxCount)), field_((Word{1} << width_) - 1) {}

    /// The code of `s` (of this m, its modes within the count).
    Word pack(const FockState& s) const noexcept {
        Word code = 0;
        const std::uint8_t* bytes = s.code();
        for (int i = 0, n = s.n(); i < n; ++i) code += Word{1} << (width_ * bytes[i]);
        return code;
    }

    /// The state of a code (at most 8191 photons in all).
    FockState unpack(Word code) const {
        std::uint32_t n = 0;
        for (Word rest = code; rest != 0; rest >>= width_) n += static_cast<std::uint32_t>(rest & field_);
        CodeBuffer buffer(n, 0);
        std::uint8_t* bytes = buffer.data();
        for (int mode = 0; code != 0; ++mode, code >>= width_) {
            for (auto c = static_cast<std::uint32_t>(code & field_); c > 0; --c) *bytes++ = static_cast<std::uint8_t>(mode);
        }
        return FockState(m_, std::move(buffer));
    }

private:
    static int widthFor(int maxCount) noexcept {
        return std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(maxCount))));
    }

    int m_;
    int width_;
    Word field_;
};

/// The hash of OrderedSums: codes mixed so that their high bits spread.
struct PackedHash {
    static constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
    std::uint64_t operator()(std::uint64_t code) const noexcept { return code * kOdd; }
    std::uint64_t operator()(unsigned __int128 code) const noexcept {
        return (static_cast<std::uint64_t>(code) ^ (static_cast<std::uint64_t>(code >> 64) * 0xC2B2AE3D27D4EB4FULL)) *
               kOdd;
    }
    std::uint64_t operator()(const FockState& s) const noexcept { return s.hash() * kOdd; }
};

/// The code no packed state has: every field full beyond what any count allows (m w <= bits, w <= 13, so all
/// ones would need m > 1 modes of 2^w - 1 photons each, above the count), or a state of -1 modes.
inline std::uint64_t noCode(std::uint64_t) noexcept { return ~std::uint64_t{0}; }
inline unsigned __int128 noCode(unsigned __int128) noexcept { return ~static_cast<unsigned __int128>(0); }
inline FockState noCode(const FockState&) noexcept { return FockState(-1, CodeBuffer()); }

/// Sums of doubles keyed by codes, walked in the order in which their codes were first added.
///
/// A key first added with v holds 0.0 + v, later additions add in call order. clear() keeps the memory, so that
/// one object serves a run of accumulations without allocating once it has grown to the largest of them.
template <class Code>
class OrderedSums {
public:
    OrderedSums() : empty_(noCode(Code{})) { resize(16); }

    std::size_t size() const noexcept { return order_.size(); }

    void add(const Code& code, double value) {
        for (std::size_t s = PackedHash{}(code) >> shift_;; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.code == code) {
                slot.sum += value;
                return;
            }
            if (slot.code == empty_) {
                if (2 * (order_.size() + 1) > slots_.size()) {
                    grow();
                    add(code, value);
                    return;
                }
                slot.code = code;
                slot.sum = 0.0;
                slot.sum += value;
                order_.push_back(static_cast<std::uint32_t>(s));
                return;
            }
        }
    }

    /// Empties the sums, keeping their memory.
    void clear() noexcept {
        for (const std::uint32_t s : order_) slots_[s].code = empty_;
        order_.clear();
    }

    /// Calls visit(code, sum) for every key in first-insertion order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const std::uint32_t s : order_) visit(slots_[s].code, slots_[s].sum);
    }

private:
    struct Slot {
        Code code;
        double sum;
    };

    [[gnu::noinline]] void grow() { resize(2 * slots_.size()); }

    // Power-of-two table, linearly probed from the high bits of the hash, at most half full.
    void resize(std::size_t count) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(count, Slot{empty_, 0.0}));
        mask_ = count - 1;
        shift_ = 64 - std::countr_zero(count);
        std::vector<std::uint32_t> oldOrder = std::exchange(order_, {});
        order_.reserve(count / 2);
        for (const std::uint32_t s : oldOrder) {
            std::size_t t = PackedHash{}(old[s].code) >> shift_;
            while (!(slots_[t].code == empty_)) t = (t + 1) & mask_;
            slots_[t] = std::move(old[s]);
            order_.push_back(static_cast<std::uint32_t>(t));
        }
    }

    Code empty_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> order_;  // slot of each key, in first-insertion order
    std::size_t mask_ = 0;
    int shift_ = 64;
};
