// Splitting the photons of a state into consecutive groups of given sizes.
//
// Photons of one mode are indistinguishable, so a split is fixed by how many photons of each mode every group
// takes. The splits are enumerated in that form directly: each distinct list of group states is produced exactly
// once, without generating the photon-index partitions that map onto it and dropping the repeats.
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "states/fock_state.h"
#include "states/fock_state_errors.h"

namespace {

class Partitioner {
public:
    Partitioner(const FockState& state, const std::vector<int>& sizes) : sizes_(sizes), m_(state.m()) {
        const std::uint8_t* c = state.code();
        for (int i = 0; i < state.n(); ++i) {
            if (i == 0 || c[i] != c[i - 1]) {
                modes_.push_back(c[i]);
                available_.push_back(0);
            }
            ++available_.back();
        }
        taken_.assign(sizes.size(), std::vector<int>(modes_.size(), 0));
    }

    std::vector<std::vector<FockState>> run() {
        group(0);
        return std::move(result_);
    }

private:
    // Chooses the counts of group g, mode by mode, then goes on with the next group.
    void group(std::size_t g) {
        if (g == sizes_.size()) {
            emit();
            return;
        }
        choose(g, 0, sizes_[g]);
    }

    void choose(std::size_t g, std::size_t j, int left) {
        if (left == 0) {
            group(g + 1);
            return;
        }
        if (j == modes_.size()) return;
        const int most = std::min(left, available_[j]);
        // Larger takes first: with one group this lists the states in natural order.
        for (int k = most; k >= 0; --k) {
            taken_[g][j] = k;
            available_[j] -= k;
            choose(g, j + 1, left - k);
            available_[j] += k;
        }
        taken_[g][j] = 0;
    }

    void emit() {
        // Each group is built through the counts constructor and so keeps its limits (256 modes, 256 photons);
        // with no group at all nothing is built, and the one split is the empty list, whatever the width.
        if (!taken_.empty() && m_ > FockState::kMaxModes) state_errors::tooManyModes();
        std::vector<FockState> states;
        states.reserve(sizes_.size());
        std::vector<int> counts(static_cast<std::size_t>(m_), 0);
        for (const auto& take : taken_) {
            for (std::size_t j = 0; j < modes_.size(); ++j) counts[modes_[j]] = take[j];
            states.emplace_back(counts);
        }
        result_.push_back(std::move(states));
    }

    const std::vector<int>& sizes_;
    int m_;
    std::vector<int> modes_;                 // the occupied modes, ascending
    std::vector<int> available_;             // photons of each occupied mode not yet in a group
    std::vector<std::vector<int>> taken_;    // per group, photons taken from each occupied mode
    std::vector<std::vector<FockState>> result_;
};

}  // namespace

std::vector<std::vector<FockState>> FockState::partition(const std::vector<int>& sizes) const {
    for (int k : sizes) {
        if (k < 0) throw std::length_error("partition sizes must not be negative");
    }
    // A group of no photon, or more photons asked for than there are, leaves no split at all.
    for (int k : sizes) {
        if (k == 0) return {};
    }
    const long long asked = std::accumulate(sizes.begin(), sizes.end(), 0LL);
    if (asked > n()) return {};
    return Partitioner(*this, sizes).run();
}
