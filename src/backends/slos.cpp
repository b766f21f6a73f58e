#include "backends/slos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "fockspace/fs_map.h"

namespace Backend {

namespace {

/// amplitudes[i] *= sqrt(prodnfact(state i)) × scale over the whole layer of m modes and n > 0 photons in natural
/// order, walking the states on their suffix counts instead of reading their codes. A state's factor is the
/// product of sqrt(c!) over its counts c; the walk keeps that product over the modes before each mode, so that
/// a step recomputes it only from the modes it changes.
void normaliseLayer(std::vector<std::complex<double>>& amplitudes, int m, int n, double scale) {
    std::vector<double> root_factorial(static_cast<size_t>(n) + 1, 1.0);
    double factorial = 1.0;
    for (int k = 1; k <= n; ++k) root_factorial[k] = std::sqrt(factorial *= k);
    const size_t modes = static_cast<size_t>(m);
    std::vector<uint32_t> S(modes + 1, 0);  // photons in modes i and above
    std::vector<double> before(modes + 1, 1.0);  // product of sqrt(c!) over the modes below i
    S[0] = static_cast<uint32_t>(n);
    for (size_t i = 1; i <= modes; ++i) before[i] = root_factorial[n];
    for (auto& a : amplitudes) {
        a *= before[modes] * scale;
        // The successor raises the last suffix count q that can still grow: mode q - 1 loses a photon, mode q
        // gathers every photon from q on, and the modes after it empty.
        for (size_t q = modes - 1; q >= 1; --q) {
            if (S[q] < S[q - 1]) {
                ++S[q];
                before[q] = before[q - 1] * root_factorial[S[q - 1] - S[q]];
                const double through = before[q] * root_factorial[S[q]];
                for (size_t i = q + 1; i <= modes; ++i) before[i] = through;
                for (size_t i = q + 1; i < modes; ++i) S[i] = 0;
                break;
            }
        }
    }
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
    unitary_ = std::move(unitary);
    m_ = static_cast<int32_t>(unitary_.cols());
    discard();
}

void SLOS::set_input_state(const FockState& input) {
    input_ = input;
    discard();
}

void SLOS::set_mask(std::optional<FsMask> mask) {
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
    if (n > 0 && (unitary_.rows() != unitary_.cols() || unitary_.cols() != input_.m()))
        throw std::runtime_error("Matrix/input state sizes mismatch");
    const double input_norm = 1.0 / std::sqrt(input_.prodnfact());
    const FsArray& output = outputArray();

    std::vector<std::complex<double>> layer;
    if (output.count() > 0) {
        // The vacuum, never masked: a mask that keeps an output keeps it reachable.
        layer.assign(1, {1.0, 0.0});
        const std::vector<int> order = photonOrder();
        std::optional<FsArray> parent;
        parent.emplace(m_, 0);
        // Room for the two largest layers, so that the steps reuse the same pages.
        std::vector<std::complex<double>> next;
        layer.reserve(output.count());
        next.reserve(output.count());
        // One table storage for every step, as large as the last one needs.
        std::vector<uint8_t> table;
        if (n > 0 && !mask_) table.reserve(FsMap::tableBytes(output.count(), FsArray(m_, n - 1).count(), m_));
        for (int k = 1; k <= n; ++k) {
            std::optional<FsArray> built;
            if (k < n) built.emplace(m_, k, mask_);
            const FsArray& current = k < n ? *built : output;
            {
                FsMap map(current, *parent, std::move(table));
                next.resize(current.count());
                map.compute_slos_layer(viewOf(unitary_), m_, static_cast<unsigned>(order[k - 1]), next,
                                       layer);
                table = map.releaseStorage();
            }
            layer.swap(next);
            parent = std::move(built);
        }
        next = {};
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
    compute();
    return amplitudes_;
}

std::vector<double> SLOS::all_probabilities() {
    compute();
    return squaredModuli(amplitudes_);
}


void all_prob_normalize_output(double* c, uint64_t length, const FsArray& fsa) {
    if (length > fsa.count()) throw std::out_of_range("index too large");
    // Every product is at most n!, finite up to 170 photons; beyond, each one is tested before any write.
    if (fsa.n() > 170)
        for (uint64_t i = 0; i < length; ++i) fsa[i].prodnfact();
    for (uint64_t i = 0; i < length; ++i) c[i] *= fsa[i].prodnfact();
}

}  // namespace Backend
