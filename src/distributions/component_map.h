#pragma once
// ComponentMap: the insertion-ordered hash map behind state vectors, functions and distributions.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

/// Entries of a map keyed by states, in the order their keys were first inserted, with an open-addressing index
/// over them.
///
/// `Entry` is an aggregate {Key, Value, std::uint64_t hash} (in that order) that names its `Key` and `Value` types
/// and offers `key()`, `value()`, a static `hashKey(const Key&)` and the name `kOwner` that its size errors give.
/// Entries live in one vector, so keys whose storage is inline need no heap block of their own. A single erase is
/// O(1): the entry becomes a hole (its key reset, skipped by iteration) and the holes are squeezed out when the
/// map next grows, keeping the order of the rest. Maps of up to kLinear entries have no index and are searched
/// linearly.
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

    ComponentMap() = default;
    ComponentMap(const ComponentMap& other) : entries_(other.entries_), slots_(other.slots_), holes_(other.holes_) {}
    ComponentMap(ComponentMap&& other) noexcept
        : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)), holes_(other.holes_) {
        other.entries_.clear();
        other.slots_.clear();
        other.holes_ = 0;
        ++other.revision_;
    }
    ComponentMap& operator=(const ComponentMap& other) {
        if (this != &other) {
            entries_ = other.entries_;
            slots_ = other.slots_;
            holes_ = other.holes_;
            ++revision_;
        }
        return *this;
    }
    ComponentMap& operator=(ComponentMap&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            slots_ = std::move(other.slots_);
            holes_ = other.holes_;
            other.entries_.clear();
            other.slots_.clear();
            other.holes_ = 0;
            ++revision_;
            ++other.revision_;
        }
        return *this;
    }
    ~ComponentMap() = default;

    std::size_t size() const noexcept { return entries_.size() - holes_; }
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
    std::size_t rawSize() const noexcept { return entries_.size(); }
    const Entry& raw(std::size_t i) const noexcept { return entries_[i]; }
    static bool isHole(const Entry& e) noexcept { return e.hash == kHole; }

    /// Room for `count` entries without growing. Throws std::length_error beyond kMaxEntries.
    void reserve(std::size_t count) {
        if (count > kMaxEntries) tooMany();
        if (holes_ != 0) squeeze();
        entries_.reserve(count);
        if (count > kLinear) {
            const std::size_t slots = slotCountFor(count);
            if (slots > slots_.size()) rebuildIndex(slots);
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
    void assign(const Key& key, std::uint64_t hash, Value value) {
        emplace(key, storedHash(hash), value, Update::set);
    }
    /// Appends `key`, known to be absent, with `value` (given hashOf(key)).
    void append(Key&& key, std::uint64_t hash, Value value) {
        growFor(entries_.size() + 1);
        pushBack(std::move(key), storedHash(hash), value);
    }

    /// Appends `key` with `value` (given hashOf(key)) without touching the index: for bulk fills whose keys are
    /// known to be distinct from each other and from the stored ones. reindex() must follow before any look-up.
    void appendUnindexed(Key&& key, std::uint64_t hash, Value value) {
        if (entries_.size() >= kMaxEntries) tooMany();
        entries_.push_back(Entry{std::move(key), value, storedHash(hash)});
        ++revision_;
    }
    /// Rebuilds the index after appendUnindexed: one pass whose probes do not wait for each other.
    void reindex() {
        if (holes_ != 0) {
            squeeze();
            return;
        }
        rebuildIndex(entries_.size() > kLinear ? slotCountFor(entries_.size()) : 0);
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
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].hash == kHole || drop(entries_[i])) continue;
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            ++kept;
        }
        if (kept == entries_.size()) return;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
        holes_ = 0;
        ++revision_;
        rebuildIndex(slots_.empty() ? 0 : slotCountFor(entries_.size()));
    }
    /// Drops every entry.
    void clear() noexcept {
        entries_.clear();
        slots_.clear();
        holes_ = 0;
        ++revision_;
    }

    /// Starts loading the index slot where a key of this hash is looked up first (a hint; changes nothing).
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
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
    Entry* rawBegin() noexcept { return entries_.data(); }
    Entry* rawEnd() noexcept { return entries_.data() + entries_.size(); }
    const Entry* rawBegin() const noexcept { return entries_.data(); }
    const Entry* rawEnd() const noexcept { return entries_.data() + entries_.size(); }

    static void fill(std::uint64_t& slot, std::uint64_t hash, std::size_t position) noexcept {
        slot = (hash & kTagMask) | (position + 1);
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

    void rebuildIndex(std::size_t slotCount) {
        if (slotCount == 0) {
            slots_.clear();
            return;
        }
        std::vector<std::uint64_t> slots(slotCount, 0);
        const std::size_t mask = slotCount - 1;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::uint64_t hash = entries_[i].hash;
            std::size_t s = hash & mask;
            while (slots[s] != 0) s = (s + 1) & mask;
            fill(slots[s], hash, i);
        }
        slots_ = std::move(slots);
    }

    bool fits(std::size_t count) const noexcept {
        return slots_.empty() ? count <= kLinear : 2 * count <= slots_.size();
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
        if (slots_.empty()) {
            for (const Entry& e : entries_) {
                if (e.hash == hash && e.key() == key) return const_cast<Entry*>(&e);
            }
            return nullptr;
        }
        const std::size_t mask = slots_.size() - 1;
        const std::uint64_t tag = hash & kTagMask;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            const std::uint64_t slot = slots_[s];
            if (slot == 0) return nullptr;
            if ((slot & kTagMask) != tag) continue;
            const Entry& e = entries_[(slot & ~kTagMask) - 1];
            if (e.hash == hash && e.key() == key) return const_cast<Entry*>(&e);
        }
    }

    template <typename K>
    void pushBack(K&& key, std::uint64_t hash, Value value) {
        entries_.push_back(Entry{std::forward<K>(key), value, hash});
        if (!slots_.empty()) {
            const std::size_t mask = slots_.size() - 1;
            std::size_t s = hash & mask;
            while (slots_[s] != 0) s = (s + 1) & mask;
            fill(slots_[s], hash, entries_.size() - 1);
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
        growFor(entries_.size() + 1);
        pushBack(std::forward<K>(key), hash, value);
        return entries_.back();
    }

    std::vector<Entry> entries_;
    // Power-of-two table, linearly probed, at most half full (holes counted), absent while the map is small. A
    // slot holds the high 32 bits of its entry's hash over the entry's position plus one (0 = empty), so a probe
    // reads entries only on a likely match.
    std::vector<std::uint64_t> slots_;
    std::size_t holes_ = 0;
    std::uint64_t revision_ = 0;
};
