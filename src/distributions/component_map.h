#pragma once
// ComponentMap: the insertion-ordered hash map behind state vectors, functions and distributions.
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace component_memory {

/// Arrays from this size on are placed on huge pages where the system offers them.
inline constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

/// The alignment of an array of `bytes`: a huge page from kHugeFrom on, else the default of operator new.
inline constexpr std::size_t alignmentFor(std::size_t bytes) noexcept {
    return bytes >= kHugeFrom ? kHugePage : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}

/// Room for `bytes` (aligned to 16). A large array is aligned to 2 MiB and advised as huge pages, so that the first
/// touch of each 2 MiB faults once rather than 512 times. Throws std::bad_alloc.
inline void* allocate(std::size_t bytes) {
    void* p = ::operator new (bytes, std::align_val_t{alignmentFor(bytes)});
#ifdef MADV_HUGEPAGE
    if (bytes >= kHugeFrom) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint; failure is fine
#endif
    return p;
}

/// Frees what allocate(bytes) returned.
inline void release(void* p, std::size_t bytes) noexcept {
    ::operator delete (p, std::align_val_t{alignmentFor(bytes)});
}

}  // namespace component_memory

/// Entries of a map keyed by states, in the order their keys were first inserted, with an open-addressing index
/// over them.
///
/// `Entry` is an aggregate {Key, Value, std::uint64_t hash} (in that order) that names its `Key` and `Value` types
/// and offers `key()`, `value()`, a static `hashKey(const Key&)` and the name `kOwner` that its size errors give;
/// it may name `kInlineEntries`, how many entries the map keeps inside itself before it takes a heap array (0 when
/// not named). Entries live in one array, so keys whose storage is inline need no heap block of their own, and a
/// map of at most kInlineEntries entries none at all. A single erase is O(1): the entry becomes a hole (its key
/// reset, skipped by iteration) and the holes are squeezed out when the map next grows, keeping the order of the
/// rest. Maps of up to kLinear entries have no index and are searched linearly. A copy keeps the holes and the
/// index as they are: nothing is hashed or indexed again.
///
/// The revision changes whenever the set of keys may have changed (insertion, erasure, replacement), never for a
/// change of values only, so an iteration that remembers it can tell that its positions went stale.
template <typename Entry>
class ComponentMap {
public:
    using Key = typename Entry::Key;
    using Value = typename Entry::Value;
    /// Positions are stored plus one in 32-bit slots.
    static constexpr std::size_t kMaxEntries = std::numeric_limits<std::uint32_t>::max() - 1;
    /// Entries kept inside the map: Entry::kInlineEntries, else none.
    static constexpr std::uint32_t kInline = [] {
        if constexpr (requires { Entry::kInlineEntries; }) {
            return static_cast<std::uint32_t>(Entry::kInlineEntries);
        } else {
            return std::uint32_t{0};
        }
    }();

    static_assert(std::is_nothrow_move_constructible_v<Entry> && std::is_nothrow_move_assignable_v<Entry>,
                  "entries move between arrays without a way back");
    static_assert(kInline < 8, "an inline map is never indexed");

    ComponentMap() noexcept {}
    ComponentMap(const ComponentMap& other) { copyFrom(other); }
    ComponentMap(ComponentMap&& other) noexcept {
        takeFrom(other);
        ++other.revision_;
    }
    ComponentMap& operator=(const ComponentMap& other) {
        if (this != &other) {
            ComponentMap copy(other);  // built aside, so that a failure leaves this map intact
            release();
            takeFrom(copy);
            ++revision_;
        }
        return *this;
    }
    ComponentMap& operator=(ComponentMap&& other) noexcept {
        if (this != &other) {
            release();
            takeFrom(other);
            ++revision_;
            ++other.revision_;
        }
        return *this;
    }
    ~ComponentMap() { release(); }

    std::size_t size() const noexcept { return size_ - holes_; }
    bool empty() const noexcept { return size() == 0; }
    std::uint64_t revision() const noexcept { return revision_; }

    /// Walks the entries in order, skipping holes. Mutable walks change values only, never a key or its hash.
    template <typename E>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<E>;
        using difference_type = std::ptrdiff_t;
        using pointer = E*;
        using reference = E&;

