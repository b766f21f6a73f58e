#pragma once
// FockState: n indistinguishable photons in m modes, held as a sorted photon code of one mode byte per photon.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

/// Hash mixing shared by the state types: Boost's 64-bit hash_combine step and its byte-range hash, written out
/// here so that the values do not depend on the Boost release installed.
namespace state_hash {

inline constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    constexpr std::uint64_t k = 0xe9846af9b1a615dULL;
    x ^= x >> 32;
    x *= k;
    x ^= x >> 32;
    x *= k;
    x ^= x >> 28;
    return x;
}

/// s = mix(s + 0x9e3779b9 + v), the 64-bit hash_combine.
inline constexpr std::uint64_t combine(std::uint64_t seed, std::uint64_t value) noexcept {
    return mix(seed + 0x9e3779b9ULL + value);
}

inline std::uint64_t mulx(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // x86-64 is little-endian, which is the byte order the hash is defined in
}

inline std::uint64_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Hash of the bytes p[0, length) with the given seed (the byte-range hash of contiguous char ranges).
inline std::uint64_t bytes(const std::uint8_t* p, std::size_t length, std::uint64_t seed = 0) noexcept {
    constexpr std::uint64_t q = 0x9e3779b97f4a7c15ULL;
    constexpr std::uint64_t k = 0xdf442d22ce4859b9ULL;
    std::uint64_t w = mulx(seed + q, k);
    std::uint64_t h = w ^ length;
    while (length >= 8) {
        w += q;
        h ^= mulx(load64(p) + w, k);
        p += 8;
        length -= 8;
    }
    std::uint64_t v = 0;
    if (length >= 4) {
        v = (load32(p + length - 4) << (8 * (length - 4))) | load32(p);
    } else if (length >= 1) {
        const std::size_t x1 = (length - 1) & 2;
        const std::size_t x2 = length >> 1;
        v = (static_cast<std::uint64_t>(p[x1]) << (8 * x1)) | (static_cast<std::uint64_t>(p[x2]) << (8 * x2)) |
            static_cast<std::uint64_t>(p[0]);
    }
    w += q;
    h ^= mulx(v + w, k);
    return mulx(h + w, k);
}

}  // namespace state_hash

/// The photon code of a state: one byte per photon, its mode index, in non-decreasing order.
///
/// Up to 8 bytes are kept inline in the storage word (unused inline bytes are always zero, so two inline codes
/// of equal length compare as words). Longer codes live in a heap array that the buffer owns (owned flag set) or,
/// for the states a Fock-space array hands out, in that array's buffer (borrowed: flag clear, n > 8), which the
/// buffer neither frees nor may outlive. The size word holds n in bits 0-12 and the owned flag in bit 13; the
/// storage is inline exactly when the whole size word is below 9.
/// Packed to 12 bytes so that a FockState (code and mode count) is 16 bytes, not 24.
class __attribute__((packed, aligned(4))) CodeBuffer {
public:
    static constexpr std::uint32_t kCountMask = 0x1FFF;
    static constexpr std::uint32_t kOwnedFlag = 0x2000;
    static constexpr std::uint32_t kMaxLength = 8191;
    static constexpr std::uint32_t kInlineCapacity = 8;

    CodeBuffer() noexcept { storage_.word = 0; }
    /// `length` bytes all set to `fill`. Throws std::runtime_error beyond 8191 bytes.
    CodeBuffer(std::uint32_t length, std::uint8_t fill);
    /// An owned or inline copy of any code, borrowed ones included.
    CodeBuffer(const CodeBuffer& other);
    CodeBuffer(CodeBuffer&& other) noexcept : storage_(other.storage_), size_(other.size_) {
        other.storage_.word = 0;
        other.size_ = 0;
    }
    CodeBuffer& operator=(const CodeBuffer& other);
    CodeBuffer& operator=(CodeBuffer&& other) noexcept;
    ~CodeBuffer() { release(); }

