#include "backends/slap.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "backends/slap_feed_forward.h"
#include "backends/slap_kernels.h"
#include "backends/slap_walk.h"
#include "fockspace/fs_array.h"

namespace Backend {

std::shared_ptr<IProbBackend> SLAP::clone() const { return std::make_shared<SLAP>(*this); }

void SLAP::set_unitary(ComplexMatrix unitary) {
    checkUnitary(unitary);
    unitary_ = std::move(unitary);
    m_ = static_cast<int>(unitary_.cols());
    amplitudes_.clear();
}

void SLAP::set_input_state(const FockState& input) {
    if (input == input_) return;
    input_ = input;
    n_ = input_.n();
    amplitudes_.clear();
}

void SLAP::set_mask(std::optional<FsMask> mask) {
    if (mask == mask_) return;
    mask_ = std::move(mask);
    amplitudes_.clear();
}

std::vector<FockState> SLAP::get_states() {
    const FsArray states(m_, n_, mask_);
    std::vector<FockState> result;
    result.reserve(states.count());
    for (auto it = states.begin(); it != states.end(); ++it) {
        const FockState state = *it;  // may borrow the array's buffer: the copy below owns its code
        result.push_back(state);
    }
    return result;
}

const std::vector<std::complex<double>>& SLAP::all_amplitudes() {
    if (amplitudes_.empty()) compute();
    return amplitudes_;
}

std::vector<double> SLAP::all_probabilities() {
    const auto& amplitudes = all_amplitudes();
    std::vector<double> result(amplitudes.size());
    for (std::size_t i = 0; i < amplitudes.size(); ++i)
        result[i] = amplitudes[i].real() * amplitudes[i].real() + amplitudes[i].imag() * amplitudes[i].imag();
    return result;
}

void SLAP::compute() {
    if (n_ == 0) {
        // A mask that refuses the vacuum can be met by no state at all: nothing comes out, as in get_states.
        if (!mask_ || FsArray(m_, 0, mask_).count() == 1) amplitudes_.assign(1, 1.0);
        return;
    }
    checkSubsetPhotons(n_);
    // Without a unitary m is 0, so any input with photons lands here.
    if (input_.m() > m_) throw std::runtime_error("Matrix/input state sizes mismatch");
    ComplexMatrix photons = buildPhotonMatrix(unitary_, input_, m_);
    // Sized to the states kept, so that a tight mask on a huge space needs little memory.
    std::vector<std::complex<double>> result(FsArray(m_, n_, mask_).count());
    if (result.empty()) return;

    SubsetAmplitudes subsets(input_);
    std::vector<SubsetKernel> kernels;
    if (n_ <= 4) kernels = std::move(buildSmallKernelTable()[n_]);
    FeedForwardLayers layers(std::move(photons));
    OutputWalker walker(m_, n_, mask_ ? &*mask_ : nullptr);
    std::complex<double>* table = subsets.table.data();
    uint64_t index = 0;
    while (walker.depth() != 0) {
        const int k = walker.mode();
        const int depth = walker.depth();
        const double count = walker.counts()[k];
        layers.update(walker.counts(), k, walker.previousMode());
        const std::complex<double>* row = &layers.effective()(k, 0);
        if (n_ <= 4)
            kernels[n_ - depth](row, std::sqrt(count), table);
        else
            subsetStep(row, 1.0 / std::sqrt(count), table, n_, n_ - depth);
        if (depth == n_) result[index++] = table[0];
        walker.advance();
    }
    amplitudes_ = std::move(result);
}

}  // namespace Backend