        Iterator() = default;
        Iterator(E* p, E* end, bool dense) noexcept : p_(p), end_(end), dense_(dense) { skip(); }
        template <typename F>
        Iterator(const Iterator<F>& other) noexcept : p_(other.p_), end_(other.end_), dense_(other.dense_) {}

        E& operator*() const noexcept { return *p_; }
        E* operator->() const noexcept { return p_; }
        Iterator& operator++() noexcept {
            ++p_;
            skip();
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator old = *this;
            ++*this;
            return old;
        }
        /// `k` entries further on (constant time while the map has no hole).
        Iterator operator+(difference_type k) const noexcept {
            Iterator it = *this;
            if (dense_) {
                it.p_ += k;
            } else {
                while (k-- > 0) ++it;
            }
            return it;
        }
        template <typename F>
        bool operator==(const Iterator<F>& other) const noexcept {
            return p_ == other.p_;
        }

    private:
        template <typename F>
        friend class Iterator;
        friend class ComponentMap;
        void skip() noexcept {
            while (p_ != end_ && p_->hash == kHole) ++p_;
        }
        E* p_ = nullptr;
        E* end_ = nullptr;
        bool dense_ = true;
    };
    using iterator = Iterator<Entry>;
    using const_iterator = Iterator<const Entry>;

    const_iterator begin() const noexcept { return {rawBegin(), rawEnd(), holes_ == 0}; }
    const_iterator end() const noexcept { return {rawEnd(), rawEnd(), true}; }
    iterator begin() noexcept { return {rawBegin(), rawEnd(), holes_ == 0}; }
    iterator end() noexcept { return {rawEnd(), rawEnd(), true}; }

    /// The entry at position `pos` of the walk (pos < size; constant time while the map has no hole).
    const Entry& operator[](std::size_t pos) const noexcept { return *(begin() + static_cast<std::ptrdiff_t>(pos)); }

    /// The stored entries with their holes, for walks that keep a raw position across calls: a hole has
    /// isHole(entry) true. Raw positions stay valid until the revision changes.
    std::size_t rawSize() const noexcept { return size_; }
    const Entry& raw(std::size_t i) const noexcept { return rawBegin()[i]; }
    static bool isHole(const Entry& e) noexcept { return e.hash == kHole; }

    /// Room for `count` entries without growing. Throws std::length_error beyond kMaxEntries.
    void reserve(std::size_t count) {
        if (count > kMaxEntries) tooMany();
        if (holes_ != 0) squeeze();
        if (count > capacity()) reallocate(static_cast<std::uint32_t>(count));
        if (count > kLinear) {
            const std::size_t slots = slotCountFor(count);
            if (slots > slotCount()) rebuildIndex(slots);
        }
    }

    /// The hash under which `key` is stored (its own hash, moved off the hole marker).
    static std::uint64_t hashOf(const Key& key) { return storedHash(Entry::hashKey(key)); }

    /// The entry holding `key`, or null; the second form is given hashOf(key).
    const Entry* find(const Key& key) const { return findHashed(key, hashOf(key)); }
    const Entry* find(const Key& key, std::uint64_t hash) const { return findHashed(key, storedHash(hash)); }
    Entry* find(const Key& key) { return findHashed(key, hashOf(key)); }
    bool contains(const Key& key) const { return find(key) != nullptr; }

    /// The value of `key`, inserted with Value{} when absent.
    Value& at(const Key& key) { return emplace(key, hashOf(key), Value{}, Update::keep).value(); }
    Value& at(Key&& key) {
        const std::uint64_t hash = hashOf(key);
        return emplace(std::move(key), hash, Value{}, Update::keep).value();
    }
    /// Adds `value` to the value of `key`, inserting the key when absent; the second form is given hashOf(key).
    void add(Key&& key, Value value) {
        const std::uint64_t hash = hashOf(key);
        emplace(std::move(key), hash, value, Update::add);
    }
    void add(const Key& key, std::uint64_t hash, Value value) { emplace(key, storedHash(hash), value, Update::add); }
    /// Sets the value of `key` (given hashOf(key)), inserting it when absent; an existing key keeps its place.
    void assign(Key&& key, std::uint64_t hash, Value value) {
        emplace(std::move(key), storedHash(hash), value, Update::set);
    }
    void assign(const Key& key, std::uint64_t hash, Value value) { emplace(key, storedHash(hash), value, Update::set); }
    /// Appends `key`, known to be absent, with `value` (given hashOf(key)).
    void append(Key&& key, std::uint64_t hash, Value value) {
        growFor(size_ + std::size_t{1});
        pushBack(std::move(key), storedHash(hash), value);
    }

    /// Appends `key` with `value` (given hashOf(key)) without touching the index: for bulk fills whose keys are
    /// known to be distinct from each other and from the stored ones. reindex() must follow before any look-up.
    void appendUnindexed(Key&& key, std::uint64_t hash, Value value) {
        if (size_ >= kMaxEntries) tooMany();
        if (size_ == capacity()) reallocate(grownCapacity(size_ + std::size_t{1}));
        new (rawBegin() + size_) Entry{std::move(key), value, storedHash(hash)};
        ++size_;
        ++revision_;
    }
    /// Rebuilds the index after appendUnindexed: one pass whose probes do not wait for each other.
    void reindex() {
        if (holes_ != 0) {
            squeeze();
            return;
        }
        rebuildIndex(size_ > kLinear ? slotCountFor(size_) : 0);
    }

    /// Removes `key`; 1 when it was present, else 0.
    std::size_t erase(const Key& key) {
        Entry* e = find(key);
        if (e == nullptr) return 0;
        makeHole(*e);
        return 1;
    }
    /// Removes the entry at `it` and returns the next one; the other iterators stay valid.
    iterator erase(iterator it) {
        makeHole(*it);
        ++it;
        return it;
    }
    /// Removes every entry for which `drop` is true, keeping the order of the others.
    template <typename Predicate>
    void eraseIf(Predicate drop) {
        Entry* entries = rawBegin();
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (entries[i].hash == kHole || drop(entries[i])) continue;
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
        if (kept == size_) return;
        std::destroy(entries + kept, entries + size_);
        size_ = kept;
        holes_ = 0;
        ++revision_;
        rebuildIndex(slots() == nullptr ? 0 : slotCountFor(size_));
    }
    /// Drops every entry; the entry array stays for what comes next.
    void clear() noexcept {
        std::destroy(rawBegin(), rawEnd());
        size_ = 0;
        freeSlots();
        holes_ = 0;
        ++revision_;
    }

    /// Starts loading the index slot where a key of this hash is looked up first (a hint; changes nothing).
    void prefetch(std::uint64_t hash) const noexcept {
        if (const std::uint64_t* table = slots()) __builtin_prefetch(&table[hash & slotMask()]);
    }

