#pragma once
// FsMap: the transitions between the (n-1)-photon and the n-photon layer, and the SLOS layer step over them.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fockspace/fs_array.h"
#include "matrix/matrix.h"

/// For every parent state p (n-1 photons) and mode k, the index in the current array (n photons) of p plus one
/// photon in mode k, or npos when the current array does not hold it.
///
/// The table is one dense block of parent count × m entries of the narrowest little-endian width that holds every
/// current index plus the all-0xFF npos, so the layer step reads it in one sequential pass. It is built lazily,
/// also by the read-only operations. The map refers to both arrays: they must outlive it.
class FsMap {
public:
    /// Throws std::invalid_argument when the current array has no photon or when the parent array is not the
    /// array of the same modes with one photon less; builds the table at once when `generate` is true.
    FsMap(const FsArray& fsa_current, const FsArray& fsa_parent, bool generate = false);
    /// As above with generate true, building the table in `storage`: its capacity is reused (a caller that
    /// steps through growing layers reserves the largest table once), its contents are not read.
    FsMap(const FsArray& fsa_current, const FsArray& fsa_parent, std::vector<uint8_t>&& storage);

    /// The table's storage, for a later map to reuse; this map builds its table again when next used.
    std::vector<uint8_t> releaseStorage();

    /// Builds the table once (generating both arrays); later calls return at once.
    void generate() const;
    /// The current index of parent parent_idx plus a photon in `mode`, or npos. No range check.
    uint64_t lookup(uint64_t parent_idx, int mode) const;
    /// lookup() after checking its arguments: std::out_of_range "mode id too large" or "idx too large".
    uint64_t get(uint64_t idx, int mk) const;

    /// One SLOS step: out[c] = sum over the parents p of c below in.size() and the modes j < modes with
    /// c = p + a photon in j, of in[p] × U(j, col). All of out is written. Throws std::invalid_argument before
    /// writing anything when modes is not in 1..m, col is not below modes, U has not `modes` columns or fewer
    /// than `modes` rows, in holds more values than there are parent states, out fewer than there are current
    /// states, or in and out overlap.
    void compute_slos_layer(Backend::MatrixView<const std::complex<double>> U, int modes, unsigned col,
                            std::span<std::complex<double>> out, std::span<const std::complex<double>> in) const;

    uint64_t count() const { return parent_count_; }  ///< the number of parent states (rows of the table)
    uint64_t currentCount() const { return current_->count(); }
    uint64_t size() const { return static_cast<uint64_t>(m_) * parent_count_ * static_cast<uint64_t>(width_); }
    int m() const { return m_; }
    int n() const { return parent_n_; }  ///< the parent photon count
    int entryWidth() const { return width_; }

private:
    /// The table of two unmasked arrays, computed from index arithmetic alone.
    void generateUnmasked() const;
    /// The layer step of two unmasked arrays without a table, on (re, im) pairs: the column and its turned copy.
    void stepUnmasked(const double* u, const double* turned, size_t modes, const double* in, uint64_t in_len,
                      double* out) const;
    int32_t width_;
    uint64_t parent_count_;
    int32_t m_;
    int32_t parent_n_;
    mutable std::optional<std::vector<uint8_t>> table_;
    mutable std::vector<uint8_t> spare_;  // storage handed in for the next build
    const FsArray* current_;
    const FsArray* parent_;
};
