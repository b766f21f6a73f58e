#pragma once
// The matrix that each photon of the SLAP walk sees.
#include <cstdint>
#include <vector>

#include "matrix/matrix.h"

namespace Backend {

/// The effective matrix of one SLAP computation: the photon matrix (m output modes x n input photons).
class FeedForwardLayers {
public:
    explicit FeedForwardLayers(ComplexMatrix photons) : effective_(std::move(photons)) {}

    /// Brings the matrix up to date for a photon just placed in mode k, the one before it in previousMode (-1
    /// for the first photon), with `counts` the per-mode counts of the prefix, that photon included.
    void update(const std::vector<int>& counts, int k, int previousMode) {}

    /// The matrix in force: row k is what a photon placed in mode k reads.
    const ComplexMatrix& effective() const { return effective_; }
    /// Changes whenever the matrix in force changes.
    uint64_t version() const { return version_; }

private:
    ComplexMatrix effective_;
    uint64_t version_ = 0;
};

}  // namespace Backend
