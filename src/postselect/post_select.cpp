/*
 * Decides whether Fock states pass a parsed post-selection expression, either as they stand or
 * with photons still to come. Each check first finds the tree's largest mode and confirms the
 * state has it, then counts the state's photons per mode into a StateCounts and hands that span to
 * the tree. When `empty` is set, every state passes and the tree is not consulted. The
 * mode-editing methods check ranges in 64 bits before calling into the tree, whose own shifts and
 * permutations are unchecked.
 */
#include "postselect/post_select.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "postselect/grammar.h"
#include "states/annotated_fock_state.h"
#include "states/fock_state.h"

namespace {

/// The per-mode photon counts of a state's modes 0..top, counted from its photon code, on the stack for the
/// modes a photon can occupy (the stack array holds whole blocks of eight up to mode 255, and one slot more).
class StateCounts {
public:
    StateCounts(const FockState& state, int top) : size_(static_cast<std::size_t>(top) + 1) {
        // One slot more than the counts: photons beyond mode `top` land there, so counting takes no branch.
        if (size_ + 1 > local_.size()) {
            // Too many modes for the stack array: the counts live on the heap instead, zeroed
            // including the overflow slot.
            heap_.assign(size_ + 1, 0);
            data_ = heap_.data();
        } else {
            data_ = local_.data();
            // Whole blocks of eight: fixed-size stores, where a memset of a variable length costs more than the
            // few counts it clears.
            for (std::size_t i = 0; i < size_; i += 8) std::memset(data_ + i, 0, 8 * sizeof(int));
        }
        const std::uint8_t* code = state.code();
        const int n = state.n();
        // Clamping sends any photon above `top` to slot size_, which span() leaves out. For
        // example, with top = 2 (size_ 3), a photon in mode 5 increments data_[3].
        for (int i = 0; i < n; ++i) ++data_[std::min<std::size_t>(code[i], size_)];
    }
    StateCounts(const StateCounts&) = delete;
    StateCounts& operator=(const StateCounts&) = delete;

    post_selection::ast::Counts span() const noexcept { return {data_, size_}; }

private:
    std::array<int, FockState::kMaxModes + 8> local_;
    std::vector<int> heap_;
    int* data_;
    std::size_t size_;
};

/// The largest mode of the tree, after checking that the state has it.
int coveredTop(const PostSelect& ps, const FockState& state) {
    // Stays -1 when the tree names no mode, giving a zero-length span.
    int top = -1;
    if (ps.root.isCondition()) {  // the most common expression: no call into the tree
        for (const int mode : ps.root.condition().modes) top = std::max(top, mode);
    } else {
        top = ps.root.maxMode();
    }
    // Rejects the state before any count is read, so evaluation never indexes past the state's
    // modes.
    if (top >= state.m())
        throw std::invalid_argument(
            fmt::format("Post selection expression names mode {} but the state has only {} modes", top, state.m()));
    return top;
}

bool passes(const PostSelect& ps, const FockState& state) {
    if (ps.empty) return true;
    const StateCounts counts(state, coveredTop(ps, state));
    return ps.root.evaluate(counts.span());
}

bool canPass(const PostSelect& ps, const FockState& state, int total_photon_count) {
    if (ps.empty) return true;
    const StateCounts counts(state, coveredTop(ps, state));
    // Photons yet to arrive; this is zero or negative when the state already holds the total or
    // more.
    const std::int64_t missing = static_cast<std::int64_t>(total_photon_count) - state.n();
    const post_selection::ast::PhotonNeed need = ps.root.neededPhotons(counts.span(), missing);
    // A need of 2 photons passes with 3 missing and fails with 1.
    if (need.photons > 0) return need.photons <= missing;
    return !need.rejected;
}

}  // namespace

PostSelect::PostSelect(const std::string& expression) {
    // Only space characters make the expression empty; such input, the empty string included,
    // leaves `empty` true and `root` at its default.
    if (std::all_of(expression.begin(), expression.end(), [](char c) { return c == ' '; })) return;
    empty = false;
    root = post_selection::parseExpression(expression);
    // Sorts the mode lists and checks the tree, so an invalid expression throws here rather than
    // at evaluation.
    root.validate();
}

