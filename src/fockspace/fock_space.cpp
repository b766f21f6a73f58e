#include "fockspace/fock_space.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <stdexcept>

FockSpace::FockSpace(int m, int max_n, const Predicate& predicate) : m_(m), max_n_(max_n) {
    if (m < 0 || max_n < 0 || (m == 0 && max_n > 0))
        throw std::invalid_argument(fmt::format("Invalid FockSpace parameters (m={} max_n={})", m, max_n));
    initSizeTable();
    if (predicate) buildMask(predicate);
}

FockSpace::FockSpace(int m, int max_n, const FsMask& mask) : FockSpace(m, max_n) { buildMask(mask); }

FockSpace::FockSpace(const FockSpace& other)
    : m_(other.m_),
      max_n_(other.max_n_),
      table_(other.table_),
      rank_(other.rank_),
      size_(other.size_),
      mask_(other.mask_ ? std::make_unique<Mask>(*other.mask_) : nullptr) {}

FockSpace& FockSpace::operator=(const FockSpace& other) {
    if (this != &other) *this = FockSpace(other);
    return *this;
}

FockSpace::~FockSpace() = default;

void FockSpace::initSizeTable() {
    table_ = placementTable(m_, max_n_);
    size_ = 0;
    for (int i = 0; i < m_ && max_n_ > 0; ++i) size_ = checkedTableAdd(size_, table(i, max_n_ - 1), m_, max_n_);
    rank_ = rankTable(m_, max_n_);
}

uint64_t FockSpace::layerSize(int n) const {
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (n == max_n_) return size_ - table(0, max_n_ - 1) + 1;
    return m_ == 1 ? 1 : table(1, n);
}

uint64_t FockSpace::maskedLayerSize(int n) const { return mask_ ? mask_->layers[n].keptCount : layerSize(n); }

FockSpace::LayerView FockSpace::layer(int n) const {
    return LayerView(this, mask_ ? &mask_->layers[n] : nullptr, m_, n);
}

FockSpace::StateNode FockSpace::node(const LayerEntry& entry) const { return StateNode(this, mask_.get(), &entry); }

void FockSpace::buildMask(const Predicate& predicate) {
    auto mask = std::make_unique<Mask>();
    mask->m = m_;
    mask->max_n = max_n_;
    mask->layers.resize(static_cast<size_t>(max_n_) + 1);

    auto append = [](MaskLayer& layer, uint64_t index, bool keep) {
        if ((index & 63) == 0) {
            layer.keptBefore.push_back(layer.keptCount);
            layer.kept.push_back(0);
        }
        layer.kept.back() |= uint64_t{keep} << (index & 63);
        layer.keptCount += keep;
    };

    // The predicate sees the complete states only.
    MaskLayer& top = mask->layers[max_n_];
    FockState fs(static_cast<uint32_t>(m_), static_cast<uint32_t>(max_n_));
    uint64_t index = 0;
    do {
        append(top, index++, predicate(fs));
    } while (fs.next());

    // A lower state is kept when one of its children is: it can still grow into an accepted state.
    for (int n = max_n_ - 1; n >= 0; --n) {
        const MaskLayer& above = mask->layers[n + 1];
        MaskLayer& layer = mask->layers[n];
        for (LayerIterator it(this, nullptr, m_, n); it.valid(); ++it) {
            const StateNode unmasked(this, nullptr, &it.entry());
            bool keep = false;
            for (auto child = unmasked.children(); child != unmasked.end() && !keep; ++child)
                keep = above.test(child.index());
            append(layer, it.entry().index(), keep);
        }
    }
    mask_ = std::move(mask);
}

