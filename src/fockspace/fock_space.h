#pragma once
// FockSpace: the states of m modes and 0 to max_n photons seen as photon-number layers, with the positions of
// every state's one-photon neighbours computed from a table of binomial numbers, and an optional mask.
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "fockspace/counting.h"
#include "fockspace/fs_mask.h"
#include "states/fock_state.h"

/// Layer n holds the states of exactly n photons in natural order; no state list is stored. A state's index in
/// its full layer is sum over i = 1..m-1 of T[i][S_i - 1] (0 when S_i = 0), with S_i the photons in modes i and
/// above, and T[i][k] = C(m - i + k, k). The neighbour iterators keep that index up to date by differences, one
/// table read per mode passed. A mask keeps, in every layer, the states from which a state accepted by the
/// predicate is still reachable by adding photons.
///
/// A space never changes after construction and may be read by several threads, each with its own iterators.
/// Views, entries, nodes and neighbour iterators point into the space and the layer iterator they come from.
class FockSpace {
public:
    using Predicate = std::function<bool(const FockState&)>;

    struct MaskLayer {
        std::vector<uint64_t> kept;  // one bit per state of the full layer, in natural order
        uint64_t keptCount = 0;
        std::vector<uint64_t> keptBefore;  // the kept states before each word, for rank()
        bool test(uint64_t index) const { return (kept[index >> 6] >> (index & 63)) & 1; }
        void set(uint64_t index) { kept[index >> 6] |= uint64_t{1} << (index & 63); }
        /// Fills keptBefore and keptCount from the bits, once they are all set.
        void countKept();
        /// The kept states before index: their position among the kept states.
        uint64_t rank(uint64_t index) const;
    };
    struct Mask {
        int32_t m;
        int32_t max_n;
        std::vector<MaskLayer> layers;  // indexed by photon count 0..max_n
    };

    class LayerEntry;
    class LayerIterator;
    class LayerView;
    class StateNode;
    template <bool Children>
    class NeighbourIterator;
    using ChildIterator = NeighbourIterator<true>;
    using ParentIterator = NeighbourIterator<false>;

    /// Throws std::invalid_argument "Invalid FockSpace parameters (m={} max_n={})" for m < 0, max_n < 0 or
    /// m = 0 with max_n > 0, std::overflow_error when a table entry or the size exceeds 64 bits, and whatever
    /// the predicate or the state constructor throw. An empty predicate gives an unmasked space.
    FockSpace(int m, int max_n, const Predicate& predicate = {});
    /// The space masked by FsMask::match(state, allow_missing = true) on the states of max_n photons. The kept
    /// bits come from the states the mask accepts and their ancestors, so the cost follows the kept states
    /// rather than the size of the space. Throws the mask's std::runtime_error "FsMask::match(): incoherent
    /// sizes: ..." for a mask of another mode count, and the errors above.
    FockSpace(int m, int max_n, const FsMask& mask);
    FockSpace(const FockSpace& other);
    FockSpace(FockSpace&& other) noexcept = default;
    FockSpace& operator=(const FockSpace& other);
    FockSpace& operator=(FockSpace&& other) noexcept = default;
    ~FockSpace();

    int m() const { return m_; }
    int maxN() const { return max_n_; }
    /// The number of states with 1 to max_n photons, C(m + max_n, max_n) - 1.
    uint64_t size() const { return size_; }
    /// T[i][k] for 0 <= i < m and 0 <= k < max_n.
    uint64_t table(int i, int k) const { return table_[static_cast<size_t>(i) * max_n_ + k]; }
    const Mask* mask() const { return mask_.get(); }

    /// C(m + n - 1, n): the states of layer n, ignoring the mask.
    uint64_t layerSize(int n) const;
    /// The kept states of layer n, or layerSize(n) without a mask.
    uint64_t maskedLayerSize(int n) const;
    /// Layer n (0 <= n <= max_n), masked when the space is.
    LayerView layer(int n) const;
    /// A node for the entry's state, masked when the space is.
    StateNode node(const LayerEntry& entry) const;
    /// Position of fs among the kept states of its layer, or nothing when the layer does not keep it.
    /// Throws std::invalid_argument "Invalid FockSpace mode count (m={} {})" or
    /// "Invalid FockSpace photon count (max_n={} {})".
    std::optional<uint64_t> find(const FockState& fs) const;

private:
    void initSizeTable();
    void buildMask(const Predicate& predicate);
    void buildMask(const FsMask& mask);
    /// The suffix counts S[0..m] of state `index` of layer n (S[0] = n, S[m] = 0).
    void unrank(uint64_t index, int n, uint32_t* S) const;

