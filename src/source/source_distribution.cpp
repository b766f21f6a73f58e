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
#include "states/noisy_fock_state.h"

namespace {

// Paths walked or stored between two looks at the interrupt flag.
constexpr std::uint64_t kInterruptStride = 1u << 14;

// An upper estimate of what one state of at most `photons` photons holds in the distribution once built: its
// entry, in an array that may have grown to twice its size; the heap blocks of its vector's one component, of a
// photon code beyond 8 photons and of a noisy state's tags, each with the allocator's header and rounding; and its
// index slots. A distribution that passes the check below fits; one refused would not.
std::uint64_t entryBytes(int photons, bool noisy) {
    const auto block = [](std::uint64_t bytes) { return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16); };
    std::uint64_t bytes = 2 * sizeof(VectorWeight) + block(sizeof(StateComponent)) + 4 * sizeof(std::uint32_t);
    if (photons > 8) bytes += block(static_cast<std::uint64_t>(photons));
    if (noisy) bytes += block(static_cast<std::uint64_t>(photons));
    return bytes;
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
    // The states are counted before they are built, and refused when memory cannot hold them; every walk looks
    // at the interrupt flag, since a large distribution takes long.
    const std::uint64_t bytes = entryBytes(2 * emissions, partially_distinguishable());  // 2 photons an emission
    const std::uint64_t cap = memoryBudget() / bytes;
    std::uint64_t steps = 0;
    const std::function<void()> poll = [&steps] {
        if (++steps % kInterruptStride == 0 && interruptRequested())
            throw KeyboardInterruptException(kInterruptedByUser);
    };
    // A mode of several emissions merges paths into fewer states, known only as they are built.
    const std::function<void(std::size_t)> guard = [&poll, cap, bytes](std::size_t size) {
        poll();
        if (size > cap) refuseSize(cap, bytes);
    };
    std::uint8_t counter = 0;
    std::vector<StateVectorDistribution> modes;
    for (int photons : expected_input.modeCounts())
        modes.push_back(modeDistribution(photons, prob_threshold, counter, guard));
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
        if (map_products::cappedProduct(sizes, cap + 1) > cap &&
            map_products::countProducts(operands, prob_threshold, cap + 1, poll) > cap)
            refuseSize(cap, bytes);
        result = StateVectorDistribution::list_tensor_product(refs, prob_threshold, poll);
    }
    result.normalize();
    return result;
}
