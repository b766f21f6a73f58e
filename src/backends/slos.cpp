#include "backends/slos.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"
#include "fockspace/fs_map.h"

namespace Backend {

namespace {

/// Multiplies the amplitudes of the states of `photons` photons in the last `modes` modes, in natural order, by
/// `factor` times the product of sqrt(c!) over their counts c, advancing `a` past them. Natural order takes the
/// first mode's count from high to low, then the rest in the same way; no photon left is one state.
void scaleByRootFactorials(std::complex<double>*& a, const double* root_factorial, size_t modes, uint32_t photons,
                           double factor) {
    if (photons == 0 || modes == 1) {
        *a++ *= factor * root_factorial[photons];
    } else if (modes == 2) {
        for (uint32_t c = photons + 1; c-- > 0;) *a++ *= factor * root_factorial[c] * root_factorial[photons - c];
    } else {
        for (uint32_t c = photons + 1; c-- > 0;)
            scaleByRootFactorials(a, root_factorial, modes - 1, photons - c, factor * root_factorial[c]);
    }
}

/// amplitudes[i] *= sqrt(prodnfact(state i)) × scale over the whole layer of m > 0 modes and n photons in
/// natural order, from the counts alone.
void normaliseLayer(std::vector<std::complex<double>>& amplitudes, int m, int n, double scale) {
    std::vector<double> root_factorial(static_cast<size_t>(n) + 1, 1.0);
    double factorial = 1.0;
    for (int k = 1; k <= n; ++k) root_factorial[k] = std::sqrt(factorial *= k);
    std::complex<double>* a = amplitudes.data();
    scaleByRootFactorials(a, root_factorial.data(), static_cast<size_t>(m), static_cast<uint32_t>(n), scale);
}

}  // namespace

SLOS::SLOS(const SLOS& other)
    : IProbBackend(other), unitary_(other.unitary_), input_(other.input_), mask_(other.mask_), m_(other.m_) {}

std::shared_ptr<IProbBackend> SLOS::clone() const { return std::make_shared<SLOS>(*this); }

void SLOS::discard() {
    output_.reset();
    amplitudes_.clear();
    amplitudes_.shrink_to_fit();
    computed_ = false;
}

void SLOS::set_unitary(ComplexMatrix unitary) {
    refuseWhileComputing("SLOS.set_unitary");
    unitary_ = std::move(unitary);
    m_ = static_cast<int32_t>(unitary_.cols());
    discard();
}

void SLOS::set_input_state(const FockState& input) {
    refuseWhileComputing("SLOS.set_input_state");
    input_ = input;
    discard();
}

void SLOS::set_mask(std::optional<FsMask> mask) {
    refuseWhileComputing("SLOS.set_mask");
    if (mask_.has_value() == mask.has_value() && (!mask_ || *mask_ == *mask)) return;
    mask_ = std::move(mask);
    discard();
}

const FsArray& SLOS::outputArray() {
    if (!output_) output_.emplace(m_, input_.n(), mask_);
    return *output_;
}

std::vector<int> SLOS::photonOrder() const {
    std::vector<int> counts = input_.modeCounts();
    std::vector<int> order;
    order.reserve(static_cast<size_t>(input_.n()));
    for (int k = 0; k < input_.n(); ++k) {
        // max_element returns the first of equal maxima: the lowest mode on ties.
        const auto mode = std::max_element(counts.begin(), counts.end());
        --*mode;
        order.push_back(static_cast<int>(mode - counts.begin()));
    }
    return order;
}

void SLOS::compute() {
    if (computed_) return;
    const int n = input_.n();
    if (n > 0 && (unitary_.rows() != unitary_.cols() || unitary_.cols() != input_.m())) backend_errors::sizesMismatch();
    const double input_norm = 1.0 / std::sqrt(input_.prodnfact());
    const FsArray& output = outputArray();

    std::vector<std::complex<double>> layer;  // ends holding the output layer
    if (output.count() > 0) {
        const std::vector<int> order = photonOrder();
        // Two buffers that only grow, room reserved for the output layer: step k writes into `layer` when n - k
        // is even, so that the last step ends there, and each page is cleared once rather than at every step.
        std::vector<std::complex<double>> other;
        layer.reserve(output.count());
        other.reserve(output.count());
        const auto buffer = [&](int k) -> std::vector<std::complex<double>>& {
            return (n - k) % 2 == 0 ? layer : other;
        };
        const auto span = [](std::vector<std::complex<double>>& v, uint64_t count) {
            if (v.size() < count) v.resize(count);
            return std::span<std::complex<double>>(v.data(), count);
        };
        // The vacuum, never masked: a mask that keeps an output keeps it reachable.
        span(buffer(0), 1)[0] = {1.0, 0.0};
        std::optional<FsArray> parent;
        parent.emplace(m_, 0);
        // Masked layers need their map's table: one storage serves every step.
        std::vector<uint8_t> table;
        for (int k = 1; k <= n; ++k) {
            std::optional<FsArray> built;
            if (k < n) built.emplace(m_, k, mask_);
            const FsArray& current = k < n ? *built : output;
            {
                // Unmasked maps step without a table.
                FsMap map = mask_ ? FsMap(current, *parent, std::move(table)) : FsMap(current, *parent);
                map.compute_slos_layer(viewOf(unitary_), m_, static_cast<unsigned>(order[k - 1]),
                                       span(buffer(k), current.count()), span(buffer(k - 1), parent->count()));
                if (mask_) table = map.releaseStorage();
            }
            parent = std::move(built);
        }
        other = {};
        layer.resize(output.count());
        // Coefficient c of output t is perm(U[t, s]) / prodnfact(t); the amplitude is
        // c × sqrt(prodnfact(t)) / sqrt(prodnfact(s)). A product of factorials is at most n!, finite up to 170
        // photons.
        if (n > 170)
            for (uint64_t i = 0; i < output.count(); ++i) output[i].prodnfact();
        if (n == 0) {
            // The vacuum alone, amplitude 1.
        } else if (mask_) {
            output.norm_coefs(layer.data(), layer.size());
            for (auto& a : layer) a *= input_norm;
        } else {
            normaliseLayer(layer, m_, n, input_norm);
        }
    }
    amplitudes_ = std::move(layer);
    computed_ = true;
}

std::vector<FockState> SLOS::get_states() {
    refuseWhileComputing("SLOS.get_states");
    const FsArray& output = outputArray();
    std::vector<FockState> states;
    states.reserve(output.count());
    for (auto it = output.begin(); it != output.end(); ++it) {
        const FockState& state = *it;  // may borrow the array's buffer: the copy below owns its code
        states.push_back(state);
    }
    return states;
}

const std::vector<std::complex<double>>& SLOS::all_amplitudes() {
    refuseWhileComputing("SLOS.all_amplitudes");
    compute();
    return amplitudes_;
}

std::vector<double> SLOS::all_probabilities() {
    refuseWhileComputing("SLOS.all_probabilities");
    compute();
    return squaredModuli(amplitudes_);
}

FockSpaceFunction SLOS::distribution() {
    refuseWhileComputing("SLOS.distribution");
    return FockSpaceFunction(outputArray(), all_probabilities(), -1.0);
}

void all_prob_normalize_output(double* c, uint64_t length, const FsArray& fsa) {
    if (length > fsa.count()) throw std::out_of_range("index too large");
    // The states are walked rather than indexed, so that a short c over a huge array does not generate the
    // whole array. Every product is at most n!, finite up to 170 photons; beyond, each one is tested before any
    // write.
    if (fsa.n() > 170) {
        uint64_t i = 0;
        for (auto it = fsa.begin(); i < length; ++it, ++i) (*it).prodnfact();
    }
    uint64_t i = 0;
    for (auto it = fsa.begin(); i < length; ++it, ++i) c[i] *= (*it).prodnfact();
}

}  // namespace Backend