    int32_t m_;
    int32_t max_n_;
    std::vector<uint64_t> table_;
    std::vector<uint64_t> rank_;  // rankTable(m, max_n), for find
    uint64_t size_ = 0;
    std::unique_ptr<Mask> mask_;
};

/// One state of a layer: the suffix counts (counts[k] = photons in modes k and above, counts[m] = 0), its index in
/// the full layer, and its FockState rewritten from the counts on demand.
class FockSpace::LayerEntry {
public:
    /// The first state of layer n. Throws the state constructor's std::runtime_error beyond 256 modes or photons.
    LayerEntry(int m, int n);

    /// The state of the current counts; valid until the entry changes.
    const FockState& state() const;
    /// Product over modes of (photons in the mode)!; std::overflow_error "overflow error in FockState::prodnfact()"
    /// when it is not finite.
    double prodnfact() const;
    uint64_t index() const { return index_; }
    int m() const { return m_; }
    int n() const { return static_cast<int>(counts_[0]); }
    const uint32_t* counts() const { return counts_.data(); }

private:
    friend class FockSpace;
    friend class FockSpace::LayerIterator;

    int32_t m_;
    std::vector<uint32_t> counts_;  // m + 1 suffix counts, the last one always 0
    uint64_t index_ = 0;
    // The state borrows code_ when it has more than 8 photons, so that rewriting it never allocates; a copy of
    // the entry copies the state into a code of its own, and a move keeps code_'s heap block where it is.
    mutable std::vector<uint8_t> code_;
    mutable FockState state_;
};

/// Walks one layer in natural order, over the kept states only when the layer is masked.
class FockSpace::LayerIterator {
public:
    LayerIterator(const FockSpace* space, const MaskLayer* layer, int m, int n);

    bool valid() const { return valid_; }
    const LayerEntry& entry() const { return entry_; }
    const LayerEntry& operator*() const { return entry_; }
    const LayerEntry* operator->() const { return &entry_; }
    LayerIterator& operator++();
    bool operator==(std::default_sentinel_t) const { return !valid_; }

private:
    bool step();

    const FockSpace* space_;
    const MaskLayer* layer_;
    LayerEntry entry_;
    bool valid_ = true;
};

class FockSpace::LayerView {
public:
    LayerView(const FockSpace* space, const MaskLayer* layer, int m, int n)
        : space_(space), layer_(layer), m_(m), n_(n) {}
    LayerIterator begin() const { return LayerIterator(space_, layer_, m_, n_); }
    std::default_sentinel_t end() const { return {}; }

private:
    const FockSpace* space_;
    const MaskLayer* layer_;
    int32_t m_;
    int32_t n_;
};

/// The one-photon neighbours of a layer entry: children in layer n + 1 (photon added in a mode), parents in layer
/// n - 1 (photon removed from an occupied mode), each with its index in its full layer.
class FockSpace::StateNode {
public:
    StateNode(const FockSpace* space, const Mask* mask, const LayerEntry* entry)
        : space_(space), mask_(mask), entry_(entry), index_(entry->index()) {}
    /// At the first kept child; states of max_n photons have none in the space.
    ChildIterator children() const;
    /// At the first kept parent; ends at once for the vacuum.
    ParentIterator parents() const;
    /// The sentinel that ends both iterations.
    std::default_sentinel_t end() const { return {}; }
    uint64_t index() const { return index_; }

private:
    template <bool Children>
    friend class NeighbourIterator;
    const FockSpace* space_;
    const Mask* mask_;
    const LayerEntry* entry_;
    uint64_t index_;
};

/// The children (Children = true: layer n + 1, a photon added in mode()) or the parents (layer n - 1, a photon
/// removed from mode()) of a node, each with its index in its full layer; kept ones only when the node is masked.
template <bool Children>
class FockSpace::NeighbourIterator {
public:
    explicit NeighbourIterator(const StateNode& node);
    uint64_t index() const { return index_; }
    int mode() const { return mode_; }
    NeighbourIterator& operator++();
    bool operator==(std::default_sentinel_t) const { return mode_ >= m_; }

private:
    bool kept() const {
        return !node_.mask_ || node_.mask_->layers[node_.entry_->n() + (Children ? 1 : -1)].test(index_);
    }
    uint64_t index_;
    int32_t mode_ = 0;
    int32_t m_;
    StateNode node_;  // a copy of four words, so that the iterator may outlive a temporary node
};

template <>
FockSpace::ChildIterator::NeighbourIterator(const StateNode& node);
template <>
FockSpace::ChildIterator& FockSpace::ChildIterator::operator++();
template <>
FockSpace::ParentIterator::NeighbourIterator(const StateNode& node);
template <>
FockSpace::ParentIterator& FockSpace::ParentIterator::operator++();
