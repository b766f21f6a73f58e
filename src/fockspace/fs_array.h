#pragma once
// FsArray: every state of m modes and n photons, in natural order, optionally restricted by a mask.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fockspace/counting.h"
#include "fockspace/fs_mask.h"
#include "states/fock_state.h"

/// The Fock space of m modes and exactly n photons, enumerated in natural order (photon codes ascending,
/// compared as unsigned bytes), keeping only the states the mask accepts (allow-missing test) when there is one.
///
/// The array can be walked without memory, or generated once into one contiguous buffer of count × n code bytes,
/// after which indexing is constant time; find ranks a code from a small binomial table when there is no mask,
/// and is a binary search over the buffer otherwise. Generation is lazy, also inside the
/// read-only operations, so an array shared between threads must be generated first.
///
/// States handed out from the buffer (indexing, iteration of a generated array) copy codes of up to 8 photons
/// inline and borrow longer ones from the buffer: such a state is valid only while the array lives (its copies
/// own their code).
class FsArray {
public:
    class const_iterator;

    /// Counts the space (enumerating the accepted states when there is a mask). Throws std::invalid_argument
    /// "Invalid FsArray parameters (m={} n={})" for negative sizes and for photons without any mode,
    /// std::runtime_error "FsArray overflow with m={} n={}" when the unmasked count does not fit in 64 bits,
    /// and the state constructor's or the mask's std::runtime_error for a masked array out of their limits.
    FsArray(int m, int n, const std::optional<FsMask>& mask = std::nullopt);
    /// Copies m, n and the mask and counts again; the copy starts ungenerated.
    FsArray(const FsArray& other);
    FsArray(FsArray&& other) noexcept = default;
    FsArray& operator=(const FsArray& other);
    FsArray& operator=(FsArray&& other) noexcept = default;
    ~FsArray() = default;

    uint64_t count() const { return count_; }
    int m() const { return m_; }
    int n() const { return n_; }
    const std::optional<FsMask>& mask() const { return mask_; }
    bool generated() const { return buffer_.has_value(); }

    /// Bytes of the generated buffer (count × n). Throws std::runtime_error "FsArray overflow with m={} n={}".
    uint64_t size() const;
    /// Builds the buffer once. Throws the overflow error and the state constructor's limits.
    void generate() const;

    /// Index of fs, or npos when the array does not hold it. Throws std::invalid_argument "incorrect fock state"
    /// when fs has another mode count.
    uint64_t find(const FockState& fs) const;
    /// find() on n code bytes of this array's mode count.
    uint64_t findCode(const uint8_t* code) const;
    /// State idx (borrowing the buffer when n > 8). Throws std::out_of_range "index too large".
    FockState operator[](uint64_t idx) const;
    /// The n code bytes of state idx inside the buffer. Throws std::out_of_range "index too large".
    const uint8_t* stateCode(uint64_t idx) const;
    /// The whole generated buffer: state i at bytes i·n to i·n + n - 1.
    const uint8_t* codes() const;

    /// Multiplies values[i] by sqrt(prod over modes of (photons in the mode)!) of state i, for every state.
    /// The caller supplies at least count() values.
    void norm_coefs(std::complex<double>* values) const;
    /// As above, after checking that `length` values are enough: std::invalid_argument otherwise.
    void norm_coefs(std::complex<double>* values, uint64_t length) const;

    const_iterator begin() const;
    const_iterator end() const;

private:
    uint64_t countStates() const;
    bool accepts(const FockState& fs) const { return !mask_ || mask_->matchCode(fs.code(), fs.n(), true); }
    FockState stateAt(uint64_t idx) const;

    mutable std::optional<std::vector<uint8_t>> buffer_;
    int32_t m_;
    int32_t n_;
    uint64_t count_;
    std::optional<FsMask> mask_;
    // Unmasked arrays, once generated: rankTable(m, n), which ranks a code in O(n) without reading the buffer.
    mutable std::vector<uint64_t> rank_;

    friend class const_iterator;
};

/// Walks an FsArray in natural order. Made on an ungenerated array, it steps a state of its own and keeps doing so
/// even when the array is generated meanwhile; otherwise it reads the buffer. The array must outlive it.
class FsArray::const_iterator {
public:
    const_iterator(const_iterator&& other) noexcept = default;
    const_iterator& operator=(const_iterator&& other) noexcept = default;
    ~const_iterator() = default;

    /// The current state; one read from the buffer borrows it when n > 8.
    FockState operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return array_ == other.array_ && index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }
    uint64_t index() const { return index_; }

private:
    friend class FsArray;
    const_iterator(const FsArray* array, std::unique_ptr<FockState> owned, uint64_t index)
        : array_(array), owned_(std::move(owned)), index_(index) {}

    const FsArray* array_;
    std::unique_ptr<FockState> owned_;
    uint64_t index_;
};
