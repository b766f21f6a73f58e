/*
 * Builds configurators and keeps the effective matrix of a SLAP walk as a chain of partial
 * products: cumulative_[0] is the photon matrix and entry i + 1 is entry i with layer i's block
 * applied to its rows. The constructor starts every configurator on its default block and computes
 * the whole chain once. update re-selects a configurator's block when a placement first passes its
 * measured modes, then recomputes the chain only from the lowest layer that changed.
 */
#include "backends/slap_feed_forward.h"

#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"

namespace Backend {

ConfiguratorMap::ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode, Map map,
                                 ComplexMatrix default_unitary)
    : first_measured_mode_(first_measured_mode),
      last_measured_mode_(last_measured_mode),
      first_configured_mode_(first_configured_mode),
      map_(std::move(map)),
      default_unitary_(std::move(default_unitary)) {
    if (last_measured_mode_ < first_measured_mode_)
        throw std::invalid_argument("The last configured mode must be greater or equal to the first measured mode");
    // Measured modes 2 to 4 give patterns of 3 counts.
    const auto size = static_cast<std::size_t>(last_measured_mode_ - first_measured_mode_) + 1;
    for (const auto& entry : map_)
        if (entry.first.size() != size)
            throw std::invalid_argument("All measures must have a size of the number of modes");
}

const ComplexMatrix& ConfiguratorMap::operator[](const Pattern& detection) const {
    const auto it = map_.find(detection);
    // The reference points into the map or at the default block, so update can tell a changed
    // choice by its address alone.
    return it == map_.end() ? default_unitary_ : it->second;
}

void checkFitsModes(const FeedForwardEntry& entry, int m) {
    bool fits;
    if (const auto* cfg = std::get_if<ConfiguratorMap>(&entry)) {
        // Example: configured from mode 3 with a 2-column block fits m = 5, since 3 + 2 = 5.
        fits = cfg->last_measured_mode() < m && cfg->first_configured_mode() + cfg->default_unitary().cols() <= m;
    } else {
        const auto& block = std::get<FixedBlock>(entry);
        fits = block.first_mode + block.block.cols() <= m;
    }
    if (!fits) backend_errors::matrixTooBig();
}

FeedForwardLayers::FeedForwardLayers(ComplexMatrix photons, const std::vector<FeedForwardEntry>& entries) {
    for (const auto& entry : entries) {
        if (const auto* cfg = std::get_if<ConfiguratorMap>(&entry)) {
            const auto size = static_cast<std::size_t>(cfg->last_measured_mode() - cfg->first_measured_mode()) + 1;
            // layers_.size() is taken before the push, so it is the index of the layer pushed
            // next.
            slots_.push_back({cfg, layers_.size(), std::vector<int>(size)});
            layers_.push_back({&cfg->default_unitary(), cfg->first_configured_mode()});
        } else {
            const auto& block = std::get<FixedBlock>(entry);
            layers_.push_back({&block.block, block.first_mode});
        }
    }
    cumulative_.resize(layers_.size() + 1);
    cumulative_[0] = std::move(photons);
    recompute(0);
}

void FeedForwardLayers::update(const std::vector<int>& counts, int k, int previousMode) {
    std::size_t lowest = layers_.size();
    for (auto& slot : slots_) {
        const ConfiguratorMap& cfg = *slot.configurator;
        const int last = cfg.last_measured_mode();
        // Example: last measured mode 2 selects for previousMode 1 and k 3, not for previousMode 3
        // and k 4; the first photon (-1) passes the lower bound.
        if (!(previousMode <= last && last < k)) continue;
        for (std::size_t i = 0; i < slot.pattern.size(); ++i) slot.pattern[i] = counts[cfg.first_measured_mode() + i];
        const ComplexMatrix* wanted = &cfg[slot.pattern];
        Layer& layer = layers_[slot.layer];
        // The same block chosen again leaves the chain and its version unchanged.
        if (layer.block == wanted) continue;
        layer.block = wanted;
        if (slot.layer < lowest) lowest = slot.layer;
    }
    if (lowest < layers_.size()) recompute(lowest);
}

void FeedForwardLayers::recompute(std::size_t start) {
    for (std::size_t i = start; i < layers_.size(); ++i) {
        const ComplexMatrix& block = *layers_[i].block;
        const auto size = block.rows();
        // Rows outside the block carry over from the copy; only the block's rows are replaced.
        cumulative_[i + 1] = cumulative_[i];
        cumulative_[i + 1].middleRows(layers_[i].first_mode, size).noalias() =
            block * cumulative_[i].middleRows(layers_[i].first_mode, size);
    }
    // One bump per recompute; LeafSteps compares the version to know when to rebuild its
    // transpose.
    ++version_;
}

}  // namespace Backend
