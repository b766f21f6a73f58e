/*
 * Builds what both SLAP walks share: the photon matrix, the flat subset-amplitude table with its
 * general per-photon step, the same table split by level into real and imaginary planes for the
 * run-time SIMD kernels, and the depth-first walker over output states. A walk starts with only
 * the full-set entry set, to 1 / sqrt(prodnfact). Each placed photon turns the entries with s + 1
 * unplaced photons into those with s, either by subsetStep on the flat table or by combine and
 * then spread on SubsetLevels. OutputWalker gives the order of placements: modes never decrease,
 * and each accepted prefix is visited before its completions.
 */
#include "backends/slap_walk.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

#include "backends/backend_errors.h"
#include "backends/slap_simd.h"

namespace Backend {

void checkSubsetPhotons(int n) {
    if (n > kMaxSubsetPhotons)
        throw std::invalid_argument(
            fmt::format("SLAP: at most {} photons are supported (the subset table is indexed by 32-bit masks), got {}",
                        kMaxSubsetPhotons, n));
}

ComplexMatrix buildPhotonMatrix(const ComplexMatrix& unitary, const FockState& input, int m) {
    // The output states have as many modes as the input and as the feed-forward ranges checked against m: extra
    // rows would be outputs that no state can hold, and their probability would go missing.
    if (unitary.rows() != unitary.cols()) backend_errors::sizesMismatch();
    const int n = input.n();
    ComplexMatrix photons(m, n);
    int j = 0;
    for (int mode = 0; mode < m; ++mode) {
        const int count = input[mode];  // throws "invalid mode" when the input has fewer modes than m
        // A mode holding c photons gives c equal columns, so photon j is numbered in ascending
        // order of input mode.
        for (int c = 0; c < count; ++c, ++j) photons.col(j) = unitary.col(mode);
    }
    // j counts only the photons in modes below m, so a smaller total means some photon lies at or
    // beyond m.
    if (j != n) backend_errors::sizesMismatch();
    return photons;
}

SubsetAmplitudes::SubsetAmplitudes(const FockState& input) : n(input.n()), table(std::size_t{1} << input.n()) {
    table.back() = 1.0 / std::sqrt(input.prodnfact());
}

void subsetStep(const std::complex<double>* row, double factor, std::complex<double>* table, int n, int s) {
    const uint32_t end = uint32_t{1} << n;
    const uint32_t full = end - 1;
    // Starts at the smallest mask with s bits set, 2^s - 1.
    uint32_t t = (uint32_t{1} << s) - 1;
    for (;;) {
        double re = 0.0;
        double im = 0.0;
        // The entries read have s + 1 bits set and are never written in this pass, so the order
        // over t cannot change the results.
        for (uint32_t rest = full & ~t; rest != 0; rest &= rest - 1) {
            const int j = __builtin_ctz(rest);
            const std::complex<double> a = table[t | (uint32_t{1} << j)];
            re += row[j].real() * a.real() - row[j].imag() * a.imag();
            im += row[j].real() * a.imag() + row[j].imag() * a.real();
        }
        table[t] = {re * factor, im * factor};
        // t is 0 only when s is 0; stopping here avoids Gosper's division by low, which would be
        // 0.
        if (t == 0) return;
        // Gosper's step: the next larger mask with as many bits set.
        const uint32_t low = t & (~t + 1);
        const uint32_t ripple = t + low;
        t = (((ripple ^ t) >> 2) / low) | ripple;
        // For example, with n = 3 and s = 1, t runs 1, 2, 4, and the next step gives 8, which
        // equals end.
        if (t >= end) return;
    }
}

SubsetLevels::SubsetLevels(const FockState& input)
    : n_(input.n()),
      stride_(n_ + 1),
      size_(n_ + 1),
      to_(n_ + 1),
      valuesRe_(n_ + 1),
      valuesIm_(n_ + 1),
      rowsRe_(n_),
      rowsIm_(n_) {
    const uint32_t subsets = uint32_t{1} << n_;
    std::vector<std::vector<uint32_t>> masks(n_ + 1);  // each level's masks, ascending
    std::vector<uint32_t> rank(subsets);
    for (uint32_t t = 0; t < subsets; ++t) {
        auto& level = masks[__builtin_popcount(t)];
        rank[t] = static_cast<uint32_t>(level.size());
        level.push_back(t);
    }
    for (int level = 0; level <= n_; ++level) {
        size_[level] = static_cast<int64_t>(masks[level].size());
        // Rounds C(n, L) up to a multiple of 8; for example, C(4, 2) = 6 becomes 8.
        stride_[level] = (size_[level] + 7) & ~7;
    }
    // Subset t of level L is the entry of t minus j, in row j, for each of its L photons j; the entries of a
    // subset holding photon j stay 0 in row j.
    for (int level = 1; level <= n_; ++level) {
        const int64_t below = stride_[level - 1];
        for (const uint32_t t : masks[level])
            for (uint32_t rest = t; rest != 0; rest &= rest - 1) {
                const int j = __builtin_ctz(rest);
                // For example, with n = 2, stride_[1] is 8, and mask 3 sends its value to row 0
                // slot rank[2] = 1 and to row 1 slot rank[1] = 0, so to_[2] = {1, 8}. The targets
                // of one value sit together in ascending j, as spread's `to += fanout` expects.
                to_[level].push_back(static_cast<uint32_t>(j * below + rank[t & ~(1u << j)]));
            }
    }
    for (int depth = 0; depth <= n_; ++depth) {
        valuesRe_[depth].assign(stride_[n_ - depth], 0.0);
        valuesIm_[depth].assign(stride_[n_ - depth], 0.0);
        if (depth < n_) {
            rowsRe_[depth].assign(static_cast<std::size_t>(n_ * stride_[n_ - depth - 1]), 0.0);
            rowsIm_[depth].assign(static_cast<std::size_t>(n_ * stride_[n_ - depth - 1]), 0.0);
        }
    }
    // Depth 0 is level n, whose only subset is the full mask.
    valuesRe_[0][0] = 1.0 / std::sqrt(input.prodnfact());
    spread(0);
}

void SubsetLevels::combine(int depth, const double* wRe, const double* wIm) {
    // The count passed is the padded stride, a multiple of 8. The padding of the rows is zero from
    // assign and no to_ entry points there, so the padded values come out 0.
    const int64_t stride = stride_[n_ - depth];
    slap_simd::levelKernels().combine(wRe, wIm, n_, rowsRe_[depth - 1].data(), rowsIm_[depth - 1].data(), stride,
                                      stride, valuesRe_[depth].data(), valuesIm_[depth].data());
}

void SubsetLevels::spread(int depth) {
    const int level = n_ - depth;
    // Each value of level L goes to L rows, one for each photon its subset holds.
    slap_simd::levelKernels().spread(valuesRe_[depth].data(), valuesIm_[depth].data(), size_[level], level,
                                     to_[level].data(), rowsRe_[depth].data(), rowsIm_[depth].data());
}

OutputWalker::OutputWalker(int m, int n, const FsMask* mask) : m_(m), n_(n), stack_(n), counts_(m), mask_(mask) {
    if (mask_ == nullptr) {
        stack_[0] = 0;
        depth_ = 1;
        counts_[0] = 1;
    } else {
        // Advancing from depth 0 finds the first accepted placement, or leaves depth at 0 when the
        // mask accepts none.
        advance();
    }
}

bool OutputWalker::place() {
    stack_[depth_] = cursor_;
    ++depth_;
    ++counts_[cursor_];
    if (mask_ == nullptr || mask_->matchAllowMissing(counts_, depth_)) return true;
    --depth_;
    --counts_[cursor_];
    // Moving the cursor on makes advance's loop try the next mode at the same depth.
    ++cursor_;
    return false;
}

void OutputWalker::advance() {
    for (;;) {
        // The cursor is not reset after a placement, so the next photon starts in the same mode
        // and modes never decrease. For example, with m = 2 and n = 2, starting from [0] the walk
        // visits [0,0], [0,1], [1], [1,1], then depth 0.
        if (cursor_ < m_ && depth_ < n_) {
            if (place()) return;
            continue;
        }
        if (depth_ == 0) return;
        --depth_;
        // Backtracking resumes one mode past the photon just removed.
        cursor_ = stack_[depth_] + 1;
        --counts_[stack_[depth_]];
    }
}

}  // namespace Backend
