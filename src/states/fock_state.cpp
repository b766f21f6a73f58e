/*
 * Holds the throwing helpers for the state error messages, the storage management of the photon
 * code buffer, and the FockState constructors and per-mode count lookup. A code buffer keeps up to
 * 8 bytes inline, holds an owned heap array, or points at borrowed bytes. Copy, assignment, reset
 * and makeOwned all keep the size word's owned flag in step with whether storage_ holds an array
 * this buffer must free, because release() trusts that flag alone. The constructors check every
 * limit before they write any code byte, then set the mode count.
 */
#include "states/fock_state.h"

#include <fmt/format.h>

#include <stdexcept>

#include "states/fock_state_errors.h"

namespace state_errors {

// Takes a 64-bit count so that a length computed in 64 bits can be reported as it is, before any
// narrowing.
void codeTooLong(std::uint64_t photons) {
    throw std::invalid_argument(
        fmt::format("a state holds at most {} photons, not {}", CodeBuffer::kMaxLength, photons));
}

void sliceStepBelowOne() { throw std::invalid_argument("slice step must be at least 1"); }

void setSliceStep() { throw std::runtime_error("set_slice does not support step!=1"); }

void annotationInNoisyState() { throw std::runtime_error("Can't inject annotation in a NoisyFockState"); }

void tooManyModes() {
    throw std::runtime_error(fmt::format("Fock state size is capped from 0 to {} modes", FockState::kMaxModes));
}

void tooManyPhotons() {
    throw std::runtime_error(fmt::format("Fock state number of photons is capped to {}", FockState::kMaxPhotons));
}

void photonBeyondModeLimit() {
    throw std::overflow_error(fmt::format("FockState photons can only occupy modes 0 to {}", FockState::kMaxModeIndex));
}

void modeCountOverflow() { throw std::overflow_error("FockState mode count exceeds 2147483647"); }

}  // namespace state_errors

CodeBuffer::CodeBuffer(std::uint32_t length, std::uint8_t fill) {
    // Zeroing the word keeps inline bytes past `length` at zero, which equality and ordering rely
    // on when they compare whole words. size_ is still 0, so the release() inside reset frees
    // nothing.
    storage_.word = 0;
    reset(length);
    std::memset(data(), fill, length);
}

// Inline sources are copied as one word, which carries their zero tail. Longer sources, owned or
// borrowed, always get a fresh owned array: a borrowed 20-byte code becomes an owned one with size
// word 20 | 0x2000 = 8212.
CodeBuffer::CodeBuffer(const CodeBuffer& other) {
    storage_.word = 0;
    const std::uint32_t n = other.size();
    if (n <= kInlineCapacity) {
        storage_.word = other.storage_.word;
        size_ = n;
    } else {
        storage_.ptr = new std::uint8_t[n];
        std::memcpy(storage_.ptr, other.storage_.ptr, n);
        size_ = n | kOwnedFlag;
    }
}

CodeBuffer& CodeBuffer::operator=(const CodeBuffer& other) {
    if (this == &other) return *this;
    const std::uint32_t n = other.size();
    if (n <= kInlineCapacity) {
        release();
        storage_.word = other.storage_.word;
        size_ = n;
    } else if (isOwned() && size() == n) {
        std::memcpy(storage_.ptr, other.storage_.ptr, n);  // same length: reuse the array
    } else {
        auto* fresh = new std::uint8_t[n];  // allocate before releasing, so a failure leaves this intact
        std::memcpy(fresh, other.storage_.ptr, n);
        release();
        storage_.ptr = fresh;
        size_ = n | kOwnedFlag;
    }
    return *this;
}

// Takes the other buffer's storage and flag as they are. The other buffer is left empty and
// inline, so its destructor frees nothing and an owned array is freed exactly once.
CodeBuffer& CodeBuffer::operator=(CodeBuffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    storage_ = other.storage_;
    size_ = other.size_;
    other.storage_.word = 0;
    other.size_ = 0;
    return *this;
}