void FockSpace::buildMask(const FsMask& fs_mask) {
    // Within the state limits, and the mask's own error for another mode count.
    const FockState first(static_cast<uint32_t>(m_), static_cast<uint32_t>(max_n_));
    if (fs_mask.m() != m_) fs_mask.match(first);

    auto mask = std::make_unique<Mask>();
    mask->m = m_;
    mask->max_n = max_n_;
    mask->layers.resize(static_cast<size_t>(max_n_) + 1);
    for (int n = 0; n <= max_n_; ++n) mask->layers[n].kept.assign((layerSize(n) + 63) / 64, 0);

    const size_t cols = static_cast<size_t>(max_n_);
    fs_mask.forEachMatch(
        max_n_, [&](const uint8_t* code) { mask->layers[max_n_].set(rankCode(rank_.data(), cols, code, max_n_)); });

    // A lower state is kept when one of its children is: walk the parents of every kept state. Removing the
    // photon of mode k moves the index back by T[i + 1][S_i - 1] (1 in the last mode) for every i from 1 to k.
    for (int n = max_n_; n >= 1; --n) {
        MaskLayer& below = mask->layers[n - 1];
        for (LayerIterator it(this, &mask->layers[n], m_, n); it.valid(); ++it) {
            const uint32_t* S = it->counts();
            const uint64_t index = it->index();
            uint64_t back = 0;
            for (int k = 0; k < m_ && S[k] > 0; ++k) {
                if (k >= 1) back += k + 1 < m_ ? table(k + 1, static_cast<int>(S[k]) - 1) : 1;
                if (S[k] > S[k + 1]) below.set(index - back);
            }
        }
    }
    for (auto& layer : mask->layers) layer.countKept();
    mask_ = std::move(mask);
}

void FockSpace::unrank(uint64_t index, int n, uint32_t* S) const {
    // The states before one whose photons from mode i on number S_i are T[i][S_i - 1] more than those before
    // its prefix: S_i is the largest count not above S_{i-1} whose T[i][S_i - 1] still fits in what is left.
    S[0] = static_cast<uint32_t>(n);
    for (int i = 1; i < m_; ++i) {
        uint32_t s = S[i - 1];
        while (s > 0 && table(i, static_cast<int>(s) - 1) > index) --s;
        S[i] = s;
        if (s > 0) index -= table(i, static_cast<int>(s) - 1);
    }
    S[m_] = 0;
}

std::optional<uint64_t> FockSpace::find(const FockState& fs) const {
    if (fs.m() != m_) throw std::invalid_argument(fmt::format("Invalid FockSpace mode count (m={} {})", m_, fs.m()));
    if (fs.n() > max_n_)
        throw std::invalid_argument(fmt::format("Invalid FockSpace photon count (max_n={} {})", max_n_, fs.n()));
    const int n = fs.n();
    const uint64_t index = rankCode(rank_.data(), static_cast<size_t>(max_n_), fs.code(), n);
    if (!mask_) return index;
    const MaskLayer& layer = mask_->layers[n];
    if (!layer.test(index)) return std::nullopt;
    return layer.rank(index);
}

void FockSpace::MaskLayer::countKept() {
    keptBefore.clear();
    keptBefore.reserve(kept.size());
    keptCount = 0;
    for (const uint64_t word : kept) {
        keptBefore.push_back(keptCount);
        keptCount += static_cast<uint64_t>(std::popcount(word));
    }
}

uint64_t FockSpace::MaskLayer::rank(uint64_t index) const {
    const uint64_t word = index >> 6;
    return keptBefore[word] + static_cast<uint64_t>(std::popcount(kept[word] & ((uint64_t{1} << (index & 63)) - 1)));
}

// ---- layers ----

FockSpace::LayerEntry::LayerEntry(int m, int n)
    : m_(m),
      counts_(static_cast<size_t>(m) + 1, 0),
      code_(static_cast<size_t>(n), 0),
      state_(static_cast<uint32_t>(m), static_cast<uint32_t>(n)) {
    counts_[0] = static_cast<uint32_t>(n);
}

const FockState& FockSpace::LayerEntry::state() const {
    const uint32_t n = counts_[0];
    uint8_t* out = code_.data();
    for (int k = 0; k < m_; ++k)
        for (uint32_t c = counts_[k] - counts_[k + 1]; c > 0; --c) *out++ = static_cast<uint8_t>(k);
    state_ = FockState(m_, n > 0 ? CodeBuffer::borrow(code_.data(), n) : CodeBuffer());
    return state_;
}