    /// A code over `length` bytes that belong to someone else: copied inline up to 8 bytes, else pointed to.
    /// The caller's bytes must outlive every state built from it (and must not be changed meanwhile).
    static CodeBuffer borrow(const std::uint8_t* bytes, std::uint32_t length) noexcept {
        CodeBuffer b;
        if (length <= kInlineCapacity) {
            std::memcpy(b.storage_.bytes, bytes, length);
        } else {
            b.storage_.ptr = const_cast<std::uint8_t*>(bytes);  // never written: writers make the code owned first
        }
        b.size_ = length;
        return b;
    }

    /// `length` bytes, inline and zeroed up to 8; beyond, an owned heap array with `room` more bytes after the code,
    /// which the code never reads: for an owner that keeps data of its own beside the code (the tags of a noisy
    /// state). Throws std::runtime_error beyond 8191 bytes.
    static CodeBuffer withRoom(std::uint32_t length, std::uint32_t room);

    /// Frees an owned array, then makes room for `length` bytes (owned array beyond 8, else inline and zeroed).
    /// Throws std::runtime_error beyond 8191 bytes.
    void reset(std::uint32_t length);
    /// Copies a borrowed code into an owned array; no-op for inline and owned codes.
    void makeOwned();

    std::uint32_t size() const noexcept { return size_ & kCountMask; }
    std::uint32_t sizeWord() const noexcept { return size_; }
    bool isInline() const noexcept { return size_ <= kInlineCapacity; }
    bool isOwned() const noexcept { return (size_ & kOwnedFlag) != 0; }
    bool isBorrowed() const noexcept { return size_ > kInlineCapacity && !isOwned(); }

    std::uint8_t* data() noexcept { return isInline() ? storage_.bytes : storage_.ptr; }
    const std::uint8_t* data() const noexcept { return isInline() ? storage_.bytes : storage_.ptr; }
    /// The inline bytes as one little-endian word (only meaningful when inline).
    std::uint64_t inlineWord() const noexcept { return state_hash::load64(storage_.bytes); }
    /// Replaces the inline bytes (only for inline codes; bytes past n must stay zero).
    void setInlineWord(std::uint64_t word) noexcept { std::memcpy(storage_.bytes, &word, 8); }

private:
    void release() noexcept {
        if (size_ & kOwnedFlag) delete[] storage_.ptr;
    }

    union Storage {
        std::uint8_t bytes[8];
        std::uint8_t* ptr;
        std::uint64_t word;
    };
    Storage storage_;
    std::uint32_t size_ = 0;
};

/// n indistinguishable photons in m modes.
///
/// A plain value of 16 bytes: its photon code (CodeBuffer) and the signed 32-bit mode count. States of up to
/// 8 photons never touch the heap. Constructors accept at most 256 modes, 256 photons and 256 photons in one mode;
/// operations that combine states accept up to 8191 photons, every photon staying in modes 0 to 255.
class ParsedBasicState;

class alignas(8) FockState {
public:
    static constexpr int kMaxModes = 256;
    static constexpr int kMaxPhotons = 256;
    static constexpr int kMaxModeIndex = 255;

    /// The empty state: no mode, no photon.
    FockState() noexcept = default;
    /// The vacuum of m modes. Throws std::runtime_error when m > 256 (m is read as unsigned).
    explicit FockState(std::uint32_t m);
    /// n photons in mode 0 of m modes: the first state of natural order. Throws std::runtime_error when m > 256
    /// or n > 256 (both read as unsigned), and std::invalid_argument for photons without any mode.
    FockState(std::uint32_t m, std::uint32_t n);
    /// counts[k] photons in mode k. Throws std::runtime_error beyond 256 modes, for a count outside 0..256
    /// (the first one in mode order) and beyond 256 photons in all, checked in that order.
    explicit FockState(const std::vector<int>& counts);
    /// The state of a read ket text: its counts, with the checks above; then std::runtime_error when the text
    /// gave any mode noise tags or annotations. Defined with the ket reader.
    explicit FockState(const ParsedBasicState& parsed);
    /// Takes `code` as it is (inline, owned or borrowed); the caller guarantees it is sorted and below m.
    FockState(int m, CodeBuffer&& code) noexcept : code_(std::move(code)), m_(m) {}

