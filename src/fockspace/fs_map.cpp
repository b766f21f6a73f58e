#include "fockspace/fs_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Readable past the last entry by a whole 8-byte load.
constexpr size_t kTablePadding = 8;

int entryWidthFor(uint64_t current_count) {
    // Base-256 digits of count + 1: every index fits and still differs from the all-0xFF npos.
    uint64_t x = current_count + 1;
    int width = 0;
    do {
        ++width;
        x >>= 8;
    } while (x != 0);
    return width;
}

template <int W>
inline uint64_t loadEntry(const uint8_t* p) {
    if constexpr (W == 1) {
        return *p;
    } else {
        // x86-64 is little-endian, the table's byte order; the padding makes the wide load safe at the end.
        uint64_t v;
        if constexpr (W <= 4) {
            uint32_t v32;
            std::memcpy(&v32, p, 4);
            v = v32;
        } else {
            std::memcpy(&v, p, 8);
        }
        if constexpr (W < 8 && W != 4) v &= (uint64_t{1} << (8 * W)) - 1;
        return v;
    }
}

/// The suffix counts of the next state in natural order (S[i] = photons in modes i and above, m modes): the last
/// count that can still grow is raised and the ones after it are cleared.
inline void nextSuffixCounts(std::vector<uint32_t>& S, size_t m) {
    for (size_t q = m - 1; q >= 1; --q) {
        if (S[q] < S[q - 1]) {
            ++S[q];
            std::fill(S.begin() + static_cast<std::ptrdiff_t>(q) + 1, S.begin() + static_cast<std::ptrdiff_t>(m), 0);
            return;
        }
    }
}

template <int W>
constexpr uint64_t kEmptyEntry = W == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * W)) - 1;

// The column of U as (re, im) pairs and as (-im, re) pairs, so that a * u = a.re * u + a.im * (-u.im, u.re)
// is two products and one sum per transition, with the plain formula's rounding.
struct Column {
    std::array<double, 2 * FockState::kMaxModes> u;
    std::array<double, 2 * FockState::kMaxModes> turned;
};

template <int W>
void slosStep(const uint8_t* table, size_t m, size_t modes, const Column& column, const double* in, uint64_t in_len,
              double* out) {
#if defined(__SSE2__)
    for (uint64_t i = 0; i < in_len; ++i, table += m * W) {
        const __m128d ar = _mm_set1_pd(in[2 * i]);
        const __m128d ai = _mm_set1_pd(in[2 * i + 1]);
        for (size_t j = 0; j < modes; ++j) {
            const uint64_t c = loadEntry<W>(table + j * W);
            if (c == kEmptyEntry<W>) continue;
            const __m128d w = _mm_add_pd(_mm_mul_pd(ar, _mm_loadu_pd(&column.u[2 * j])),
                                         _mm_mul_pd(ai, _mm_loadu_pd(&column.turned[2 * j])));
            _mm_storeu_pd(out + 2 * c, _mm_add_pd(_mm_loadu_pd(out + 2 * c), w));
        }
    }
#else
    for (uint64_t i = 0; i < in_len; ++i, table += m * W) {
        const double ar = in[2 * i];
        const double ai = in[2 * i + 1];
        for (size_t j = 0; j < modes; ++j) {
            const uint64_t c = loadEntry<W>(table + j * W);
            if (c == kEmptyEntry<W>) continue;
            out[2 * c] += ar * column.u[2 * j] + ai * column.turned[2 * j];
            out[2 * c + 1] += ar * column.u[2 * j + 1] + ai * column.turned[2 * j + 1];
        }
    }
#endif
}

}  // namespace

FsMap::FsMap(const FsArray& fsa_current, const FsArray& fsa_parent, bool generate)
    : width_(entryWidthFor(fsa_current.count())),
      parent_count_(fsa_parent.count()),
      m_(fsa_current.m()),
      parent_n_(fsa_current.n() - 1),
      current_(&fsa_current),
      parent_(&fsa_parent) {
    if (fsa_current.n() < 1) throw std::invalid_argument("FsMap: the current array has no photon");
    if (fsa_parent.m() != m_ || fsa_parent.n() != parent_n_)
        throw std::invalid_argument(
            fmt::format("FsMap: the parent array (m={} n={}) must have the current array's {} modes and {} photons",
                        fsa_parent.m(), fsa_parent.n(), m_, parent_n_));
    if (generate) this->generate();
}

FsMap::FsMap(const FsArray& fsa_current, const FsArray& fsa_parent, std::vector<uint8_t>&& storage)
    : FsMap(fsa_current, fsa_parent, false) {
    spare_ = std::move(storage);
    generate();
}

std::vector<uint8_t> FsMap::releaseStorage() {
    std::vector<uint8_t> storage = table_ ? std::move(*table_) : std::move(spare_);
    table_.reset();
    spare_ = {};
    return storage;
}

