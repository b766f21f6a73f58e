#include "backends/slap.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"
#include "backends/slap_feed_forward.h"
#include "backends/slap_kernels.h"
#include "backends/simd_buffer.h"
#include "backends/slap_simd.h"
#include "backends/slap_walk.h"
#include "fockspace/fs_array.h"

namespace Backend {

std::shared_ptr<IProbBackend> SLAP::clone() const { return std::make_shared<SLAP>(*this); }

void SLAP::set_unitary(ComplexMatrix unitary) {
    refuseWhileComputing("SLAP.set_unitary");
    checkUnitary(unitary);
    unitary_ = std::move(unitary);
    m_ = static_cast<int>(unitary_.cols());
    amplitudes_.clear();
}

void SLAP::set_input_state(const FockState& input) {
    refuseWhileComputing("SLAP.set_input_state");
    if (input == input_) return;
    input_ = input;
    n_ = input_.n();
    amplitudes_.clear();
}

void SLAP::set_mask(std::optional<FsMask> mask) {
    refuseWhileComputing("SLAP.set_mask");
    if (mask == mask_) return;
    mask_ = std::move(mask);
    amplitudes_.clear();
}

std::vector<FockState> SLAP::get_states() {
    refuseWhileComputing("SLAP.get_states");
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
    refuseWhileComputing("SLAP.all_amplitudes");
    if (amplitudes_.empty()) compute();
    return amplitudes_;
}

std::vector<double> SLAP::all_probabilities() {
    refuseWhileComputing("SLAP.all_probabilities");
    return squaredModuli(all_amplitudes());
}

namespace {

/// The weights of a photon's step on the level tables, and the completions of a prefix of n - 1 photons in one
/// weighted sum over the rows of the effective matrix's transpose.
class LeafSteps {
public:
    // The transposed matrix and the outputs are padded to whole vectors of 8 doubles past the last mode, so that
    // the weighted sum runs on whole vectors only.
    LeafSteps(int m, int n)
        : m_(m), n_(n), stride_((m + 15) & ~7), wRe_(n), wIm_(n), outRe_(stride_), outIm_(stride_), counts_(m) {}

    /// The weights of a photon reading `row`, times factor.
    void weigh(const std::complex<double>* row, double factor) {
        for (int j = 0; j < n_; ++j) {
            wRe_[j] = row[j].real() * factor;
            wIm_[j] = row[j].imag() * factor;
        }
    }
    const double* wRe() const { return wRe_.data(); }
    const double* wIm() const { return wIm_.data(); }

    /// Writes the amplitudes of the last photon placed in each mode from the walker's to m - 1 (the completions
    /// of its prefix, in natural order) and returns their number. The feed-forward layers are brought up to date
    /// once, for a photon in the last mode: a block that a completion's pattern selects acts on modes beyond the
    /// measured ones, which every completion shares.
    uint64_t completeAll(const OutputWalker& walker, FeedForwardLayers& layers, const SubsetLevels& levels,
                         std::complex<double>* out) {
        const int first = walker.mode();
        if (!layers.fixed()) {
            counts_ = walker.counts();
            ++counts_[m_ - 1];
            layers.update(counts_, m_ - 1, first);
        }
        if (transposeVersion_ != layers.version() || tRe_.empty()) {
            transpose(layers.effective());
            transposeVersion_ = layers.version();
        }
        const int count = m_ - first;
        const int at = sumFrom(levels.valuesRe(n_ - 1), levels.valuesIm(n_ - 1), first);
        // The first completion adds a photon to the prefix's last mode; the others put one in an empty mode.
        const double factor = 1.0 / std::sqrt(static_cast<double>(walker.counts()[first] + 1));
        out[0] = {outRe_[at] * factor, outIm_[at] * factor};
        for (int c = 1; c < count; ++c) out[c] = {outRe_[at + c], outIm_[at + c]};
        return static_cast<uint64_t>(count);
    }

