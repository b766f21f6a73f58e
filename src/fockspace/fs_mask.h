#pragma once
// Per-mode photon-count conditions that restrict a Fock space.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FockState;

/// A set of per-mode conditions on the states of m modes; a state matches when it matches any condition.
/// Character k of a condition constrains mode k: the 32 characters '0' to 'O' expect (character - '0') photons,
/// every other byte leaves the mode free. An unbounded mode may hold more photons than its condition expects.
/// Matching never changes the mask, so concurrent matches on one mask are safe.
class FsMask {
public:
    /// Throws std::invalid_argument "FsMask: empty condition list" or "Inconsistent condition length".
    FsMask(int m, int n, std::vector<std::string> conditions);
    /// As above, then setUnboundedModes(unbounded_modes).
    FsMask(int m, int n, std::vector<std::string> conditions, const std::vector<int>& unbounded_modes);

    /// Replaces the unbounded modes; values outside 0 to m-1 are ignored.
    void setUnboundedModes(const std::vector<int>& unbounded_modes);

    /// Whether fs matches a condition: with allow_missing, fs may still lack photons up to the mask's n
    /// (matchAllowMissing), otherwise its counts must match exactly (matchStrict).
    /// Throws std::runtime_error when fs has another mode count than the mask.
    bool match(const FockState& fs, bool allow_missing = true) const;
    /// match() on a photon code (n ascending mode bytes, all below m); allocates nothing.
    bool matchCode(const uint8_t* code, int n, bool allow_missing = true) const;
    /// Whether the per-mode counts satisfy a condition exactly (unbounded modes may exceed it).
    bool matchStrict(const std::vector<int>& counts) const;
    /// Whether a partial state (per-mode counts of its `photons` photons) can still grow into a match of n photons.
    bool matchAllowMissing(const std::vector<int>& counts, int photons) const;
    /// Calls visit(code) with the photon code of every state of m modes and `photons` photons that match() accepts
    /// with allow_missing, in natural order. A branch of the walk is left as soon as no condition can be met by
    /// the photons still to place, so the cost follows the accepted states rather than the whole space.
    void forEachMatch(int photons, const std::function<void(const uint8_t* code)>& visit) const;

    /// Same m, n, conditions in the same order and unbounded modes.
    bool operator==(const FsMask& other) const;

    int m() const { return m_; }
    int n() const { return n_; }
    const std::vector<std::string>& conditions() const { return conditions_; }
    bool isUnbounded(int mode) const { return !unbounded_.empty() && unbounded_[mode]; }

private:
    template <class CountOf>
    bool matchCounts(CountOf&& count_of, int photons, bool allow_missing) const;

    int32_t m_;
    int32_t n_;
    std::vector<std::string> conditions_;
    std::vector<bool> unbounded_;  // empty, or m flags
    // conditions × m expected counts, -1 for a free mode: the characters decoded once.
    std::vector<int8_t> expected_;
};
