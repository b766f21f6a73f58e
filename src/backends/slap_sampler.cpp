#include "backends/slap_sampler.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <stdexcept>
#include <utility>

#include "backends/slap_walk.h"
#include "fockspace/counting.h"
#include "fockspace/fs_array.h"
#include "runtime/memory.h"
#include "runtime/random.h"
#include "runtime/random_draws.h"

namespace Backend {

namespace {

constexpr const char* noWeightMessage = "SLAPSampler: every output mode has probability 0 (is the matrix degenerate?)";

/// The tree of partial outcomes, depth first, never deeper than n - 1: a node is the sequence of output modes of
/// the photons placed so far, in drawing order. Only nodes whose parent has samples are visited.
class SamplePathWalker {
public:
    SamplePathWalker(int m, int n, const std::vector<int32_t>& nodeModeCounts)
        : m_(m), n_(n), path_(n), occupation_(m), nodeModeCounts_(nodeModeCounts) {
        path_[0] = 0;
        depth_ = 1;
        occupation_[0] = 1;
    }

    /// The next node in pre-order; depth() becomes 0 when the walk is over.
    void advance() {
        for (;;) {
            if (cursor_ < m_ && depth_ != n_ - 1 && !nodeHasNoSamples()) {
                path_[depth_] = cursor_;
                ++depth_;
                ++occupation_[cursor_];
                cursor_ = 0;
                return;
            }
            if (depth_ == 0) return;
            const int last = path_[depth_ - 1];
            cursor_ = last + 1;
            --depth_;
            --occupation_[last];
        }
    }