    FockState(const FockState& other) = default;  // CodeBuffer's copy makes a borrowed code owned
    FockState(FockState&& other) noexcept : code_(std::move(other.code_)), m_(other.m_) { other.m_ = 0; }
    FockState& operator=(const FockState& other) = default;
    FockState& operator=(FockState&& other) noexcept {
        code_ = std::move(other.code_);
        m_ = other.m_;
        return *this;
    }
    ~FockState() = default;

    int m() const noexcept { return m_; }
    int n() const noexcept { return static_cast<int>(code_.size()); }
    /// Photon count of mode mk. Throws std::out_of_range "invalid mode" outside [0, m).
    int operator[](int mk) const;

    /// The n code bytes (mode of each photon, non-decreasing).
    const std::uint8_t* code() const noexcept { return code_.data(); }
    const CodeBuffer& codeBuffer() const noexcept { return code_; }

    bool operator==(const FockState& other) const noexcept {
        if (m_ != other.m_) return false;
        const std::uint32_t n = code_.size();
        if (n != other.code_.size()) return false;
        if (n <= CodeBuffer::kInlineCapacity) return code_.inlineWord() == other.code_.inlineWord();
        return std::memcmp(code_.data(), other.code_.data(), n) == 0;
    }
    bool operator!=(const FockState& other) const noexcept { return !(*this == other); }
    /// By m, then n, then the code bytes compared unsigned (natural order within one m and n).
    bool operator<(const FockState& other) const noexcept {
        if (m_ != other.m_) return m_ < other.m_;
        const std::uint32_t n = code_.size();
        const std::uint32_t on = other.code_.size();
        if (n != on) return n < on;
        if (n <= CodeBuffer::kInlineCapacity) {
            // Big-endian words compare like their bytes; the unused tails are zero in both.
            return __builtin_bswap64(code_.inlineWord()) < __builtin_bswap64(other.code_.inlineWord());
        }
        return std::memcmp(code_.data(), other.code_.data(), n) < 0;
    }

