// Source::generate_distribution: the exact input distribution of a source for an expected input, built bottom-up:
// one small distribution per emission, merged per mode by a pruned product, the modes joined by the pruned
// tensor product.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "distributions/map_products.h"
#include "distributions/sv_distribution.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"
#include "source/source.h"
#include "states/fock_state.h"
#include "states/noisy_fock_state.h"

namespace {

// Paths walked or stored between two looks at the interrupt flag.
constexpr std::uint64_t kInterruptStride = 1u << 14;

// The heap block of the photon code of a state of `photons` photons, none up to 8 (the code is then inline); a
// noisy state keeps its tags after its code, in the same block. glibc adds an 8-byte header to a request and
// rounds it up to 16 bytes, 32 at least.
std::uint64_t codeBlockBytes(int photons, bool noisy) {
    if (photons <= static_cast<int>(CodeBuffer::kInlineCapacity)) return 0;
    const auto bytes = static_cast<std::uint64_t>(photons) * (noisy ? 2 : 1);
    return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// What a state of at most `photons` photons costs, at the peak, in the product that joins the modes: its entry,
// in an array reserved to the counted size (its one component inline); the index of the reservation, still held
// while the filled map builds its own, each of at most 4 slots a state; and the block of its code.
// measured (peak address space over states): 188 bytes a state for the 9,765,625 states of ten emissions into
// ten modes of Source(0.9, 0.05, 0.9, 0.1), up to 20 noisy photons (96 + 55 of index + 37 of code on average);
// 165 for the 14,348,907 plain states of fifteen; budget 96 + 64 + 48 = 208 for both.
std::uint64_t productStateBytes(int photons, bool noisy) {
    return sizeof(VectorWeight) + 2 * 4 * sizeof(std::uint64_t) + codeBlockBytes(photons, noisy);
}

// What a state costs, at the peak, in the distribution of a mode of several emissions, which grows as paths
// merge: at a doubling, the entry array beside the new one of twice its size with the grown index of 4 slots
// a state; and the block of its code. A built mode holds less.
// measured: 362 bytes a state at the doubling past 2,097,152 states of one mode of ten emissions of
// Source(0.9, 0.05, 0.9, 0.1), up to 20 noisy photons (288 + 32 + 42 of code on average); budget 368.
std::uint64_t growingStateBytes(int photons, bool noisy) {
    return 3 * sizeof(VectorWeight) + 4 * sizeof(std::uint64_t) + codeBlockBytes(photons, noisy);
}

[[noreturn]] void refuseSize(std::uint64_t cap, std::uint64_t bytes) {
    throw ResultTooLarge(fmt::format(
        "generate_distribution: more than {} states of {} bytes each, which memory cannot hold", cap, bytes));
}

// The one-mode state of `count` photons.
FockState oneMode(int count) { return FockState(std::vector<int>{count}); }

// The one-mode state whose photons carry `tags`, in that order.
StateVector tagged(const std::vector<std::uint8_t>& tags) {
    return StateVector(NoisyFockState(oneMode(static_cast<int>(tags.size())), tags, true));
}

}  // namespace

StateVectorDistribution Source::emissionDistribution(double prob_threshold, std::uint8_t& counter) const {
    const double d = distinguishability_, ps = p_signal_, pn = p_noise_, pb = p_both_, pv = p_vacuum_;
    StateVectorDistribution out;
    int nMax = 0;
    auto add = [&](const StateVector& state, double p, int photons) {
        if (!(p > prob_threshold)) return;
        out[state] = p;
        nMax = std::max(nMax, photons);
    };
    add(StateVector(oneMode(0)), pv, 0);
    if (!partially_distinguishable()) {
        add(StateVector(oneMode(1)), pn + ps, 1);
        add(StateVector(oneMode(2)), pb, 2);
    } else if (g2_distinguishable_) {
        const std::uint8_t c1 = ++counter;
        const std::uint8_t c2 = ++counter;
        add(tagged({c1}), d * ps + pn, 1);
        add(tagged({0}), (1 - d) * ps, 1);
        add(tagged({0, c2}), (1 - d) * pb, 2);
        add(tagged({c1, c2}), d * pb, 2);
    } else {
        const std::uint8_t c1 = ++counter;
        add(tagged({c1}), d * ps, 1);
        add(tagged({0}), (1 - d) * ps + pn, 1);
        add(tagged({0, 0}), (1 - d) * pb, 2);
        add(tagged({0, c1}), d * pb, 2);
    }
    out.set_n_max(nMax);
    return out;
}

StateVectorDistribution Source::modeDistribution(int photons, double prob_threshold, std::uint8_t& counter,
                                                 const std::function<void(std::size_t)>& guard) const {
    StateVectorDistribution out;
    if (photons == 0 || is_perfect()) {
        out[StateVector(oneMode(photons))] = 1.0;
        out.set_n_max(photons);
        return out;
    }
    if (photons == 1) return emissionDistribution(prob_threshold, counter);
    std::vector<StateVectorDistribution> emissions;
    emissions.reserve(static_cast<std::size_t>(photons));
    int nMax = 0;
    for (int k = 0; k < photons; ++k) {
        emissions.push_back(emissionDistribution(prob_threshold, counter));
        nMax += emissions.back().n_max();
    }
    out.set_n_max(nMax);
    // Paths of the emissions that end in the same state add up; a first emission that kept nothing leaves the
    // mode, and so the whole input, empty.
    std::vector<const VectorWeights*> operands;
    for (const auto& e : emissions) operands.push_back(&e.entries());
    map_products::listProduct(
        operands, prob_threshold, StateVector(oneMode(0)),
        [](const StateVector& state, const StateVector& emitted) { return state.merge(emitted); },
        [&out, &guard](StateVector&& state, double p) {
            out[state] += p;
            guard(out.size());
        });
    return out;
}

StateVectorDistribution Source::generate_distribution(const FockState& expected_input, double prob_threshold) const {
    checkNotNaN();
    const int emissions = expected_input.n();
    const int tagsNeeded = partially_distinguishable() ? emissions * (g2_distinguishable_ ? 2 : 1) : 0;
    if (tagsNeeded > 255)
        throw std::invalid_argument(fmt::format(
            "The distribution of {} photons needs {} noise tags, beyond the 255 that exist", emissions, tagsNeeded));
    // The states are counted before they are built, and refused when they would not fit beside what the process
    // holds already; every walk looks at the interrupt flag, since a large distribution takes long.
    const bool noisy = partially_distinguishable();
    const std::uint64_t headroom = memoryHeadroom();
    std::uint64_t held = 0;  // by the modes built so far
    const auto statesThatFit = [&headroom, &held](std::uint64_t bytes) {
        return (headroom > held ? headroom - held : 0) / bytes;
    };
    std::uint64_t steps = 0;
    const std::function<void()> poll = [&steps] {
        if (++steps % kInterruptStride == 0 && interruptRequested())
            throw KeyboardInterruptException(kInterruptedByUser);
    };
    std::uint8_t counter = 0;
    std::vector<StateVectorDistribution> modes;
    for (int photons : expected_input.modeCounts()) {
        // A mode of several emissions merges paths into fewer states, known only as they are built.
        const std::uint64_t bytes = growingStateBytes(2 * photons, noisy);  // 2 photons an emission
        const std::uint64_t cap = statesThatFit(bytes);
        const std::function<void(std::size_t)> guard = [&poll, cap, bytes](std::size_t size) {
            poll();
            if (size > cap) refuseSize(cap, bytes);
        };
        modes.push_back(modeDistribution(photons, prob_threshold, counter, guard));
        held += modes.back().size() * bytes;
    }
    StateVectorDistribution result;
    if (modes.size() == 1) {
        result = std::move(modes.front());  // the product of one distribution is that distribution
    } else {
        std::vector<const StateVectorDistribution*> refs;
        std::vector<const VectorWeights*> operands;
        std::vector<std::size_t> sizes;
        for (const auto& mode : modes) {
            refs.push_back(&mode);
            operands.push_back(&mode.entries());
            sizes.push_back(mode.size());
        }
        // Joining one-mode states of distinct keys gives distinct states: every product kept is one state, and
        // the pruned products are counted only when the unpruned ones could be too many.
        const std::uint64_t bytes = productStateBytes(2 * emissions, noisy);
        const std::uint64_t cap = statesThatFit(bytes);
        if (map_products::cappedProduct(sizes, cap + 1) > cap &&
            map_products::countProducts(operands, prob_threshold, cap + 1, poll) > cap)
            refuseSize(cap, bytes);
        result = StateVectorDistribution::list_tensor_product(refs, prob_threshold, poll);
    }
    result.normalize();
    return result;
}
