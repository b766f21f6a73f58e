#pragma once
// Operations on the weight maps behind FockSpaceFunction and FockSpaceDistribution, shared by both.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "distributions/fs_function.h"

namespace fock_values {

/// Throws distribution_errors::inconsistentModes unless every key has the first key's mode count.
void checkSameModes(const FockWeights& map);
/// Throws std::invalid_argument "Number of states is not consistent with number of probabilities" unless the
/// array holds `values` states.
void checkedSize(const FsArray& fsa, std::size_t values);
/// The state with a code of its own (a state read from an FsArray may borrow the array's).
FockState ownedKey(FockState s);
/// Divides every value by the sum of the values, always or only when the sum is not exactly 1. A sum that
/// overflowed while every value is finite is formed after dividing by the largest magnitude.
void divideBySum(FockWeights& map, bool always);

/// Pairwise product, `a` outside and `b` inside, pairs with |w| >= threshold: the tensor product of the keys
/// (assigned), or their merge (added).
FockWeights pairProduct(const FockWeights& a, const FockWeights& b, bool merge_modes, double threshold);
/// The pruned list product (map_products::listProduct): tensor from the state of no mode (assigned), or merge
/// from the vacuum of the first operand's mode count (added). Empty without operands or when the first is empty.
FockWeights listProduct(const std::vector<const FockWeights*>& operands, bool merge_modes, double threshold);
/// The tensor power n >= 2 at threshold 0. Throws std::invalid_argument when the result would exceed 2^31 - 1
/// modes; a map of states of no mode is not walked n times.
FockWeights power(const FockWeights& map, std::uint64_t n);
/// Every key k replaced by k ⊗ fs, or by fs ⊗ k when `stateFirst`.
FockWeights withState(const FockWeights& map, const FockState& fs, bool stateFirst);

}  // namespace fock_values
