#include "fockspace/fs_mask.h"

#include <fmt/format.h>

#include <stdexcept>

#include "states/fock_state.h"

namespace {

constexpr int kFirstCountChar = '0';
constexpr int kCountChars = 32;  // '0' .. 'O'

[[noreturn]] void throwIncoherentSizes(int mask_m, int state_m) {
    throw std::runtime_error(
        fmt::format("FsMask::match(): incoherent sizes: FsMask m = {} / FockState m = {}", mask_m, state_m));
}

// Reads the per-mode counts of a sorted photon code, for ascending modes only: one pass per condition.
class CodeCounts {
public:
    CodeCounts(const uint8_t* code, int n) : p_(code), end_(code + n) {}
    int operator()(int mode) {
        while (p_ != end_ && *p_ < mode) ++p_;
        int count = 0;
        while (p_ != end_ && *p_ == mode) ++p_, ++count;
        return count;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

FsMask::FsMask(int m, int n, std::vector<std::string> conditions)
    : m_(m), n_(n), conditions_(std::move(conditions)) {
    if (conditions_.empty()) throw std::invalid_argument("FsMask: empty condition list");
    for (const auto& condition : conditions_)
        if (condition.size() != static_cast<size_t>(m)) throw std::invalid_argument("Inconsistent condition length");
    expected_.reserve(conditions_.size() * conditions_.front().size());
    for (const auto& condition : conditions_) {
        for (const char ch : condition) {
            const int code = static_cast<unsigned char>(ch) - kFirstCountChar;
            expected_.push_back(code >= 0 && code < kCountChars ? static_cast<int8_t>(code) : int8_t{-1});
        }
    }
}

FsMask::FsMask(int m, int n, std::vector<std::string> conditions, const std::vector<int>& unbounded_modes)
    : FsMask(m, n, std::move(conditions)) {
    setUnboundedModes(unbounded_modes);
}

void FsMask::setUnboundedModes(const std::vector<int>& unbounded_modes) {
    unbounded_.assign(m_, false);
    for (const int k : unbounded_modes)
        if (k >= 0 && k < m_) unbounded_[k] = true;
}

template <class MakeCounts>
bool FsMask::matchCounts(MakeCounts&& make_counts, int photons, bool allow_missing) const {
    const size_t m = static_cast<size_t>(m_);
    for (size_t c = 0; c < conditions_.size(); ++c) {
        const int8_t* expected = expected_.data() + c * m;
        auto count_of = make_counts();
        // The photons still to come pay for what constrained modes lack.
        int64_t remaining = int64_t{n_} - photons;
        bool ok = !allow_missing || remaining >= 0;
        for (size_t k = 0; ok && k < m; ++k) {
            const int e = expected[k];
            if (e < 0) continue;
            const int count = count_of(static_cast<int>(k));
            if (count == e) continue;
            if (count > e) {
                ok = isUnbounded(static_cast<int>(k));
            } else if (allow_missing) {
                remaining -= e - count;
                ok = remaining >= 0;
            } else {
                ok = false;
            }
        }
        if (ok) return true;
    }
    return false;
}

bool FsMask::matchCode(const uint8_t* code, int n, bool allow_missing) const {
    return matchCounts([code, n] { return CodeCounts(code, n); }, n, allow_missing);
}

bool FsMask::match(const FockState& fs, bool allow_missing) const {
    if (fs.m() != m_) throwIncoherentSizes(m_, fs.m());
    return matchCode(fs.code(), fs.n(), allow_missing);
}

bool FsMask::matchStrict(const std::vector<int>& counts) const {
    if (counts.size() != static_cast<size_t>(m_)) throwIncoherentSizes(m_, static_cast<int>(counts.size()));
    return matchCounts([&counts] { return [&counts](int k) { return counts[k]; }; }, 0, false);
}

bool FsMask::matchAllowMissing(const std::vector<int>& counts, int photons) const {
    if (counts.size() != static_cast<size_t>(m_)) throwIncoherentSizes(m_, static_cast<int>(counts.size()));
    return matchCounts([&counts] { return [&counts](int k) { return counts[k]; }; }, photons, true);
}