void FsMap::generateUnmasked() const {
    const size_t m = static_cast<size_t>(m_);
    const size_t w = static_cast<size_t>(width_);
    // Appended row by row into reserved room, so that every page is written once.
    const size_t row_bytes = m * w;
    std::vector<uint8_t> table = std::move(spare_);
    table.clear();
    table.reserve(parent_count_ * row_bytes + kTablePadding);
    std::vector<uint8_t> row(row_bytes + kTablePadding);
    // T[i][k] = C(m - i + k, k). A state's index in its layer is sum over i >= 1 of T[i][S_i - 1], S_i the photons
    // in modes i and above, whatever the photon count: the child through mode 0 has the parent's index, and
    // moving the added photon from mode j - 1 to mode j moves the child T[j + 1][S_j] places on (1 into the last
    // mode). The parents are walked in natural order on their suffix counts, without reading either array.
    const std::vector<uint64_t> T = placementTable(m_, parent_n_ + 1);
    const size_t cols = static_cast<size_t>(parent_n_) + 1;
    std::vector<uint32_t> S(m + 1, 0);
    S[0] = static_cast<uint32_t>(parent_n_);
    for (uint64_t p = 0; p < parent_count_; ++p) {
        uint64_t child = p;
        uint8_t* entry = row.data();
        for (size_t j = 0; j < m; ++j, entry += w) {
            // Little-endian and padded: the whole word lands, and the next entry overwrites its spill.
            std::memcpy(entry, &child, 8);
            child += j + 2 < m ? T[(j + 2) * cols + S[j + 1]] : 1;
        }
        table.insert(table.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(row_bytes));
        nextSuffixCounts(S, m);
    }
    table.resize(table.size() + kTablePadding, 0xFF);
    table_ = std::move(table);
}

void FsMap::stepUnmasked(const double* u, const double* turned, size_t modes, const double* in, uint64_t in_len,
                         double* out) const {
    // The walk of generateUnmasked, adding each contribution where the table would have sent it, in the same
    // order and with the same operations as the table step.
    const size_t m = static_cast<size_t>(m_);
    const std::vector<uint64_t> T = placementTable(m_, parent_n_ + 1);
    const size_t cols = static_cast<size_t>(parent_n_) + 1;
    std::vector<uint32_t> S(m + 1, 0);
    S[0] = static_cast<uint32_t>(parent_n_);
    for (uint64_t p = 0; p < in_len; ++p) {
        uint64_t child = p;
#if defined(__SSE2__)
        const __m128d ar = _mm_set1_pd(in[2 * p]);
        const __m128d ai = _mm_set1_pd(in[2 * p + 1]);
        for (size_t j = 0; j < modes; ++j) {
            const __m128d w =
                _mm_add_pd(_mm_mul_pd(ar, _mm_loadu_pd(u + 2 * j)), _mm_mul_pd(ai, _mm_loadu_pd(turned + 2 * j)));
            _mm_storeu_pd(out + 2 * child, _mm_add_pd(_mm_loadu_pd(out + 2 * child), w));
            child += j + 2 < m ? T[(j + 2) * cols + S[j + 1]] : 1;
        }
#else
        const double ar = in[2 * p];
        const double ai = in[2 * p + 1];
        for (size_t j = 0; j < modes; ++j) {
            out[2 * child] += ar * u[2 * j] + ai * turned[2 * j];
            out[2 * child + 1] += ar * u[2 * j + 1] + ai * turned[2 * j + 1];
            child += j + 2 < m ? T[(j + 2) * cols + S[j + 1]] : 1;
        }
#endif
        nextSuffixCounts(S, m);
    }
}

void FsMap::generate() const {
    if (table_) return;
    if (!current_->mask() && !parent_->mask()) {
        // Within the state limits, as the generated arrays would be (the layer step relies on m <= 256).
        if (m_ > FockState::kMaxModes || parent_n_ >= FockState::kMaxPhotons) current_->generate();
        generateUnmasked();
        return;
    }
    const uint8_t* current = current_->codes();
    const uint8_t* parent = parent_->codes();
    const uint64_t current_count = current_->count();
    const size_t n = static_cast<size_t>(parent_n_) + 1;
    const size_t m = static_cast<size_t>(m_);
    const size_t w = static_cast<size_t>(width_);

    std::vector<uint8_t> table = std::move(spare_);
    table.assign(parent_count_ * m * w + kTablePadding, 0xFF);

    // Removing a photon of one mode keeps natural order: as the current states ascend, their parents through
    // mode k ascend too. One forward cursor per mode over the parent array finds every parent in a single pass,
    // comparing a parent with the current code around the removed photon j.
    std::array<uint64_t, FockState::kMaxModes> cursor{};  // m <= 256 once the arrays are generated
    const size_t length = n - 1;
    const auto compare = [length](const uint8_t* parent_code, const uint8_t* code, size_t j) {
        for (size_t b = 0; b < j; ++b)
            if (parent_code[b] != code[b]) return parent_code[b] < code[b] ? -1 : 1;
        for (size_t b = j; b < length; ++b)
            if (parent_code[b] != code[b + 1]) return parent_code[b] < code[b + 1] ? -1 : 1;
        return 0;
    };
    for (uint64_t i = 0; i < current_count; ++i) {
        const uint8_t* code = current + i * n;
        for (size_t j = 0; j < n; ++j) {
            if (j + 1 < n && code[j + 1] == code[j]) continue;  // once per occupied mode, at its last photon
            uint64_t& p = cursor[code[j]];
            int order = -1;
            while (p < parent_count_ && (order = compare(parent + p * length, code, j)) < 0) ++p;
            if (order != 0) continue;
            uint8_t* entry = table.data() + (p * m + code[j]) * w;
            for (size_t b = 0; b < w; ++b) entry[b] = static_cast<uint8_t>(i >> (8 * b));
            ++p;
        }
    }
    table_ = std::move(table);
}

