#include "fockspace/fs_mask.h"

#include <fmt/format.h>

#include <algorithm>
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

FsMask::FsMask(int m, int n, std::vector<std::string> conditions) : m_(m), n_(n), conditions_(std::move(conditions)) {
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

bool FsMask::operator==(const FsMask& other) const {
    if (m_ != other.m_ || n_ != other.n_ || conditions_ != other.conditions_) return false;
    // No unbounded list and a list naming no mode are the same mask.
    for (int k = 0; k < m_; ++k)
        if (isUnbounded(k) != other.isUnbounded(k)) return false;
    return true;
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

void FsMask::forEachMatch(int photons, const std::function<void(const uint8_t* code)>& visit) const {
    // The lack a complete state may keep: the mask's photons that it does not have.
    const int64_t budget = int64_t{n_} - photons;
    if (budget < 0 || photons < 0) return;
    const size_t m = static_cast<size_t>(m_);
    const size_t n = static_cast<size_t>(photons);
    const size_t conditions = conditions_.size();
    std::vector<uint8_t> code(std::max<size_t>(n, 1));
    if (m == 0) {
        if (n == 0) visit(code.data());
        return;
    }
    // expected(c, k) = -1 for a free mode; above(c, k) = the photons that constrained modes k and up expect.
    auto expected = [&](size_t c, size_t k) { return int64_t{expected_[c * m + k]}; };
    std::vector<int64_t> above(conditions * (m + 1), 0);
    for (size_t c = 0; c < conditions; ++c)
        for (size_t k = m; k-- > 0;)
            above[c * (m + 1) + k] = above[c * (m + 1) + k + 1] + std::max<int64_t>(expected(c, k), 0);

    // The walk places photon j in a mode at or above the last one, so the modes below the last are final. For
    // every depth and condition: the lack of the final modes, the lack of the last mode, and whether a bounded
    // mode already holds too many photons. A condition can still be met when, with the photons left, the open
    // lack can shrink enough for the total to fit the budget.
    struct Level {
        int64_t final_lack;
        int64_t last_lack;
        bool over;
    };
    std::vector<Level> levels((n + 1) * conditions);
    std::vector<size_t> next(n + 1, 0);          // the mode tried next for photon j
    std::vector<uint32_t> last_count(n + 1, 0);  // photons in the last mode, at each depth
    bool alive = false;
    for (size_t c = 0; c < conditions; ++c) {
        levels[c] = Level{0, std::max<int64_t>(expected(c, 0), 0), false};
        alive = alive || std::max<int64_t>(above[c * (m + 1)] - static_cast<int64_t>(n), 0) <= budget;
    }
    if (!alive) return;
    if (n == 0) {
        visit(code.data());
        return;
    }
    // A photon's mode is one byte: wider masks place photons in modes 0 to 255 only.
    const size_t modes = std::min<size_t>(m, 256);
    size_t j = 0;
    while (true) {
        if (next[j] >= modes) {
            if (j == 0) return;
            ++next[--j];
            continue;
        }
        const size_t v = next[j];
        const size_t last = j == 0 ? 0 : code[j - 1];
        const uint32_t count = v == last ? last_count[j] + 1 : 1;
        const int64_t left = static_cast<int64_t>(n - j - 1);
        const Level* parent = &levels[j * conditions];
        Level* child = &levels[(j + 1) * conditions];
        alive = false;
        for (size_t c = 0; c < conditions; ++c) {
            const int64_t e = expected(c, v);
            Level& level = child[c];
            level.final_lack = v == last ? parent[c].final_lack
                                         : parent[c].final_lack + parent[c].last_lack + above[c * (m + 1) + last + 1] -
                                               above[c * (m + 1) + v];
            level.last_lack = e >= 0 ? std::max<int64_t>(e - count, 0) : 0;
            level.over = parent[c].over || (e >= 0 && count > e && !isUnbounded(static_cast<int>(v)));
            const int64_t open_lack = level.last_lack + above[c * (m + 1) + v + 1];
            alive = alive || (!level.over && level.final_lack + std::max<int64_t>(open_lack - left, 0) <= budget);
        }
        if (!alive) {
            ++next[j];
            continue;
        }
        code[j] = static_cast<uint8_t>(v);
        last_count[j + 1] = count;
        if (j + 1 == n) {
            visit(code.data());
            ++next[j];
        } else {
            ++j;
            next[j] = v;
        }
    }
}