private:
    static constexpr std::uint64_t kHole = ~std::uint64_t{0};
    static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ULL;
    static constexpr std::size_t kLinear = 8;

    [[noreturn]] static void tooMany() {
        throw std::length_error(fmt::format("{} limited to {} components", Entry::kOwner, kMaxEntries));
    }
    static std::uint64_t storedHash(std::uint64_t h) noexcept { return h == kHole ? 0 : h; }
    // At most half full.
    static std::size_t slotCountFor(std::size_t count) noexcept {
        std::size_t slots = 16;
        while (slots < 2 * count) slots *= 2;
        return slots;
    }
    // Room for `count` entries as a vector grows: at least doubled, so that appends take amortised constant time.
    std::uint32_t grownCapacity(std::size_t count) const noexcept {
        const std::size_t doubled = std::max<std::size_t>(2 * capacity(), 4);
        return static_cast<std::uint32_t>(std::min<std::size_t>(std::max(count, doubled), kMaxEntries));
    }

    std::size_t capacity() const noexcept { return onHeap_ ? heap_.capacity : kInline; }
    Entry* inlineEntries() noexcept { return std::launder(reinterpret_cast<Entry*>(inline_)); }
    const Entry* inlineEntries() const noexcept { return std::launder(reinterpret_cast<const Entry*>(inline_)); }
    Entry* rawBegin() noexcept { return onHeap_ ? heap_.entries : inlineEntries(); }
    Entry* rawEnd() noexcept { return rawBegin() + size_; }
    const Entry* rawBegin() const noexcept { return onHeap_ ? heap_.entries : inlineEntries(); }
    const Entry* rawEnd() const noexcept { return rawBegin() + size_; }

    // The index, null while there is none (always for an inline map).
    std::uint64_t* slots() const noexcept { return onHeap_ ? heap_.slots : nullptr; }
    std::size_t slotCount() const noexcept { return slots() == nullptr ? 0 : std::size_t{1} << heap_.slotBits; }
    std::size_t slotMask() const noexcept { return (std::size_t{1} << heap_.slotBits) - 1; }
    void freeSlots() noexcept {
        if (slots() == nullptr) return;
        component_memory::release(heap_.slots, slotCount() * sizeof(std::uint64_t));
        heap_.slots = nullptr;
        heap_.slotBits = 0;
    }

    static void fill(std::uint64_t& slot, std::uint64_t hash, std::size_t position) noexcept {
        slot = (hash & kTagMask) | (position + 1);
    }

    // Destroys the entries and frees both arrays; the map is then empty and inline (its revision unchanged).
    void release() noexcept {
        std::destroy(rawBegin(), rawEnd());
        if (onHeap_) {
            freeSlots();
            component_memory::release(heap_.entries, std::size_t{heap_.capacity} * sizeof(Entry));
            onHeap_ = false;
        }
        size_ = 0;
        holes_ = 0;
    }

    // Takes the storage of `other` (this map empty and inline), leaving `other` empty and inline.
    void takeFrom(ComponentMap& other) noexcept {
        if (other.onHeap_) {
            heap_ = other.heap_;
            onHeap_ = true;
            other.onHeap_ = false;
        } else {
            std::uninitialized_move(other.rawBegin(), other.rawEnd(), inlineEntries());
            std::destroy(other.rawBegin(), other.rawEnd());
        }
        size_ = other.size_;
        holes_ = other.holes_;
        other.size_ = 0;
        other.holes_ = 0;
    }

    // Copies the entries of `other`, holes included, and its index (this map empty and inline). A copy that fits
    // inline needs no index: it has fewer entries than an index is built for.
    void copyFrom(const ComponentMap& other) {
        if (other.size_ <= kInline) {
            std::uninitialized_copy(other.rawBegin(), other.rawEnd(), inlineEntries());
        } else {
            Heap heap{allocate(other.size_), nullptr, other.size_, 0};
            try {
                if (const std::uint64_t* table = other.slots()) {
                    const std::size_t count = other.slotCount();
                    heap.slots = static_cast<std::uint64_t*>(component_memory::allocate(count * sizeof(std::uint64_t)));
                    heap.slotBits = other.heap_.slotBits;
                    std::copy(table, table + count, heap.slots);
                }
                std::uninitialized_copy(other.rawBegin(), other.rawEnd(), heap.entries);
            } catch (...) {
                if (heap.slots != nullptr) {
                    component_memory::release(heap.slots, (std::size_t{1} << heap.slotBits) * sizeof(std::uint64_t));
                }
                component_memory::release(heap.entries, std::size_t{heap.capacity} * sizeof(Entry));
                throw;
            }
            heap_ = heap;
            onHeap_ = true;
        }
        size_ = other.size_;
        holes_ = other.holes_;
    }

    static Entry* allocate(std::uint32_t count) {
        static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<Entry*>(component_memory::allocate(sizeof(Entry) * count));
    }

    // Moves the entries into a heap array of `capacity` (more than kInline, at least size_) entries.
    void reallocate(std::uint32_t capacity) {
        Entry* const fresh = allocate(capacity);
        Entry* const old = rawBegin();
        std::uninitialized_move(old, old + size_, fresh);  // entries move without throwing
        std::destroy(old, old + size_);
        if (onHeap_) {
            component_memory::release(old, std::size_t{heap_.capacity} * sizeof(Entry));
            heap_.entries = fresh;
            heap_.capacity = capacity;
        } else {
            heap_ = Heap{fresh, nullptr, capacity, 0};  // over the inline entries, now moved out
            onHeap_ = true;
        }
    }

    void makeHole(Entry& e) {
        e.key() = Key{};
        e.value() = Value{};
        e.hash = kHole;  // its index slot stays, pointing at an entry that matches no hash
        ++holes_;
        ++revision_;
    }

    // Moves the entries over the holes, keeping their order; the index is rebuilt.
    void squeeze() {
        eraseIf([](const Entry&) { return false; });
    }

    // The index over all stored entries, of `slotCount` slots (a power of two, at least 16), or none for 0. Only a
    // map on the heap has an index.
    void rebuildIndex(std::size_t slotCount) {
        if (slotCount == 0) {
            freeSlots();
            return;
        }
        auto* slots = static_cast<std::uint64_t*>(component_memory::allocate(slotCount * sizeof(std::uint64_t)));
        std::fill(slots, slots + slotCount, std::uint64_t{0});
        const std::size_t mask = slotCount - 1;
        const Entry* entries = rawBegin();
        for (std::size_t i = 0; i < size_; ++i) {
            const std::uint64_t hash = entries[i].hash;
            std::size_t s = hash & mask;
            while (slots[s] != 0) s = (s + 1) & mask;
            fill(slots[s], hash, i);
        }
        freeSlots();
        heap_.slots = slots;
        heap_.slotBits = static_cast<std::uint8_t>(__builtin_ctzll(slotCount));
    }

    bool fits(std::size_t count) const noexcept {
        return slots() == nullptr ? count <= kLinear : 2 * count <= slotCount();
    }

    // Makes room to store `count` entries (holes included) under the index's load limit.
    void growFor(std::size_t count) {
        if (fits(count)) return;
        if (holes_ != 0) {
            count -= holes_;
            squeeze();
            if (fits(count)) return;
        }
        if (count > kMaxEntries) tooMany();
        rebuildIndex(slotCountFor(count));
    }

    Entry* findHashed(const Key& key, std::uint64_t hash) const {
        const Entry* entries = rawBegin();
        const std::uint64_t* table = slots();
        if (table == nullptr) {
            for (std::uint32_t i = 0; i < size_; ++i) {
                if (entries[i].hash == hash && entries[i].key() == key) return const_cast<Entry*>(entries + i);
            }
            return nullptr;
        }
        const std::size_t mask = slotMask();
        const std::uint64_t tag = hash & kTagMask;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            const std::uint64_t slot = table[s];
            if (slot == 0) return nullptr;
            if ((slot & kTagMask) != tag) continue;
            const Entry& e = entries[(slot & ~kTagMask) - 1];
            if (e.hash == hash && e.key() == key) return const_cast<Entry*>(&e);
        }
    }

    template <typename K>
    void pushBack(K&& key, std::uint64_t hash, Value value) {
        if (size_ == capacity()) reallocate(grownCapacity(size_ + std::size_t{1}));
        new (rawBegin() + size_) Entry{std::forward<K>(key), value, hash};
        ++size_;
        if (std::uint64_t* table = slots()) {
            const std::size_t mask = slotMask();
            std::size_t s = hash & mask;
            while (table[s] != 0) s = (s + 1) & mask;
            fill(table[s], hash, size_ - 1);
        }
        ++revision_;
    }

    enum class Update { keep, add, set };
    // The entry of `key`: found (its value then updated with `value`), or appended with it.
    template <typename K>
    Entry& emplace(K&& key, std::uint64_t hash, Value value, Update update) {
        if (Entry* found = findHashed(key, hash)) {
            if (update == Update::add) found->value() += value;
            if (update == Update::set) found->value() = value;
            return *found;
        }
        growFor(size_ + std::size_t{1});
        pushBack(std::forward<K>(key), hash, value);
        return rawBegin()[size_ - 1];
    }

    // A heap array of `capacity` entries and, once the map outgrows a linear search, its index: a power-of-two table
    // of 2^slotBits slots, linearly probed, at most half full (holes counted). A slot holds the high 32 bits of its
    // entry's hash over the entry's position plus one (0 = empty), so a probe reads entries only on a likely match.
    struct Heap {
        Entry* entries;
        std::uint64_t* slots;
        std::uint32_t capacity;
        std::uint8_t slotBits;
    };
    static constexpr std::size_t kInlineBytes = std::max(kInline * sizeof(Entry), sizeof(Heap));

    // The entries: up to kInline of them inside the map, or (onHeap_) the heap array. The small fields come last,
    // so that an owner can place fields of its own in the map's tail padding ([[no_unique_address]]).
    union {
        Heap heap_;
        alignas(Entry) unsigned char inline_[kInlineBytes];
    };
    std::uint64_t revision_ = 0;
    std::uint32_t size_ = 0;  // stored entries, holes included
    std::uint32_t holes_ = 0;
    bool onHeap_ = false;
};
