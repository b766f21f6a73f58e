#pragma once
// FockSpaceDistribution: a normalised probability distribution over perfect Fock states of one mode count.
#include <cstdint>
#include <vector>

#include "distributions/fs_function.h"

/// Probabilities over Fock states of one mode count, each above the threshold it was built or trimmed with (0
/// unless told otherwise) and finite, summing to 1 within rounding. Every operation keeps these invariants, except
/// the constructor told to skip its checks. A plain value.
class FockSpaceDistribution : public FockSpaceValues {
public:
    /// Empty: only what a moved-from distribution is.
    FockSpaceDistribution() = default;
    /// fs with probability 1.
    explicit FockSpaceDistribution(FockState fs);
    /// The values of `probs` above `threshold` under the states of `fsa` in its order, divided by their sum unless
    /// it is exactly 1. Throws std::invalid_argument "Number of states is not consistent with number of
    /// probabilities" or naming a state whose probability is not finite, std::runtime_error "Unable to normalize
    /// an object with only null components" when nothing is kept.
    FockSpaceDistribution(const FsArray& fsa, const std::vector<double>& probs, double threshold);
    /// Takes the function's map. Unless `skip_check`: the mode check, every value finite (std::invalid_argument
    /// naming the state), then trim(threshold). Checks run before anything is taken: on failure the function is
    /// unchanged. With `skip_check` the map is taken as it is, unnormalised.
    FockSpaceDistribution(FockSpaceFunction&& f, bool skip_check, double threshold);
    /// The same from a moved or copied function, always checked.
    FockSpaceDistribution(FockSpaceFunction&& f, double threshold)
        : FockSpaceDistribution(std::move(f), false, threshold) {}
    FockSpaceDistribution(const FockSpaceFunction& f, double threshold);

    /// Erases the entries with probability <= threshold and divides the rest by their sum unless it is exactly 1.
    /// Throws std::runtime_error "Unable to normalize an empty distribution", changing nothing, when no entry is
    /// above the threshold.
    void trim(double threshold);
    /// trim against relative_threshold × the largest probability, always dividing by the sum.
    void trim_relative(double relative_threshold);

    /// Modes merged in consecutive groups of `group_size`, equal results summed, renormalised. Throws
    /// std::invalid_argument "group_size must be positive", "Bad optional access" when empty, and the state limits.
    FockSpaceDistribution group_modes_simplification(int group_size) const;
    /// At most `photon_threshold` photons per mode, equal results summed, renormalised. Throws
    /// std::invalid_argument "detections must be positive" (with entries).
    FockSpaceDistribution photon_threshold_simplification(int photon_threshold) const;

    /// `count` draws by probability from the calling thread's random engine, in draw order; states without a
    /// photon are left out of the candidates when `non_null`. Throws std::runtime_error "Unable to sample from
    /// empty distribution" when there is no candidate, std::bad_alloc when `count` states cannot be held.
    std::vector<FockState> sample(std::uint64_t count, bool non_null) const;

    /// Pairwise product at `threshold` (|w| >= threshold kept): tensor (a later equal key replaces) or merge
    /// (equal keys add), then the mode check and trim(0). Throws "Unable to normalize an empty distribution" for
    /// an empty product.
    static FockSpaceDistribution tensor_product(const FockSpaceDistribution& a, const FockSpaceDistribution& b,
                                                bool merge_modes, double threshold);
    /// The pruned product of the list, then the mode check and trim(0). No operand: {0-mode state: 1} for the
    /// tensor product, "Unable to normalize an empty distribution" for the merge; one operand: a copy; an empty
    /// first operand of a merge: "Bad optional access".
    static FockSpaceDistribution list_tensor_product(const std::vector<const FockSpaceDistribution*>& distributions,
                                                     bool merge_modes, double threshold);
    static FockSpaceDistribution list_tensor_product(const std::vector<FockSpaceDistribution>& distributions,
                                                     bool merge_modes, double threshold);
    /// The n-fold tensor product at threshold 0: {0-mode state: 1} for n = 0, a copy for n = 1. Throws
    /// std::invalid_argument when the result would have more than 2^31 - 1 modes.
    FockSpaceDistribution power(std::uint64_t n) const;

    /// The distribution of a map built by a product or a simplification: the mode check, then trim(0).
    static FockSpaceDistribution finish(FockWeights&& map);

    friend class FockSpaceFunction;

private:
    // Takes the map as it is.
    explicit FockSpaceDistribution(FockWeights&& map) noexcept : FockSpaceValues(std::move(map)) {}
};

/// Tensor product at threshold 0, `a`'s modes first.
FockSpaceDistribution operator*(const FockSpaceDistribution& a, const FockSpaceDistribution& b);
/// Every key k becomes k ⊗ fs (fs ⊗ k), probabilities kept.
FockSpaceDistribution operator*(const FockSpaceDistribution& d, const FockState& fs);
FockSpaceDistribution operator*(const FockState& fs, const FockSpaceDistribution& d);
/// The distribution copied into a function, then the function product.
FockSpaceFunction operator*(const FockSpaceFunction& f, const FockSpaceDistribution& d);
FockSpaceFunction operator*(const FockSpaceDistribution& d, const FockSpaceFunction& f);

template <>
struct fmt::formatter<FockSpaceDistribution> : fmt::formatter<FockSpaceFunction> {};
