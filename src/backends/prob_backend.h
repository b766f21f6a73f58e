#pragma once
// The interface of the strong-simulation back-ends: a unitary and one input state in, the amplitude and the
// probability of every output state out.
#include <algorithm>
#include <complex>
#include <memory>
#include <optional>
#include <vector>

#include "backends/backend_errors.h"
#include "distributions/fs_function.h"
#include "fockspace/fs_mask.h"
#include "matrix/matrix.h"
#include "runtime/busy_flag.h"
#include "states/fock_state.h"

namespace Backend {

/// A strong back-end holds a unitary, an input state of n photons and an optional filter, and returns, for every
/// output state of n photons in m modes that the filter keeps (natural order), the normalised transition
/// amplitude perm(U[t, s]) / sqrt(prodnfact(s) × prodnfact(t)) and its squared modulus.
///
/// Contract shared by every implementation:
/// - Setters store and discard what depends on their argument; they never compute. The first result call after
///   a change computes, later ones reuse the result.
/// - Entry i of get_states, all_amplitudes and all_probabilities belong to one output state; distribution maps
///   that state to probability i and keeps every output state, zeros included.
/// - The output list depends only on m, n and the filter.
/// - The reference returned by all_amplitudes is valid until the next call of any operation on the back-end.
/// - clone gives an independent back-end with the same unitary, input, filter and settings.
/// - One thread at a time: result calls fill caches and scratch storage, and nothing is locked.
/// - While a computation claims the back-end (computing()), every call that changes it or computes on it (the
///   setters and the result calls) throws backend_errors::refuseWhileComputing's refusal before anything changes,
///   unless the computation makes it (BusyFlag::Acting); clone and the const calls stay allowed.
/// - A new back-end has a 0 × 0 unitary, the state of zero modes and no photons as input, no filter, and
///   nothing computed.
///
/// The slot order below is fixed: simulators and bindings call through it.
class IProbBackend {
public:
    virtual ~IProbBackend() = default;

    /// A new back-end of the same class, a copy of this one.
    virtual std::shared_ptr<IProbBackend> clone() const = 0;
    /// Stores the unitary (row-major, taken over by move). Output mode j and input mode c is entry (j, c).
    virtual void set_unitary(ComplexMatrix unitary) = 0;
    virtual void set_input_state(const FockState& input) = 0;
    /// An empty optional removes the mask.
    virtual void set_mask(std::optional<FsMask> mask) = 0;
    /// The output states, in output order.
    virtual std::vector<FockState> get_states() = 0;
    virtual const std::vector<std::complex<double>>& all_amplitudes() = 0;
    virtual std::vector<double> all_probabilities() = 0;
    /// Every output state mapped to its probability, zeros included.
    virtual FockSpaceFunction distribution() = 0;

    /// Held by a simulator for the whole of a computation that drives this back-end, so that another simulator
    /// sharing it (from a progress callback, or another thread meanwhile) is refused instead of moving its input
    /// state and mask under the first, and so are the back-end's own setters and result calls. The simulator makes
    /// its calls inside a BusyFlag::Acting scope. A clone starts idle.
    BusyFlag& computing() noexcept { return computing_; }

protected:
    /// backend_errors::refuseWhileComputing for `call` ("SLOS.set_unitary"): the first statement of every call
    /// that changes the back-end or computes on it.
    void refuseWhileComputing(const char* call) const { backend_errors::refuseWhileComputing(computing_, call); }

    IProbBackend() = default;
    IProbBackend(const IProbBackend&) = default;
    IProbBackend(IProbBackend&&) = default;
    IProbBackend& operator=(const IProbBackend&) = default;
    IProbBackend& operator=(IProbBackend&&) = default;

private:
    BusyFlag computing_;
};

/// re² + im² of each amplitude, in order: the probabilities that all_probabilities returns.
inline std::vector<double> squaredModuli(const std::vector<std::complex<double>>& amplitudes) {
    std::vector<double> probabilities(amplitudes.size());
    std::transform(amplitudes.begin(), amplitudes.end(), probabilities.begin(),
                   [](const std::complex<double>& a) { return a.real() * a.real() + a.imag() * a.imag(); });
    return probabilities;
}

}  // namespace Backend