uint64_t FsMap::lookup(uint64_t parent_idx, int mode) const {
    generate();
    if (width_ == 0) return npos;
    const uint8_t* entry = table_->data() + (parent_idx * static_cast<uint64_t>(m_) + mode) * width_;
    uint64_t value = 0;
    bool empty = true;
    for (int b = 0; b < width_; ++b) {
        value |= static_cast<uint64_t>(entry[b]) << (8 * b);
        empty = empty && entry[b] == 0xFF;
    }
    return empty ? npos : value;
}

uint64_t FsMap::get(uint64_t idx, int mk) const {
    if (mk < 0 || mk >= m_) throw std::out_of_range("mode id too large");
    if (idx >= parent_count_) throw std::out_of_range("idx too large");
    return lookup(idx, mk);
}

void FsMap::compute_slos_layer(Backend::MatrixView<const std::complex<double>> U, int modes, unsigned col,
                               std::span<std::complex<double>> out, std::span<const std::complex<double>> in) const {
    if (modes < 1 || modes > m_)
        throw std::invalid_argument(fmt::format("compute_slos_layer: modes={} must be in 1..{}", modes, m_));
    if (col >= static_cast<unsigned>(modes))
        throw std::invalid_argument(fmt::format("compute_slos_layer: col={} must be below modes={}", col, modes));
    if (U.cols != modes || U.rows < modes || U.stride < U.cols || U.data == nullptr)
        throw std::invalid_argument(
            fmt::format("compute_slos_layer: U must have at least {} rows of {} columns", modes, modes));
    const uint64_t in_len = in.size();
    const uint64_t out_len = out.size();
    if (in_len > parent_count_)
        throw std::invalid_argument(
            fmt::format("compute_slos_layer: in has {} values, more than the {} parent states", in_len, parent_count_));
    if (out_len < current_->count())
        throw std::invalid_argument(
            fmt::format("compute_slos_layer: out has {} values, fewer than the {} states", out_len, current_->count()));
    // out is cleared before in is read.
    const auto address = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    if (in_len > 0 && address(in.data()) < address(out.data() + out_len) &&
        address(out.data()) < address(in.data() + in_len))
        throw std::invalid_argument("compute_slos_layer: in and out must not overlap");
    // Two unmasked arrays need no table: the children's indices follow from the parents' by arithmetic.
    const bool unmaskedWithoutTable = !table_ && !current_->mask() && !parent_->mask();
    if (unmaskedWithoutTable) {
        // Within the state limits, as the generated arrays would be (the column holds at most 256 modes).
        if (m_ > FockState::kMaxModes || parent_n_ >= FockState::kMaxPhotons) current_->generate();
    } else {
        generate();
    }

    // One column of U, gathered once: modes <= m <= 256 once the arrays are generated.
    Column column;
    for (int j = 0; j < modes; ++j) {
        const std::complex<double> u = U(j, col);
        column.u[2 * j] = u.real();
        column.u[2 * j + 1] = u.imag();
        column.turned[2 * j] = -u.imag();
        column.turned[2 * j + 1] = u.real();
    }
    std::fill(out.begin(), out.end(), std::complex<double>(0.0, 0.0));

    // std::complex arrays are arrays of (re, im) pairs.
    const double* a = reinterpret_cast<const double*>(in.data());
    double* b = reinterpret_cast<double*>(out.data());
    if (unmaskedWithoutTable) {
        stepUnmasked(column.u.data(), column.turned.data(), static_cast<size_t>(modes), a, in_len, b);
        return;
    }
    const uint8_t* table = table_->data();
    const size_t m = static_cast<size_t>(m_);
    const size_t k = static_cast<size_t>(modes);
    switch (width_) {
        case 1: slosStep<1>(table, m, k, column, a, in_len, b); break;
        case 2: slosStep<2>(table, m, k, column, a, in_len, b); break;
        case 3: slosStep<3>(table, m, k, column, a, in_len, b); break;
        case 4: slosStep<4>(table, m, k, column, a, in_len, b); break;
        case 5: slosStep<5>(table, m, k, column, a, in_len, b); break;
        case 6: slosStep<6>(table, m, k, column, a, in_len, b); break;
        case 7: slosStep<7>(table, m, k, column, a, in_len, b); break;
        default: slosStep<8>(table, m, k, column, a, in_len, b); break;
    }
}