    /// Combination of m, n and the range hash of the code bytes; equal states hash alike whatever their storage.
    std::uint64_t hash() const noexcept {
        std::uint64_t s = state_hash::combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(m_)));
        s = state_hash::combine(s, code_.size());
        return state_hash::combine(s, state_hash::bytes(code_.data(), code_.size()));
    }

    /// Steps to the successor in natural order; false (and back to the first state) after the last one.
    /// A borrowed code is copied into an owned array before it is written. On states wider than 256 modes the
    /// photons step through modes 0 to 255 only, the modes a photon can occupy.
    bool next() {
        const std::uint32_t n = code_.size();
        if (n == 0) return false;
        const auto last = static_cast<std::uint8_t>(m_ > kMaxModes ? kMaxModeIndex : m_ - 1);
        if (n <= CodeBuffer::kInlineCapacity) return nextInline(n, last);
        if (code_.isBorrowed()) code_.makeOwned();
        std::uint8_t* c = code_.data();
        std::uint32_t i = n;
        while (i > 0 && c[i - 1] == last) --i;
        if (i == 0) {
            for (std::uint32_t j = 0; j < n; ++j) c[j] = 0;
            return false;
        }
        const auto mode = static_cast<std::uint8_t>(c[i - 1] + 1);
        for (std::uint32_t j = i - 1; j < n; ++j) c[j] = mode;
        return true;
    }

    // Operations that build new states (fock_state_operations.cpp). Results always own their code. Every photon
    // of a result stays in modes 0 to 255 (the width of a code byte): a result that would move one further is
    // refused with std::overflow_error, as is a mode count beyond the signed 32-bit range.

    /// Modes start, start+step, ... below end, with Python's bounds (negative counts from the end). Throws
    /// std::invalid_argument when step < 1, std::runtime_error for an empty result wider than 256 modes.
    FockState slice(int start, int end, int step) const;
    /// This state with the modes [start, end) replaced by `replacement`'s modes. Throws std::invalid_argument
    /// "invalid FockState to replace in slice" when the replacement's m is not the width of the range.
    FockState set_slice(const FockState& replacement, int start, int end) const;
    /// This state without the listed modes (duplicates count once), rebuilt from counts with the constructor's
    /// limits. Throws std::runtime_error "Mode index to remove out of bound".
    FockState remove_modes(std::vector<std::uint8_t> modes) const;
    /// Tensor product in place, `right`'s modes after this state's; `s *= s` is allowed. On failure this
    /// state is unchanged.
    FockState& operator*=(const FockState& right);
    /// k-fold tensor power: k copies side by side; k = 0 gives the empty state.
    FockState pow(std::uint32_t k) const;
    /// Photon-wise sum of two states of equal m. Throws std::runtime_error on different m or beyond 8191 photons.
    FockState merge(const FockState& other) const;
    /// `other` itself when this state has no photon, else merge(other); for sums that start from nothing.
    FockState mergeOrTake(FockState&& other) const;
    /// Every mode's count capped at `threshold`. Throws std::invalid_argument when threshold < 1.
    FockState threshold_detection(int threshold) const;
    /// One photon in every occupied mode.
    FockState threshold_detection() const;
    /// Product over modes of (count)! as a double. Throws std::overflow_error when not finite.
    double prodnfact() const;
    /// The m per-mode photon counts.
    std::vector<int> modeCounts() const;
    /// Resizes `counts` to m and writes the per-mode photon counts into it.
    void fillModeCounts(std::vector<int>& counts) const;
    /// Mode of photon i. Throws std::out_of_range "photon index out of range".
    int photon2mode(int i) const;
    /// Index of the first photon in `mode`, -1 when the mode is empty. Throws std::out_of_range outside [0, m).
    int mode2photon(int mode) const;

    /// Every distinct split of the photons into consecutive groups of the given sizes, each group a state of m
    /// modes; photons left over after the last group are dropped (partitions.cpp). Order of the lists is not
    /// specified. Throws std::length_error for a negative size, and ResultTooLarge (a std::bad_alloc) before
    /// building when memoryHeadroom() cannot hold the splits together with the Python objects they become.
    std::vector<std::vector<FockState>> partition(const std::vector<int>& sizes) const;

    /// The ket text, "|1,0,2>" (state_printer.cpp).
    std::string str() const;

    /// True when the code lies in a heap array of this state.
    bool ownsCode() const noexcept { return code_.isOwned(); }
    bool borrowsCode() const noexcept { return code_.isBorrowed(); }

protected:
    CodeBuffer& mutableCode() noexcept { return code_; }
    void setModeCount(int m) noexcept { m_ = m; }

private:
    // next() on an inline code as word operations: the photon to step is the last byte that is not `last`;
    // it and every byte after it become its mode plus one. No data-dependent loop.
    bool nextInline(std::uint32_t n, std::uint8_t last) noexcept {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        const std::uint64_t valid = n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1;
        const std::uint64_t word = code_.inlineWord();
        const std::uint64_t differ = (word ^ (ones * last)) & valid;
        if (differ == 0) {
            code_.setInlineWord(0);
            return false;
        }
        const unsigned i = (63u - static_cast<unsigned>(__builtin_clzll(differ))) / 8;  // highest such byte
        const std::uint64_t below = (1ULL << (8 * i)) - 1;
        const std::uint64_t mode = ((word >> (8 * i)) & 0xFF) + 1;
        code_.setInlineWord((word & below) | (ones * mode & valid & ~below));
        return true;
    }

    CodeBuffer code_;
    std::int32_t m_ = 0;
};

/// Tensor product: `left`'s modes, then `right`'s shifted up by left's m; the checks and errors of *=.
FockState operator*(const FockState& left, const FockState& right);

template <>
struct std::hash<FockState> {
    std::size_t operator()(const FockState& s) const noexcept { return s.hash(); }
};

static_assert(sizeof(CodeBuffer) == 12 && sizeof(FockState) == 16, "a state is a code word and two 32-bit words");
