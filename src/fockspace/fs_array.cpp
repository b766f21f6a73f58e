#include "fockspace/fs_array.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

[[noreturn]] void throwOverflow(int m, int n) {
    throw std::runtime_error(fmt::format("FsArray overflow with m={} n={}", m, n));
}

}  // namespace

FsArray::FsArray(int m, int n, const std::optional<FsMask>& mask) : m_(m), n_(n), count_(0), mask_(mask) {
    // C(n-1, n) photons without a mode would divide by zero, and a masked walk would never end. Every element
    // is built as a state of m modes and n photons: beyond the state limits no element could be.
    if (m < 0 || n < 0 || (m == 0 && n > 0) || m > FockState::kMaxModes || n > FockState::kMaxPhotons)
        throw std::invalid_argument(fmt::format("Invalid FsArray parameters (m={} n={})", m, n));
    count_ = countStates();
}

FsArray::FsArray(const FsArray& other) : m_(other.m_), n_(other.n_), count_(0), mask_(other.mask_) {
    count_ = countStates();
}

FsArray& FsArray::operator=(const FsArray& other) {
    if (this != &other) *this = FsArray(other);
    return *this;
}

uint64_t FsArray::countStates() const {
    if (mask_) {
        const FockState first(static_cast<uint32_t>(m_), static_cast<uint32_t>(n_));  // the state limits
        if (mask_->m() != m_) mask_->match(first);  // raises the mask's incoherent-size error
        uint64_t count = 0;
        mask_->forEachMatch(n_, [&count](const uint8_t*) { ++count; });
        return count;
    }
    if (n_ <= 0) return 1;
    // One or two modes never overflow and would take up to 2^31 steps: C(n, n) = 1 and C(n+1, n) = n + 1.
    if (m_ == 1) return 1;
    if (m_ == 2) return static_cast<uint64_t>(n_) + 1;
    // C(m+n-1, n) by b = b·d/i, exact at every step; the guard is on the product b·d, which overflows within a few
    // million steps from three modes on.
    uint64_t b = 1;
    for (int64_t i = 1; i <= n_; ++i) {
        const uint64_t d = static_cast<uint64_t>(m_) + i - 1;
        if (b > kMax64 / d) throwOverflow(m_, n_);
        b = (b * d) / static_cast<uint64_t>(i);
    }
    return b;
}

uint64_t FsArray::size() const {
    if (n_ == 0) return 0;
    if (count_ > kMax64 / static_cast<uint64_t>(n_)) throwOverflow(m_, n_);
    return count_ * static_cast<uint64_t>(n_);
}

void FsArray::generate() const {
    if (buffer_) return;
    const uint64_t bytes = size();
    FockState fs(static_cast<uint32_t>(m_), static_cast<uint32_t>(n_));
    std::vector<uint8_t> buffer(bytes);
    if (n_ > 0 && count_ > 0) {
        uint8_t* out = buffer.data();
        const size_t n = static_cast<size_t>(n_);
        if (mask_) {
            mask_->forEachMatch(n_, [&out, n](const uint8_t* code) {
                std::memcpy(out, code, n);
                out += n;
            });
        } else {
            uint8_t* const last = out + bytes;
            do {
                std::memcpy(out, fs.code(), n);
                out += n;
            } while (out != last && fs.next());
        }
    }
    // Built with the buffer, when m and n are known to be within the state limits.
    if (!mask_) rank_ = rankTable(m_, n_);
    buffer_ = std::move(buffer);
}

const uint8_t* FsArray::codes() const {
    generate();
    return buffer_->data();
}

const uint8_t* FsArray::stateCode(uint64_t idx) const {
    if (idx >= count_) throw std::out_of_range("index too large");
    return codes() + idx * static_cast<uint64_t>(n_);
}

FockState FsArray::stateAt(uint64_t idx) const {
    const uint32_t n = static_cast<uint32_t>(n_);
    return FockState(m_, n > 0 ? CodeBuffer::borrow(buffer_->data() + idx * n, n) : CodeBuffer());
}

FockState FsArray::operator[](uint64_t idx) const {
    if (idx >= count_) throw std::out_of_range("index too large");
    generate();
    return stateAt(idx);
}

uint64_t FsArray::find(const FockState& fs) const {
    generate();
    if (fs.m() != m_) throw std::invalid_argument("incorrect fock state");
    if (n_ == 0) return fs.n() == 0 && count_ > 0 ? 0 : npos;  // a mask may reject even the vacuum
    if (fs.n() != n_) return npos;
    return findCode(fs.code());
}

uint64_t FsArray::findCode(const uint8_t* code) const {
    const uint8_t* base = codes();
    const size_t n = static_cast<size_t>(n_);
    if (n == 0) return count_ ? 0 : npos;
    if (!mask_) return rankCode(rank_.data(), n, code, n_);
    // Lower bound over the sorted codes, then one equality test.
    uint64_t lo = 0;
    uint64_t len = count_;
    while (len > 0) {
        const uint64_t half = len / 2;
        if (std::memcmp(base + (lo + half) * n, code, n) < 0) {
            lo += half + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return lo < count_ && std::memcmp(base + lo * n, code, n) == 0 ? lo : npos;
}

void FsArray::norm_coefs(std::complex<double>* values, uint64_t length) const {
    if (length < count_)
        throw std::invalid_argument(
            fmt::format("norm_coefs: the array has {} states but only {} values were given", count_, length));
    norm_coefs(values);
}

void FsArray::norm_coefs(std::complex<double>* values) const {
    const uint8_t* code = codes();
    const size_t n = static_cast<size_t>(n_);
    // n is at most 256 once generated: factorials are read from a table built the same way, 2·3·...·L.
    std::array<double, FockState::kMaxPhotons + 1> factorial;
    factorial[0] = 1.0;
    for (size_t l = 1; l <= n; ++l) factorial[l] = l == 1 ? 1.0 : factorial[l - 1] * static_cast<double>(l);
    for (uint64_t i = 0; i < count_; ++i, code += n) {
        double f = 1.0;
        for (size_t p = 0; p < n;) {
            size_t q = p + 1;
            while (q < n && code[q] == code[p]) ++q;
            f *= factorial[q - p];
            p = q;
        }
        values[i] *= std::sqrt(f);
    }
}

FsArray::const_iterator FsArray::begin() const {
    std::unique_ptr<FockState> owned;
    if (!buffer_ && count_ > 0) {
        owned = std::make_unique<FockState>(static_cast<uint32_t>(m_), static_cast<uint32_t>(n_));
        while (!accepts(*owned)) owned->next();
    }
    return const_iterator(this, std::move(owned), 0);
}

FsArray::const_iterator FsArray::end() const { return const_iterator(this, nullptr, count_); }

FockState FsArray::const_iterator::operator*() const { return owned_ ? FockState(*owned_) : array_->stateAt(index_); }

FsArray::const_iterator& FsArray::const_iterator::operator++() {
    if (index_ >= array_->count_) return *this;
    ++index_;
    if (owned_ && index_ < array_->count_) {
        do {
            owned_->next();
        } while (!array_->accepts(*owned_));
    }
    return *this;
}
