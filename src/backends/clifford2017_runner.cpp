#include "backends/clifford2017_runner.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "backends/backend_errors.h"
#include "runtime/random_draws.h"
#include "runtime/interrupt.h"
#include "runtime/random.h"

namespace Backend {

ComplexMatrix photonMatrix(const ComplexMatrix& unitary, const FockState& input) {
    const int m = input.m();
    // Every occupied mode needs its column: a narrower or shorter matrix would be read past its end.
    if (unitary.rows() != m || unitary.cols() != m) backend_errors::sizesMismatch();
    const int n = input.n();
    const uint8_t* code = input.code();
    ComplexMatrix photons(n, m);
    for (int r = 0; r < n; ++r) photons.row(r) = unitary.col(code[r]).transpose();
    return photons;
}

template <class P>
void Clifford2017CPU<P>::resize(int64_t photons, int64_t modes) {
    if (modes > FockState::kMaxModes) throw std::invalid_argument("Clifford2017: at most 256 modes can be sampled");
    if (photons > maxPermanentColumns) throw std::invalid_argument("Clifford2017: at most 63 photons can be sampled");
    m_ = static_cast<int32_t>(modes);
    n_ = static_cast<int32_t>(photons);
    amplitudeRe_.resize(m_);
    amplitudeIm_.resize(m_);
    weights_.resize(m_);
    modes_.resize(n_);
    for (int32_t t = static_cast<int32_t>(work_.size()); t < n_ - 1; ++t)
        work_.emplace_back(static_cast<std::size_t>(t + 2) * (t + 1));
    subPermanents_.resize(n_);
    order_.resize(n_);
    rowOf_.resize(n_);
    moved_.resize(n_);
    code_.resize(n_);
    restart();
    photonRe_.resize(static_cast<std::size_t>(n_) * m_);
    photonIm_.resize(photonRe_.size());
}

template <class P>
void Clifford2017CPU<P>::setUnitary(const ComplexMatrix& unitary, const FockState& input) {
    const int32_t m = input.m();
    if (unitary.rows() < m || unitary.cols() < m) backend_errors::sizesMismatch();
    resize(input.n(), m);
    const uint8_t* code = input.code();
    for (int32_t r = 0; r < n_; ++r)
        for (int32_t k = 0; k < m_; ++k) {
            const std::complex<double> u = unitary(k, code[r]);
            photonRe_[static_cast<std::size_t>(r) * m_ + k] = static_cast<Real>(u.real());
            photonIm_[static_cast<std::size_t>(r) * m_ + k] = static_cast<Real>(u.imag());
        }
}

template <class P>
void Clifford2017CPU<P>::setMatrix(const ComplexMatrix& photons) {
    resize(photons.rows(), photons.cols());
    for (int32_t r = 0; r < n_; ++r)
        for (int32_t k = 0; k < m_; ++k) {
            photonRe_[static_cast<std::size_t>(r) * m_ + k] = static_cast<Real>(photons(r, k).real());
            photonIm_[static_cast<std::size_t>(r) * m_ + k] = static_cast<Real>(photons(r, k).imag());
        }
}

template <class P>
void Clifford2017CPU<P>::restart() {
    for (int32_t i = 0; i < n_; ++i) order_[i] = rowOf_[i] = i;
}

template <class P>
void Clifford2017CPU<P>::permuteRows() {
    // Row i moves to order[i], for all i at once. Rows move through rowOf_; the stored matrix stays as given.
    for (int32_t i = 0; i < n_; ++i) moved_[order_[i]] = rowOf_[i];
    rowOf_.swap(moved_);
}

template <class P>
uint32_t Clifford2017CPU<P>::draw() {
    const uint32_t mode = draws::weightedIndex(random_engine(), weights_.data(), static_cast<uint32_t>(m_));
    if (mode == draws::noWeight) throw std::runtime_error(kNoWeightMessage);
    return mode;
}

template <class P>
FockState Clifford2017CPU<P>::sample() {
    if (n_ == 0) return FockState(static_cast<uint32_t>(m_));
    std::mt19937& engine = random_engine();
    for (int32_t i = 1; i < n_; ++i) {
        const auto j = static_cast<int32_t>(draws::uniformIndex(engine, static_cast<uint32_t>(i + 1)));
        if (j != i) std::swap(order_[i], order_[j]);
    }
    permuteRows();

    const std::size_t m = m_;
    const Real* re = photonRe_.data();
    const Real* im = photonIm_.data();
    const int32_t* rowOf = rowOf_.data();
    {
        const Real* aRe = re + rowOf[0] * m;
        const Real* aIm = im + rowOf[0] * m;
        for (std::size_t j = 0; j < m; ++j) weights_[j] = static_cast<double>(aRe[j] * aRe[j] + aIm[j] * aIm[j]);
    }
    modes_[0] = static_cast<int32_t>(draw());

    Real* vRe = amplitudeRe_.data();
    Real* vIm = amplitudeIm_.data();
    for (int32_t k = 2; k <= n_; ++k) {
        // W: rows 0 .. k-1 of the photon matrix on the columns of the modes drawn so far.
        Element* w = work_[k - 2].data();
        for (int32_t r = 0; r < k; ++r) {
            const Real* aRe = re + rowOf[r] * m;
            const Real* aIm = im + rowOf[r] * m;
            for (int32_t c = 0; c < k - 1; ++c) w[r * (k - 1) + c] = Element(aRe[modes_[c]], aIm[modes_[c]]);
        }
        Element* u = subPermanents_.data();
        subPermanents(w, k - 1, u, workspace_);

        // v_j = sum_r A[r][j] u[r]: the permanent of rows 0 .. k-1 on the drawn modes and j, by Laplace
        // expansion along the last column; one pass over each row keeps the loop over j vectorised.
        std::fill(vRe, vRe + m, Real(0));
        std::fill(vIm, vIm + m, Real(0));
        for (int32_t r = 0; r < k; ++r) {
            const Real ur = u[r].real();
            const Real ui = u[r].imag();
            const Real* aRe = re + rowOf[r] * m;
            const Real* aIm = im + rowOf[r] * m;
            for (std::size_t j = 0; j < m; ++j) {
                vRe[j] += aRe[j] * ur - aIm[j] * ui;
                vIm[j] += aRe[j] * ui + aIm[j] * ur;
            }
        }
        for (std::size_t j = 0; j < m; ++j) weights_[j] = static_cast<double>(vRe[j] * vRe[j] + vIm[j] * vIm[j]);
        modes_[k - 1] = static_cast<int32_t>(draw());
    }

    for (int32_t i = 0; i < n_; ++i) code_[i] = static_cast<uint8_t>(modes_[i]);
    std::sort(code_.begin(), code_.end());
    CodeBuffer code(static_cast<uint32_t>(n_), 0);
    std::copy(code_.begin(), code_.end(), code.data());
    return FockState(m_, std::move(code));
}

template <class P>
bool Clifford2017CPU<P>::sampleLoop(std::atomic<uint32_t>* countdown, std::vector<FockState>* list,
                                    std::atomic<uint32_t>* drawn, const TaskSlice& slice) {
    const bool bounded = slice.bounded();
    uint32_t c = countdown->load();
    while (c != 0) {
        if (stopRequested()) return true;
        // One exchange claims a slice of 1/1024 of what is left (one sample near the end): small samples take a
        // fraction of a microsecond, and the runners would otherwise queue on the countdown's cache line. A
        // bounded slice claims one at a time, so that it can return between two samples with nothing owed.
        const uint32_t claim = bounded ? 1 : std::min<uint32_t>(std::max<uint32_t>(c >> 10, 1), 256);
        if (countdown->compare_exchange_strong(c, c - claim)) {
            for (uint32_t i = 0; i < claim; ++i) {
                if (i > 0 && stopRequested()) return true;
                try {
                    list->push_back(sample());
                } catch (const KeyboardInterruptException&) {
                    return true;  // the stop reached a walk: the samples drawn so far stand
                }
                if (drawn != nullptr) drawn->fetch_add(1, std::memory_order_relaxed);
            }
            if (bounded && slice.over()) return false;
        }
        c = countdown->load();
    }
    return true;
}

template class Clifford2017CPU<SinglePrecision>;
template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