    /// Writes the amplitudes of every completion of a prefix of n - 2 photons whose level-1 rows are spread
    /// (pairs of modes c1 <= c2 from the prefix's last mode on, in natural order) and returns their number. Only
    /// for layers that no configurator can change.
    uint64_t completeTwo(const OutputWalker& walker, const FeedForwardLayers& layers, const SubsetLevels& levels,
                         std::complex<double>* out) {
        if (transposeVersion_ != layers.version() || tRe_.empty()) {
            transpose(layers.effective());
            transposeVersion_ = layers.version();
        }
        const int first = walker.mode();
        const int placed = walker.counts()[first];
        const int64_t stride = levels.stride(1);
        if (static_cast<int64_t>(oneRe_.size()) < stride) {
            oneRe_.resize(stride);
            oneIm_.resize(stride);
        }
        const auto& kernels = slap_simd::levelKernels();
        uint64_t written = 0;
        for (int c1 = first; c1 < m_; ++c1) {
            // The photon in c1 joins `placed` others there when c1 is the prefix's last mode, none otherwise; the
            // completion in c1 itself joins it.
            const int inC1 = c1 == first ? placed + 1 : 1;
            const double f1 = 1.0 / std::sqrt(static_cast<double>(inC1));
            for (int j = 0; j < n_; ++j) {
                wRe_[j] = tRe_[j * stride_ + c1] * f1;
                wIm_[j] = tIm_[j * stride_ + c1] * f1;
            }
            kernels.combine(wRe_.data(), wIm_.data(), n_, levels.rowsRe(n_ - 2), levels.rowsIm(n_ - 2), stride, stride,
                            oneRe_.data(), oneIm_.data());
            const int count = m_ - c1;
            const int at = sumFrom(oneRe_.data(), oneIm_.data(), c1);
            const double f2 = 1.0 / std::sqrt(static_cast<double>(inC1 + 1));
            out[written] = {outRe_[at] * f2, outIm_[at] * f2};
            for (int c = 1; c < count; ++c) out[written + c] = {outRe_[at + c], outIm_[at + c]};
            written += static_cast<uint64_t>(count);
        }
        return written;
    }

private:
    /// Writes the weighted sums over the rows of the transpose with the weights w, for the modes from c to m - 1,
    /// into outRe_ and outIm_; returns the index of mode c there.
    int sumFrom(const double* wRe, const double* wIm, int c) {
        // The sums start at the mode that begins c's vector of 8, so that every vector read lies within one cache
        // line; the few modes before c are summed and not read.
        const int first = c & ~7;
        slap_simd::levelKernels().combine(wRe, wIm, n_, tRe_.data() + first, tIm_.data() + first, stride_,
                                          (m_ - first + 7) & ~7, outRe_.data(), outIm_.data());
        return c - first;
    }

    void transpose(const ComplexMatrix& w) {
        tRe_.assign(static_cast<std::size_t>(stride_) * n_, 0.0);
        tIm_.assign(static_cast<std::size_t>(stride_) * n_, 0.0);
        for (int k = 0; k < m_; ++k)
            for (int j = 0; j < n_; ++j) {
                tRe_[j * stride_ + k] = w(k, j).real();
                tIm_[j * stride_ + k] = w(k, j).imag();
            }
    }