double FockSpace::LayerEntry::prodnfact() const {
    double result = 1.0;
    for (size_t k = 0; counts_[k] > 0; ++k) {
        const uint32_t photons = counts_[k] - counts_[k + 1];
        double factorial = 1.0;
        for (uint32_t i = 2; i <= photons; ++i) factorial *= i;
        result *= factorial;
    }
    if (!std::isfinite(result)) throw std::overflow_error("overflow error in FockState::prodnfact()");
    return result;
}

FockSpace::LayerIterator::LayerIterator(const FockSpace* space, const MaskLayer* layer, int m, int n)
    : space_(space), layer_(layer), entry_(m, n) {
    if (layer_ && !layer_->test(0)) ++*this;
}

bool FockSpace::LayerIterator::step() {
    ++entry_.index_;
    uint32_t* counts = entry_.counts_.data();
    // The successor raises the last suffix count that can still grow and clears the ones after it.
    for (int p = entry_.m_ - 1; p >= 1; --p) {
        if (counts[p] < counts[p - 1]) {
            ++counts[p];
            for (int q = p + 1; q < entry_.m_; ++q) counts[q] = 0;
            return true;
        }
    }
    valid_ = false;
    return false;
}

FockSpace::LayerIterator& FockSpace::LayerIterator::operator++() {
    if (!layer_) {
        step();
        return *this;
    }
    // The next kept state: a few steps when it is near, else rebuilt from its index.
    const uint64_t from = entry_.index_ + 1;
    uint64_t word = from >> 6;
    uint64_t bits = word < layer_->kept.size() ? layer_->kept[word] & (~uint64_t{0} << (from & 63)) : 0;
    while (bits == 0 && ++word < layer_->kept.size()) bits = layer_->kept[word];
    if (bits == 0) {
        valid_ = false;
        return *this;
    }
    const uint64_t next = (word << 6) + static_cast<uint64_t>(std::countr_zero(bits));
    if (next - entry_.index_ <= 16) {
        while (entry_.index_ < next) step();
    } else {
        space_->unrank(next, entry_.n(), entry_.counts_.data());
        entry_.index_ = next;
    }
    return *this;
}

// ---- neighbours ----

template <>
FockSpace::ChildIterator::NeighbourIterator(const StateNode& node)
    : index_(node.index_), m_(node.space_->m_), node_(node) {
    // The top layer has no layer above it in the space.
    if (node.entry_->n() >= node.space_->max_n_) mode_ = m_;
    if (mode_ < m_ && !kept()) ++*this;
}

template <>
FockSpace::ChildIterator& FockSpace::ChildIterator::operator++() {
    const uint32_t* S = node_.entry_->counts();
    const FockSpace& space = *node_.space_;
    // Moving the added photon from mode j-1 to mode j moves the child T[j+1][S_j] places on.
    while (++mode_ < m_) {
        index_ += mode_ < m_ - 1 ? space.table(mode_ + 1, static_cast<int>(S[mode_])) : 1;
        if (kept()) break;
    }
    return *this;
}

template <>
FockSpace::ParentIterator::NeighbourIterator(const StateNode& node)
    : index_(node.index_), m_(node.space_->m_), node_(node) {
    const uint32_t* S = node_.entry_->counts();
    if (m_ == 0 || S[0] == 0) {
        mode_ = m_;
        return;
    }
    if (!(S[1] < S[0] && kept())) ++*this;
}

template <>
FockSpace::ParentIterator& FockSpace::ParentIterator::operator++() {
    const uint32_t* S = node_.entry_->counts();
    const FockSpace& space = *node_.space_;
    // Moving the removed photon from mode j-1 to mode j moves the parent T[j+1][S_j - 1] places back; past the
    // last photon there is nothing left to remove.
    while (true) {
        const int j = mode_ + 1;
        if (j >= m_ || S[j] == 0) {
            mode_ = m_;
            return *this;
        }
        index_ -= j < m_ - 1 ? space.table(j + 1, static_cast<int>(S[j]) - 1) : 1;
        mode_ = j;
        if (S[j + 1] < S[j] && kept()) return *this;
    }
}

FockSpace::ChildIterator FockSpace::StateNode::children() const { return ChildIterator(*this); }
FockSpace::ParentIterator FockSpace::StateNode::parents() const { return ParentIterator(*this); }