bool PostSelect::operator()(const FockState& state) const { return passes(*this, state); }

bool PostSelect::operator()(const FockState& state, int total_photon_count) const {
    return canPass(*this, state, total_photon_count);
}

bool PostSelect::operator()(const AnnotatedFockState& state) const { return passes(*this, state.fockState()); }

bool PostSelect::operator()(const AnnotatedFockState& state, int total_photon_count) const {
    return canPass(*this, state.fockState(), total_photon_count);
}

void PostSelect::applyPermutation(const std::vector<int>& perm, int first_mode) {
    if (empty) return;
    if (first_mode < 0)
        throw std::runtime_error(
            fmt::format("In applyPermutation: first mode can't be negative (here is {})", first_mode));
    if (perm.empty()) return;
    const std::set<int> entries(perm.begin(), perm.end());
    // A set of distinct entries whose smallest is 0 and whose largest is size - 1 is exactly
    // 0..size-1.
    if (entries.size() != perm.size() || *entries.rbegin() != static_cast<int>(perm.size()) - 1 || *entries.begin() < 0)
        throw std::runtime_error(fmt::format("In applyPermutation: [{}] is not a permutation", fmt::join(perm, ", ")));
    const auto first = static_cast<std::int64_t>(first_mode);
    const auto last = first + static_cast<std::int64_t>(perm.size());
    // With first_mode 2 and perm [1, 0], mode 2 becomes 3 and mode 3 becomes 2; modes outside [2,
    // 4) stay put.
    for (const int mode : modes()) {
        if (mode < first || mode >= last) continue;
        const std::int64_t moved = first + perm[static_cast<std::size_t>(mode - first)];
        if (moved > INT_MAX)
            throw std::runtime_error(fmt::format(
                "In applyPermutation: mode {} would become {} (above the largest mode {})", mode, moved, INT_MAX));
    }
    root.apply_permutation(perm, first_mode);
}

void PostSelect::shiftModes(int shift) {
    if (empty || shift == 0) return;
    const std::set<int> all = modes();
    if (all.empty()) return;
    const std::int64_t min = *all.begin();
    const std::int64_t max = *all.rbegin();
    // Checked in 64 bits, because ast shift_modes adds without any check.
    if (min + shift < 0)
        throw std::runtime_error(
            fmt::format("Cannot shift modes: min is {}, offset is {} (would result in a negative value)", min, shift));
    if (max + shift > INT_MAX)
        throw std::runtime_error(fmt::format(
            "Cannot shift modes: max is {}, offset is {} (would result in a value above {})", max, shift, INT_MAX));
    root.shift_modes(shift);
}

std::set<int> PostSelect::modes() const {
    std::set<int> out;
    if (!empty) root.collectModes(out);
    return out;
}

bool PostSelect::canComposeWith(const std::vector<int>& modes) const { return empty || root.can_compose_with(modes); }

bool PostSelect::isIndependentWith(const PostSelect& other) const {
    // Two expressions are independent when they name no mode in common.
    if (empty || other.empty) return true;
    const std::set<int> theirs = other.modes();
    for (const int mode : modes())
        if (theirs.count(mode)) return false;
    return true;
}

void PostSelect::merge(const PostSelect& other) {
    if (other.empty) return;
    if (empty) {
        // Deep copy of the other tree; mergeAnd is only for the case where both sides hold a tree.
        root = other.root;
        empty = false;
        return;
    }
    post_selection::ast::mergeAnd(root, other.root);
}

void PostSelect::clear() {
    // Resets the tree as well, because operator== compares `root` even when `empty` is set.
    root = post_selection::ast::Node();
    empty = true;
}

bool PostSelect::operator==(const PostSelect& other) const { return empty == other.empty && root == other.root; }

std::string PostSelect::toString() const { return empty ? std::string() : root.toString(); }