CodeBuffer CodeBuffer::withRoom(std::uint32_t length, std::uint32_t room) {
    if (length > kMaxLength) state_errors::codeTooLong(length);
    CodeBuffer b;
    if (length > kInlineCapacity) {
        // The sum is formed in size_t, so a large `room` cannot wrap a 32-bit addition. The inline
        // branch keeps the zeroed word from the default constructor.
        b.storage_.ptr = new std::uint8_t[std::size_t{length} + room];
        b.size_ = length | kOwnedFlag;
    } else {
        b.size_ = length;
    }
    return b;
}

// The contents are not kept: a new heap array is uninitialised, so callers write all `length`
// bytes themselves, as the constructors here do.
void CodeBuffer::reset(std::uint32_t length) {
    if (length > kMaxLength) state_errors::codeTooLong(length);
    if (length <= kInlineCapacity) {
        release();
        storage_.word = 0;
        size_ = length;
        return;
    }
    // Reusing a same-length owned array leaves its old bytes in place; this is why callers
    // overwrite them.
    if (isOwned() && size() == length) return;
    auto* fresh = new std::uint8_t[length];
    release();
    storage_.ptr = fresh;
    size_ = length | kOwnedFlag;
}

void CodeBuffer::makeOwned() {
    if (!isBorrowed()) return;
    const std::uint32_t n = size();
    auto* fresh = new std::uint8_t[n];
    std::memcpy(fresh, storage_.ptr, n);
    // The borrowed pointer is replaced without being freed, since those bytes belong to another
    // buffer.
    storage_.ptr = fresh;
    size_ = n | kOwnedFlag;
}

FockState::FockState(std::uint32_t m) {
    // A negative mode count converted to uint32 becomes a huge value and is refused here.
    if (m > static_cast<std::uint32_t>(kMaxModes)) state_errors::tooManyModes();
    m_ = static_cast<std::int32_t>(m);
}

FockState::FockState(std::uint32_t m, std::uint32_t n) {
    if (m > static_cast<std::uint32_t>(kMaxModes)) state_errors::tooManyModes();
    if (n > static_cast<std::uint32_t>(kMaxPhotons)) state_errors::tooManyPhotons();
    // Photons need a mode to sit in; without this check a state with bytes not below m would exist.
    if (n > 0 && m == 0) throw std::invalid_argument("photons need at least one mode");
    // Every byte is 0, so all n photons sit in mode 0.
    code_ = CodeBuffer(n, 0);
    m_ = static_cast<std::int32_t>(m);
}

// The checks finish before any byte is written. For example, counts {1,0,2} give total 3 and the
// code 0,2,2. Each k is at most 255 because at most 256 modes pass the check, so k fits in a byte.
FockState::FockState(const std::vector<int>& counts) {
    if (counts.size() > static_cast<std::size_t>(kMaxModes)) state_errors::tooManyModes();
    int total = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const int c = counts[k];
        if (c < 0 || c > kMaxPhotons) {
            throw std::runtime_error(fmt::format("invalid photon count '{}' for mode {}", c, k));
        }
        total += c;  // at most 256 * 256: no overflow
    }
    if (total > kMaxPhotons) state_errors::tooManyPhotons();
    code_.reset(static_cast<std::uint32_t>(total));
    std::uint8_t* out = code_.data();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        std::memset(out, static_cast<int>(k), static_cast<std::size_t>(counts[k]));
        out += counts[k];
    }
    m_ = static_cast<std::int32_t>(counts.size());
}

// The code is sorted, so the scan stops at the first byte above mk. With code 0,2,2, mk = 2 counts
// 2, and mk = 1 stops at index 1 with a count of 0.
int FockState::operator[](int mk) const {
    if (mk < 0 || mk >= m_) throw std::out_of_range("invalid mode");
    const std::uint8_t* c = code_.data();
    const std::uint32_t n = code_.size();
    int count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (c[i] > mk) break;
        count += (c[i] == mk);
    }
    return count;
}
