/*
 * Computes, caches and draws the detection counts of the detector models. ADetector::distribution
 * fills a cache, one entry per photon count, from the subclass's computeDistribution on first use,
 * and ADetector::detect draws from that cached vector with the calling thread's engine. The PPNR
 * and beam-splitter-tree detectors skip the draw whenever the outcome is certain. PPNR
 * probabilities come from a table over photon counts, and the tree folds its layers one at a time.
 * Free functions classify, clone and size-check detector lists.
 */
#include "circuit/detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/random.h"
#include "runtime/random_draws.h"

namespace Detector {

double binomialDouble(int n, int k) {
    if (k < 0 || n < k) return 0.0;
    // Using the smaller of k and n - k keeps the loop short: C(10, 8) is computed as C(10, 2).
    k = std::min(k, n - k);
    // After step i, r = C(n - k + i, i), exact in 128 bits while below 2^120 (n is at most 8191, 13 bits).
    unsigned __int128 r = 1;
    int i = 1;
    constexpr unsigned __int128 limit = static_cast<unsigned __int128>(1) << 120;
    // The multiplication comes before the division, so each division is exact. For n = 5, k = 2: i
    // = 1 gives r = 1 * 4 / 1 = 4, then i = 2 gives r = 4 * 5 / 2 = 10.
    for (; i <= k && r < limit; ++i) r = r * static_cast<unsigned>(n - k + i) / static_cast<unsigned>(i);
    long double rest = static_cast<long double>(r);
    // Once r reaches 2^120, the remaining factors go on in long double and are rounded at each
    // step.
    for (; i <= k; ++i) rest = rest * (n - k + i) / i;
    return static_cast<double>(rest);
}

DetectorList cloneDetectors(const DetectorList& detectors) {
    DetectorList clones;
    clones.reserve(detectors.size());
    for (const auto& d : detectors) clones.push_back(d->clone());
    return clones;
}

void checkDetectorCount(const DetectorList& detectors, int64_t m) {
    if (!detectors.empty() && static_cast<int64_t>(detectors.size()) != m)
        throw std::invalid_argument(
            fmt::format("State length ({}) and detector count ({}) do not match", m, detectors.size()));
}

int32_t detectorListKind(const DetectorList& detectors) {
    bool allPerfect = true;
    bool allThreshold = true;
    for (const auto& d : detectors) {
        const int32_t kind = d->kind();
        // One probabilistic detector decides the result, so the scan stops there.
        if (kind >= kProbabilistic) return kProbabilistic;
        allPerfect = allPerfect && kind == kPerfect;
        allThreshold = allThreshold && kind == kThreshold;
    }
    // An empty list leaves both flags true and gives kPerfect. A mix such as {perfect, threshold}
    // gives kDeterministic.
    if (allPerfect) return kPerfect;
    return allThreshold ? kThreshold : kDeterministic;
}

const std::vector<double>& ADetector::distribution(int n) {
    // An empty inner vector marks a count not yet computed; a computed one holds n + 1 entries.
    if (distributionCache_.size() < static_cast<std::size_t>(n) + 1) distributionCache_.resize(n + 1);
    auto& entry = distributionCache_[n];
    if (entry.empty()) entry = computeDistribution(n);
    return entry;
}

int ADetector::detect(int n) {
    std::vector<double> weights = distribution(n);
    const auto k = draws::weightedIndex(random_engine(), weights.data(), static_cast<uint32_t>(weights.size()));
    // A distribution without weight can only come from parameters outside the model: report every photon.
    return k == draws::noWeight ? n : static_cast<int>(k);
}

namespace {

// Any efficiency other than exactly 1.0 is probabilistic. Examples: (0 wires, no cap) is perfect,
// (4, 1) is threshold, (0, 3) resolves and caps, and (4, 0) is probabilistic because photons may
// share a wire.
int32_t ppnrKind(int n_wires, int max_detections, double wire_efficiency) {
    if (wire_efficiency != 1.0) return kProbabilistic;
    if (n_wires == 0 && max_detections == 0) return kPerfect;
    if (max_detections == 1) return kThreshold;
    if (n_wires == 0) return kDeterministic;
    return kProbabilistic;
}

}  // namespace

PPNRDetector::PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string&& name)
    : ADetector(ppnrKind(n_wires, max_detections, wire_efficiency), std::move(name)),
      n_wires_(n_wires),
      max_detections_(max_detections),
      wire_efficiency_(wire_efficiency) {}

bool PPNRDetector::isDeterministic(int n) const {
    // Zero photons always give zero detections. One photon with no loss always fires exactly one
    // wire.
    return kind() <= kDeterministic || n == 0 || (n == 1 && wire_efficiency_ == 1.0);
}

// In the certain case the answer is cap(n). For example, max_detections 1 with n = 3 reports 1.
int PPNRDetector::detect(int n) { return isDeterministic(n) ? cap(n) : ADetector::detect(n); }

