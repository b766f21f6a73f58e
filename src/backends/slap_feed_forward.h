#pragma once
// Feed-forward for SLAP: configurators that pick a block for later modes from the photon counts of measured
// modes, fixed blocks, and the matrix that each photon of the walk sees under them.
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "matrix/matrix.h"

namespace Backend {

/// A feed-forward configurator: the photon counts of the measured modes first_measured_mode to
/// last_measured_mode (the detection pattern) select the block that acts from first_configured_mode on; a
/// pattern that is not a key of the map selects the default block. Immutable once built.
class ConfiguratorMap {
public:
    using Pattern = std::vector<int>;
    using Map = std::map<Pattern, ComplexMatrix>;  // ordered by lexicographic comparison of the patterns

    /// Throws std::invalid_argument when last_measured_mode < first_measured_mode, or when a key (in map order)
    /// does not hold last_measured_mode - first_measured_mode + 1 counts. Nothing else is checked here.
    ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode, Map map,
                    ComplexMatrix default_unitary);

    /// The block mapped to the pattern, else the default one.
    const ComplexMatrix& operator[](const Pattern& detection) const;
    /// True when the pattern is not a key of the map.
    bool is_default(const Pattern& detection) const { return map_.find(detection) == map_.end(); }

    int first_measured_mode() const { return first_measured_mode_; }
    int last_measured_mode() const { return last_measured_mode_; }
    int first_configured_mode() const { return first_configured_mode_; }
    const Map& map() const { return map_; }
    const ComplexMatrix& default_unitary() const { return default_unitary_; }

private:
    int first_measured_mode_;
    int last_measured_mode_;
    int first_configured_mode_;
    Map map_;
    ComplexMatrix default_unitary_;
};

/// A block that acts on modes first_mode to first_mode + size - 1 whatever the outcome.
struct FixedBlock {
    ComplexMatrix block;
    int first_mode = 0;
};

/// One entry of a SLAP back-end's feed-forward list.
using FeedForwardEntry = std::variant<ConfiguratorMap, FixedBlock>;

/// Throws backend_errors::matrixTooBig (std::runtime_error) unless every mode the entry reads or
/// writes lies below m.
void checkFitsModes(const FeedForwardEntry& entry, int m);

/// The effective matrix of one SLAP computation: the photon matrix (m output modes x n input photons) after every
/// entry's block, in list order, each configurator on the block that the current pattern selects. Keeps
/// references into the entries, which must outlive it.
class FeedForwardLayers {
public:
    /// Every configurator starts on its default block.
    FeedForwardLayers(ComplexMatrix photons, const std::vector<FeedForwardEntry>& entries);

    /// Brings the matrix up to date for a photon just placed in mode k, the one before it in previousMode (-1
    /// for the first photon), with `counts` the per-mode counts of the prefix, that photon included. A
    /// configurator selects on the first placement beyond its measured modes (previousMode at most, k beyond,
    /// its last measured mode): the prefix then holds every photon of its measured modes, so the selection
    /// holds for every completion of it.
    void update(const std::vector<int>& counts, int k, int previousMode);

    /// The matrix in force: row k is what a photon placed in mode k reads.
    const ComplexMatrix& effective() const { return cumulative_.back(); }
    /// True when no configurator can change the matrix.
    bool fixed() const { return slots_.empty(); }
    /// Changes whenever the matrix in force changes.
    uint64_t version() const { return version_; }

private:
    struct Layer {
        const ComplexMatrix* block;
        int first_mode;
    };
    struct Slot {
        const ConfiguratorMap* configurator;
        std::size_t layer;
        std::vector<int> pattern;
    };

    void recompute(std::size_t start);

    std::vector<Layer> layers_;
    std::vector<Slot> slots_;
    std::vector<ComplexMatrix> cumulative_;  // the photon matrix, then after each layer
    uint64_t version_ = 0;
};

}  // namespace Backend
