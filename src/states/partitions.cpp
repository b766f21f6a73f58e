// Splitting the photons of a state into consecutive groups of given sizes.
//
// Photons of one mode are indistinguishable, so a split is fixed by how many photons of each mode every group
// takes. The splits are enumerated in that form directly: each distinct list of group states is produced exactly
// once, without generating the photon-index partitions that map onto it and dropping the repeats.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "runtime/interrupt.h"
#include "runtime/memory.h"
#include "states/fock_state.h"
#include "states/fock_state_errors.h"
#include "states/photon_code.h"

namespace {

// Steps of the enumeration between two looks at the interrupt flag.
constexpr std::uint64_t kInterruptStride = 1u << 14;

// The memory one split takes, built and then handed to Python: a vector of `groups` states in a heap block (16
// bytes of the allocator's header), the heap code of each group of more than 8 photons, and the Python object
// the vector is moved into, in its slot of the list. An upper estimate: a count it refuses could not be held.
std::uint64_t bytesPerSplit(const std::vector<int>& sizes) {
    std::uint64_t bytes = sizeof(std::vector<FockState>) + 16 + sizes.size() * sizeof(FockState);
    bytes += kListSlotBytes + kBoundObjectBytes;
    for (const int size : sizes) {
        if (size > 8) bytes += static_cast<std::uint64_t>(size) + 32;
    }
    return bytes;
}

class Partitioner {
public:
    Partitioner(const FockState& state, const std::vector<int>& sizes) : sizes_(sizes), m_(state.m()) {
        const std::uint8_t* c = state.code();
        photon_code::forEachRun(c, 0, state.n(), [&](int first, int last) {
            modes_.push_back(c[first]);
            available_.push_back(last - first);
        });
        taken_.assign(sizes.size(), std::vector<int>(modes_.size(), 0));
    }

    /// The number of splits, or `cap` + 1 as soon as there are more than `cap` (the walk then stops at once and
    /// the partitioner is spent).
    std::uint64_t count(std::uint64_t cap) {
        counting_ = true;
        cap_ = cap;
        try {
            group(0);
        } catch (const Enough&) {
            return cap + 1;
        }
        counting_ = false;
        return counted_;
    }

    std::vector<std::vector<FockState>> run(std::uint64_t splits) {
        result_.reserve(static_cast<std::size_t>(splits));
        group(0);
        return std::move(result_);
    }

private:
    // Chooses the counts of group g, mode by mode, then goes on with the next group.
    void group(std::size_t g) {
        if (g == sizes_.size()) {
            if (!counting_) {
                emit();
            } else if (++counted_ > cap_) {
                throw Enough{};
            }
            return;
        }
        choose(g, 0, sizes_[g]);
    }

    void choose(std::size_t g, std::size_t j, int left) {
        if (++steps_ % kInterruptStride == 0 && interruptRequested())
            throw KeyboardInterruptException("partition interrupted");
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

    // Ends the counting walk once the count passed the cap.
    struct Enough {};

    const std::vector<int>& sizes_;
    int m_;
    bool counting_ = false;
    std::uint64_t cap_ = 0;
    std::uint64_t counted_ = 0;
    std::uint64_t steps_ = 0;
    std::vector<int> modes_;               // the occupied modes, ascending
    std::vector<int> available_;           // photons of each occupied mode not yet in a group
    std::vector<std::vector<int>> taken_;  // per group, photons taken from each occupied mode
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
    // Counted first, without building anything: a result that the memory still free cannot hold is refused
    // before it grows.
    const std::uint64_t bytes = bytesPerSplit(sizes);
    const std::uint64_t cap = memoryHeadroom() / bytes;
    Partitioner partitioner(*this, sizes);
    const std::uint64_t splits = partitioner.count(cap);
    if (splits > cap)
        throw ResultTooLarge(
            fmt::format("partition: more than {} splits of {} bytes each, which memory cannot hold", cap, bytes));
    return partitioner.run(splits);
}