    int m_;
    int n_;
    int stride_;  // at least m + 8, a multiple of 8
    SimdVector<double> wRe_, wIm_;
    SimdVector<double> outRe_, outIm_;
    std::vector<int> counts_;
    SimdVector<double> tRe_, tIm_;      // n rows of stride_: row j is the effective matrix's column of photon j
    SimdVector<double> oneRe_, oneIm_;  // the level-1 values of one prefix of n - 1 photons
    uint64_t transposeVersion_ = 0;
};

}  // namespace

namespace {

void requireUnitary(int m) {
    if (m == 0) throw std::runtime_error("The main unitary must be set before setting feed-forward");
}

void requireSquare(const ComplexMatrix& block) {
    if (block.rows() != block.cols()) throw std::runtime_error("Feed-forward blocks must be square");
}

/// The photons of a configurator's measured modes are placed before its block is chosen, so a block added after
/// it must not mix those modes with the later ones, whose rows depend on the choice.
void requireMeasuredModesApart(const std::vector<FeedForwardEntry>& entries, int first_mode, int64_t size) {
    const int64_t last_mode = first_mode + size - 1;
    for (const auto& entry : entries)
        if (const auto* cfg = std::get_if<ConfiguratorMap>(&entry))
            if (first_mode <= cfg->last_measured_mode() && cfg->last_measured_mode() < last_mode)
                throw std::runtime_error(
                    "A feed-forward block must not mix the measured modes of an earlier configurator with the modes "
                    "after them");
}

}  // namespace

void SLAP::add_feed_forward_config(const ConfiguratorMap& cfg) {
    refuseWhileComputing("SLAP.add_feed_forward_config");
    requireUnitary(m_);
    if (cfg.first_configured_mode() + cfg.default_unitary().cols() > m_) backend_errors::matrixTooBig();
    // The walk reads the measured modes' counts and writes the configured rows: both must lie inside the m modes,
    // and the configured modes after the measured ones, whose photons are placed before any block is chosen.
    if (cfg.first_measured_mode() < 0 || cfg.first_configured_mode() < 0) backend_errors::negativeFeedForwardModes();
    if (cfg.last_measured_mode() >= m_)
        throw std::runtime_error("The measured modes of a configurator must lie below the circuit's modes");
    if (cfg.first_configured_mode() <= cfg.last_measured_mode())
        throw std::runtime_error("The configured modes of a configurator must follow its measured modes");
    requireSquare(cfg.default_unitary());
    for (const auto& entry : cfg.map())
        if (entry.second.rows() != cfg.default_unitary().rows() || entry.second.cols() != cfg.default_unitary().cols())
            throw std::runtime_error("Every block of a configurator must have the size of its default block");
    requireMeasuredModesApart(feed_forward_, cfg.first_configured_mode(), cfg.default_unitary().cols());
    feed_forward_.emplace_back(cfg);
    amplitudes_.clear();
}

void SLAP::add_feed_forward_config(const FixedBlock& block) {
    refuseWhileComputing("SLAP.add_feed_forward_config");
    requireUnitary(m_);
    checkUnitary(block.block);
    if (block.first_mode + block.block.cols() > m_) backend_errors::matrixTooBig();
    if (block.first_mode < 0) backend_errors::negativeFeedForwardModes();
    requireSquare(block.block);
    requireMeasuredModesApart(feed_forward_, block.first_mode, block.block.cols());
    feed_forward_.emplace_back(block);
    amplitudes_.clear();
}

void SLAP::reset_feed_forward() {
    refuseWhileComputing("SLAP.reset_feed_forward");
    feed_forward_.clear();
    amplitudes_.clear();
}

FockSpaceFunction SLAP::distribution() {
    refuseWhileComputing("SLAP.distribution");
    const std::vector<double> probabilities = all_probabilities();
    return FockSpaceFunction(FsArray(m_, n_, mask_), probabilities, -1.0);
}

void SLAP::compute() {
    if (n_ == 0) {
        // A mask that refuses the vacuum can be met by no state at all: nothing comes out, as in get_states.
        if (!mask_ || FsArray(m_, 0, mask_).count() == 1) amplitudes_.assign(1, 1.0);
        return;
    }
    checkSubsetPhotons(n_);
    // Without a unitary m is 0, so any input with photons lands here.
    if (input_.m() > m_) backend_errors::sizesMismatch();
    ComplexMatrix photons = buildPhotonMatrix(unitary_, input_, m_);
    // A later unitary may have fewer modes than the one the entries were added for.
    for (const auto& entry : feed_forward_) checkFitsModes(entry, m_);
    // Sized to the states kept, so that a tight mask on a huge space needs little memory.
    std::vector<std::complex<double>> result(FsArray(m_, n_, mask_).count());
    if (result.empty()) return;

    // Up to four photons: the straight-line kernels on the subset table. Up to kMaxLevelPhotons: vectorised
    // steps on the level tables. Beyond: the general loop on the subset table.
    const bool small = n_ <= 4;
    const bool levels = !small && n_ <= kMaxLevelPhotons;
    std::optional<SubsetAmplitudes> subsets;
    std::optional<SubsetLevels> levelTables;
    std::vector<SubsetKernel> kernels;
    if (levels) levelTables.emplace(input_);
    else subsets.emplace(input_);
    if (small) kernels = std::move(buildSmallKernelTable()[n_]);

    FeedForwardLayers layers(std::move(photons), feed_forward_);
    OutputWalker walker(m_, n_, mask_ ? &*mask_ : nullptr);
    LeafSteps leaves(m_, n_);
    // Without a mask every prefix has all of its completions; without configurators one matrix serves them all.
    const bool fuseLeaves = levels && !mask_;
    const bool fuseTwo = fuseLeaves && layers.fixed();
    uint64_t index = 0;
    while (walker.depth() != 0) {
        const int k = walker.mode();
        const int depth = walker.depth();
        const double count = walker.counts()[k];
        layers.update(walker.counts(), k, walker.previousMode());
        const std::complex<double>* row = &layers.effective()(k, 0);
        if (levels) {
            leaves.weigh(row, 1.0 / std::sqrt(count));
            levelTables->combine(depth, leaves.wRe(), leaves.wIm());
            if (depth == n_) {
                result[index++] = levelTables->value(depth, 0);
            } else if (depth == n_ - 2 && fuseTwo) {
                levelTables->spread(depth);
                index += leaves.completeTwo(walker, layers, *levelTables, &result[index]);
                walker.skipCompletions();
            } else if (depth == n_ - 1 && fuseLeaves) {
                index += leaves.completeAll(walker, layers, *levelTables, &result[index]);
                walker.skipCompletions();
            } else {
                levelTables->spread(depth);
            }
        } else {
            std::complex<double>* table = subsets->table.data();
            if (small) kernels[n_ - depth](row, std::sqrt(count), table);
            else subsetStep(row, 1.0 / std::sqrt(count), table, n_, n_ - depth);
            if (depth == n_) result[index++] = table[0];
        }
        walker.advance();
    }
    amplitudes_ = std::move(result);
}

}  // namespace Backend