    bool nodeHasNoSamples() const {
        return depth_ != 0 && nodeModeCounts_[static_cast<std::size_t>(depth_ - 1) * m_ + path_[depth_ - 1]] == 0;
    }
    bool atLastLevel() const { return depth_ == n_ - 1; }
    int currentMode() const { return path_[depth_ - 1]; }
    int depth() const { return depth_; }
    const std::vector<int>& occupation() const { return occupation_; }

private:
    int m_;
    int n_;
    std::vector<int> path_;
    int cursor_ = 0;
    int depth_ = 0;
    std::vector<int> occupation_;
    const std::vector<int32_t>& nodeModeCounts_;
};

/// The position of an occupation of n photons in natural order: the sum over modes i >= 1 of T[i][S_i - 1], S_i the
/// photons in modes i and above, with T = placementTable(m, n).
uint64_t naturalOrderIndex(const std::vector<int>& occupation, int n, const std::vector<uint64_t>& T) {
    uint64_t index = 0;
    int s = n - occupation[0];
    for (std::size_t i = 1; i < occupation.size() && s > 0; ++i) {
        index += T[i * static_cast<std::size_t>(n) + static_cast<std::size_t>(s - 1)];
        s -= occupation[i];
    }
    return index;
}

}  // namespace

void SLAPSampler::set_unitary(ComplexMatrix u) {
    checkUnitary(u);
    unitary_ = std::move(u);
    m_ = static_cast<int32_t>(unitary_.cols());
}

const std::vector<int32_t>& SLAPSampler::sampling(const FockState& input_state, int32_t n_samples) {
    const int n = input_state.n();
    checkSubsetPhotons(n);
    if (n == 0) {
        input_state_ = input_state;
        n_ = 0;
        n_samples_ = n_samples;
        sample_counts_.assign(1, std::max(n_samples, 0));
        return sample_counts_;
    }
    if (m_ == 0) throw std::runtime_error("SLAPSampler: set a unitary before sampling photons");
    ComplexMatrix photons = buildPhotonMatrix(unitary_, input_state, m_);
    const uint64_t outputs = FsArray(m_, n).count();  // throws when 64 bits cannot count the states
    const uint64_t pending = static_cast<uint64_t>(m_) << n;
    // The subset table, the waiting samples and the counts are all touched at once, and the counts then become a
    // list of Python ints: refuse what the memory still free cannot hold rather than be killed while filling it
    // (30 photons in 2 modes need 24 GiB).
    const double bytes = 16.0 * static_cast<double>(uint64_t{1} << n) + 4.0 * static_cast<double>(pending) +
                         static_cast<double>(4 + kListSlotBytes + kNumberObjectBytes) * static_cast<double>(outputs);
    if (bytes > static_cast<double>(memoryHeadroom()))
        throw ResultTooLarge(fmt::format(
            "SLAPSampler: {} photons in {} modes need {:.0f} bytes, which memory cannot hold", n, m_, bytes));

    input_state_ = input_state;
    n_ = n;
    n_samples_ = n_samples;
    sample_counts_.assign(outputs, 0);
    pending_samples_.assign(pending, 0);
    node_mode_counts_.assign(static_cast<std::size_t>(m_) * n_, 0);
    mode_weights_.assign(m_, 0.0);
    if (n_samples > 0) walk(photons);
    return sample_counts_;
}

void SLAPSampler::walk(const ComplexMatrix& photons) {
    const std::vector<uint64_t> placements = placementTable(m_, n_);
    const uint32_t full = (uint32_t{1} << n_) - 1;
    const std::size_t stride = std::size_t{1} << n_;
    pending_samples_[full] = n_samples_;
    table_ = SubsetAmplitudes(input_state_).table;
    std::vector<SubsetKernel> kernels;
    if (n_ <= 4) kernels = std::move(buildSmallKernelTable()[n_]);

    splitNode(n_, 0, photons);
    std::vector<int> occupation(m_);
    if (n_ == 1) {
        // The root split has placed every photon: output mode i is state i.
        for (int i = 0; i < m_; ++i) {
            sample_counts_[i] += pending_samples_[i * stride];
            pending_samples_[i * stride] = 0;
        }
        return;
    }
    SamplePathWalker walker(m_, n_, node_mode_counts_);
    while (walker.depth() != 0) {
        if (!walker.nodeHasNoSamples()) {
            const int d = walker.currentMode();
            const int k = n_ - walker.depth();
            const double count = walker.occupation()[d];
            const std::complex<double>* row = &photons(d, 0);
            if (n_ <= 4) kernels[k](row, std::sqrt(count), table_.data());
            else subsetStep(row, 1.0 / std::sqrt(count), table_.data(), n_, k);
            splitNode(k, d, photons);
            if (walker.atLastLevel()) {
                occupation = walker.occupation();
                for (int i = 0; i < m_; ++i) {
                    int32_t& leaf = pending_samples_[i * stride];
                    if (leaf == 0) continue;
                    ++occupation[i];
                    sample_counts_[naturalOrderIndex(occupation, n_, placements)] += leaf;
                    --occupation[i];
                    leaf = 0;
                }
            }
        }
        walker.advance();
    }
}

void SLAPSampler::splitNode(int k, int a, const ComplexMatrix& photons) {
    std::fill_n(node_mode_counts_.begin() + static_cast<std::ptrdiff_t>(n_ - k) * m_, m_, 0);
    const uint32_t end = uint32_t{1} << n_;
    const std::size_t offset = static_cast<std::size_t>(a) << n_;
    auto& engine = random_engine();
    for (uint32_t c = (uint32_t{1} << k) - 1; c < end;) {
        int32_t e = pending_samples_[c + offset];
        pending_samples_[c + offset] = 0;
        // Each sample takes the next photon uniformly among the k of c: the photons in turn claim a binomial share
        // of what the ones before them left.
        double g = 1.0;
        const double share = 1.0 / k;
        for (uint32_t rest = c; rest != 0 && e > 0; rest &= rest - 1) {
            const uint32_t h = rest & (~rest + 1);
            int32_t group;
            if ((rest & (rest - 1)) != 0) {
                group = static_cast<int32_t>(draws::binomial(engine, static_cast<uint32_t>(e), share / g));
                e -= group;
                g -= share;
            } else {
                group = e;
                e = 0;
            }
            if (group > 0) place(c & ~h, group, k, photons);
        }
        // Gosper's step: the next larger set with k photons.
        const uint32_t low = c & (~c + 1);
        const uint32_t ripple = c + low;
        c = (((ripple ^ c) >> 2) / low) | ripple;
    }
}

void SLAPSampler::place(uint32_t group, int32_t samples, int k, const ComplexMatrix& photons) {
    const uint32_t full = (uint32_t{1} << n_) - 1;
    for (int i = 0; i < m_; ++i) {
        double re = 0.0;
        double im = 0.0;
        for (uint32_t rest = full & ~group; rest != 0; rest &= rest - 1) {
            const int q = __builtin_ctz(rest);
            const std::complex<double> w = photons(i, q);
            const std::complex<double> a = table_[group | (uint32_t{1} << q)];
            re += w.real() * a.real() - w.imag() * a.imag();
            im += w.real() * a.imag() + w.imag() * a.real();
        }
        mode_weights_[i] = im * im + re * re;
    }
    const std::size_t row = static_cast<std::size_t>(n_ - k) * m_;
    const std::size_t stride = std::size_t{1} << n_;
    auto& engine = random_engine();
    if (samples > m_) {
        double sum = 0.0;
        for (int i = 0; i < m_; ++i) sum += mode_weights_[i];
        if (!(sum > 0.0) || !std::isfinite(sum)) throw std::runtime_error(noWeightMessage);
        int32_t left = samples;
        for (int i = 0; i + 1 < m_ && left > 0; ++i) {
            const auto x =
                static_cast<int32_t>(draws::binomial(engine, static_cast<uint32_t>(left), mode_weights_[i] / sum));
            pending_samples_[group + i * stride] += x;
            node_mode_counts_[row + i] += x;
            left -= x;
            sum -= mode_weights_[i];
        }
        pending_samples_[group + (m_ - 1) * stride] += left;
        node_mode_counts_[row + m_ - 1] += left;
    } else {
        if (!draws::cumulateWeights(mode_weights_.data(), static_cast<uint32_t>(m_)))
            throw std::runtime_error(noWeightMessage);
        for (int32_t s = 0; s < samples; ++s) {
            const uint32_t i = draws::drawCumulative(engine, mode_weights_.data(), static_cast<uint32_t>(m_));
            ++pending_samples_[group + i * stride];
            ++node_mode_counts_[row + i];
        }
    }
}

}  // namespace Backend