std::vector<double> PPNRDetector::probabilityTable(int kmax, int n) const {
    const double e = wire_efficiency_;
    const auto N = static_cast<double>(n_wires_);
    const int cols = kmax + 1;
    std::vector<double> p(static_cast<std::size_t>(n + 1) * cols, 0.0);
    for (int np = 0; np <= n; ++np) {
        double* row = &p[static_cast<std::size_t>(np) * cols];
        // For np = 0 this pointer lies before the array. It is read only when np >= k >= 1, so row
        // 0 never reads it.
        const double* above = row - cols;
        for (int k = 0; k <= kmax; ++k) {
            if (k == 0) {
                // No detection means every one of the np photons was lost.
                row[k] = std::pow(1.0 - e, np);
            } else if (np < k) {
                row[k] = 0.0;
            } else if (n_wires_ == 0) {
                // Without wires, each photon is counted on its own with probability e, which gives
                // a binomial.
                row[k] = binomialDouble(np, k) * std::pow(e, k) * std::pow(1.0 - e, np - k);
            } else {
                // The last photon either lands on one of the N - k + 1 unfired wires (from k - 1
                // fired), or is lost or hits a fired wire (from k). With N = 2 and e = 1: row1[1]
                // = 1, then row2[1] = 0 + (1/2) * 1 = 0.5.
                row[k] =
                    (static_cast<double>(n_wires_ - k + 1) * above[k - 1] * e) / N + (e * k / N + (1.0 - e)) * above[k];
            }
        }
    }
    return p;
}

double PPNRDetector::detectionProbability(int k, int n) const {
    if (k == 0) return std::pow(1.0 - wire_efficiency_, n);
    if (n < k) return 0.0;
    // The table has k + 1 columns, so this reads row n, column k.
    return probabilityTable(k, n)[static_cast<std::size_t>(n) * (k + 1) + k];
}

std::vector<double> PPNRDetector::computeDistribution(int n) const {
    std::vector<double> v(n + 1, 0.0);
    const int c = cap(n);
    if (isDeterministic(n)) {
        v[c] = 1.0;
        return v;
    }
    double rest = 1.0;
    if (c > 0) {
        // Only the columns below the cap are computed. The capped outcome c takes what remains, 1
        // minus their sum, which is P(at least c detections).
        const auto table = probabilityTable(c - 1, n);
        const double* row = &table[static_cast<std::size_t>(n) * c];
        for (int k = 0; k < c; ++k) {
            const double p = row[k];
            rest -= p;
            // Values at or below 1e-16 stay 0.
            if (p > 1e-16) v[k] = p;
        }
    }
    if (rest > 1e-16) v[c] = rest;
    return v;
}

BSLayeredDetector::BSLayeredDetector(int bs_layers, double reflectivity, std::string&& name)
    : ADetector(kProbabilistic, std::move(name)), bs_layers_(bs_layers), reflectivity_(reflectivity) {}

// Zero or one photon gives exactly that many clicks.
int BSLayeredDetector::detect(int n) { return n < 2 ? n : ADetector::detect(n); }

std::vector<double> BSLayeredDetector::computeDistribution(int n) const {
    std::vector<double> v(n + 1, 0.0);
    // With at most one photon or no layers, any photon gives one click: v[min(n, 1)] = 1.
    if (n <= 1 || bs_layers_ <= 0) {
        v[std::min(n, 1)] = 1.0;
        return v;
    }
    // A tree of l layers is a splitter feeding two trees of l - 1 layers: j photons split binomially, and the
    // clicks of the two subtrees add. clicks[j] is the click-count distribution of j photons on the current
    // tree (j + 1 entries, at most 2^l of them non-zero); a single leaf clicks once for any photon.
    const double r = reflectivity_;
    std::vector<std::vector<double>> clicks(n + 1);
    for (int j = 0; j <= n; ++j) {
        clicks[j].assign(j + 1, 0.0);
        clicks[j][std::min(j, 1)] = 1.0;
    }
    std::vector<double> split(n + 1);
    for (int layer = 1; layer <= bs_layers_; ++layer) {
        // The previous layer's subtrees have 2^(layer - 1) leaves, which bounds their clicks.
        // Beyond 30 layers that shift would overflow, so n bounds them instead.
        const int subtreeLeaves = layer <= 30 ? 1 << (layer - 1) : n;
        std::vector<std::vector<double>> next(n + 1);
        for (int j = 0; j <= n; ++j) {
            auto& out = next[j];
            out.assign(j + 1, 0.0);
            // The probability that i of the j photons take the side weighted by r.
            for (int i = 0; i <= j; ++i) split[i] = binomialDouble(j, i) * std::pow(r, i) * std::pow(1.0 - r, j - i);
            for (int i = 0; i <= j; ++i) {
                if (split[i] == 0.0) continue;
                const auto& left = clicks[i];
                const auto& right = clicks[j - i];
                const int leftTop = std::min(i, subtreeLeaves);
                const int rightTop = std::min(j - i, subtreeLeaves);
                for (int a = 0; a <= leftTop; ++a) {
                    if (left[a] == 0.0) continue;
                    const double w = split[i] * left[a];
                    // The two subtrees' click counts add, so their distributions are convolved.
                    // With one layer, r = 0.5 and n = 2, the result is [0, 0.5, 0.5].
                    for (int b = 0; b <= rightTop; ++b) out[a + b] += w * right[b];
                }
            }
        }
        clicks = std::move(next);
    }
    for (int k = 0; k <= n; ++k) v[k] = clicks[n][k];
    return v;
}

}  // namespace Detector
