/*
 * Keeps a FockState with an optional, lazily allocated table from mode to groups of (count,
 * annotation). Constructors and set_mode_annotations fill the table; set_mode_annotations
 * validates everything before replacing a mode's groups. table() allocates the table on first
 * write, and annotations() returns a shared empty map while there is none. Equality and hash treat
 * the modes and each mode's groups as unordered. The structural operations compute the photons
 * with the matching FockState operation, then re-key the groups: tensor products shift them up by
 * m, remove_modes shifts them down by the removed modes below, and slices map them onto the step
 * grid.
 */
#include "states/annotated_fock_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "states/code_operations.h"
#include "states/ket_reader.h"
#include "states/noisy_fock_state.h"

namespace {

const ModeAnnotationMap& emptyTable() {
    // A single static map lets annotations() return a reference without each state allocating an
    // empty table.
    static const ModeAnnotationMap empty;
    return empty;
}

// The photon index range [first, last) of `mode` in a sorted code.
std::pair<int, int> photonRange(const FockState& fs, int mode) {
    const std::uint8_t* c = fs.code();
    const std::uint8_t* end = c + fs.n();
    // The code lists photon modes in ascending order, so the bounds are the mode's photons. For
    // example, code {0, 0, 2} and mode 2 give [2, 3).
    const std::uint8_t* first = std::lower_bound(c, end, mode);
    const std::uint8_t* last = std::upper_bound(first, end, mode);
    return {static_cast<int>(first - c), static_cast<int>(last - c)};
}

// An unordered combination of element hashes: every element is combined into a copy of the seed (0) and the
// results are summed, so the order of the elements does not matter.
struct UnorderedHash {
    std::uint64_t sum = 0;
    // Summation modulo 2^64 commutes, which makes the result independent of element order.
    void add(std::uint64_t element) { sum += state_hash::combine(0, element); }
};

std::uint64_t pairHash(std::uint64_t first, std::uint64_t second) {
    // Unlike UnorderedHash, the pair is combined in order, so (count, annotation) and (annotation,
    // count) hash differently.
    return state_hash::combine(state_hash::combine(0, first), second);
}

std::uint64_t groupsHash(const AnnotationGroups& groups) {
    UnorderedHash h;
    for (const auto& [count, annotation] : groups) {
        h.add(pairHash(static_cast<std::uint64_t>(static_cast<std::int64_t>(count)), annotation.hash()));
    }
    return h.sum;
}

// Equal as multisets of (count, annotation) under Annotation's own equality (so a:0 equals a:-0, as their hashes
// do): group order does not matter. A mode holds few groups, so each finds its match by a scan.
bool sameGroups(const AnnotationGroups& a, const AnnotationGroups& b) {
    if (a.size() != b.size()) return false;
    if (a.size() == 1) return a.front().first == b.front().first && a.front().second == b.front().second;
    // Flags keep one group of b from matching two equal groups of a. For example, a =
    // {(1,x),(1,x)} against b = {(1,x),(2,y)} fails at the second x.
    std::vector<char> matched(b.size(), 0);
    for (const auto& [count, annotation] : a) {
        std::size_t j = 0;
        auto it = b.begin();
        for (; it != b.end(); ++it, ++j)
            if (!matched[j] && it->first == count && it->second == annotation) break;
        if (it == b.end()) return false;
        matched[j] = 1;
    }
    return true;
}

}  // namespace

AnnotatedFockState::AnnotatedFockState(const std::vector<int>& counts,
                                       const std::map<int, std::list<std::string>>& annotations)
    : fs_(counts) {
    for (const auto& [mode, texts] : annotations) {
        std::list<Annotation> parsed;
        for (const std::string& text : texts) parsed.emplace_back(text);
        set_mode_annotations(mode, parsed);
    }
}

AnnotatedFockState::AnnotatedFockState(const NoisyFockState& noisy) : fs_(noisy.fockState()) {
    const std::uint8_t* c = noisy.code();
    const std::uint8_t* t = noisy.tags();
    // The outer runs are each mode's photons [first, last); the inner runs split them by equal
    // tag. Tags {0, 0, 3} give groups (2, _:0) and (1, _:3), so tag-0 photons are annotated too.
    photon_code::forEachRun(c, 0, noisy.n(), [&](int first, int last) {
        AnnotationGroups groups;
        // Tags are ascending within a mode: each run of equal tags is one group.
        photon_code::forEachRun(t, first, last, [&](int i, int e) {
            Annotation tag;
            tag.insert("_", std::complex<float>(static_cast<float>(t[i]), 0.0f));
            groups.emplace_back(e - i, std::move(tag));
        });
        table().emplace(c[first], std::move(groups));
    });
}

AnnotatedFockState::AnnotatedFockState(const ParsedBasicState& parsed) : fs_(parsed.get_fs_vect()) {
    // Throws before any annotation is set when the parsed text is not an annotated ket.
    parsed.requireAnnotated();
    for (const auto& [mode, annotations] : parsed.get_annotated_modes()) {
        set_mode_annotations(mode, std::list<Annotation>(annotations.begin(), annotations.end()));
    }
}

AnnotatedFockState::AnnotatedFockState(const AnnotatedFockState& other)
    : fs_(other.fs_), table_(other.has_annotations() ? std::make_unique<ModeAnnotationMap>(*other.table_) : nullptr) {}

AnnotatedFockState& AnnotatedFockState::operator=(const AnnotatedFockState& other) {
    if (this == &other) return *this;
    // Copy first, so that a failure leaves this state intact.
    auto table = other.has_annotations() ? std::make_unique<ModeAnnotationMap>(*other.table_) : nullptr;
    fs_ = other.fs_;
    table_ = std::move(table);
    return *this;
}

const ModeAnnotationMap& AnnotatedFockState::annotations() const noexcept { return table_ ? *table_ : emptyTable(); }

ModeAnnotationMap& AnnotatedFockState::table() {
    // Only the writing paths call this, so reading a state never allocates.
    if (!table_) table_ = std::make_unique<ModeAnnotationMap>();
    return *table_;
}

std::list<Annotation> AnnotatedFockState::get_mode_annotations(int mode) const {
    const int count = fs_[mode];  // throws "invalid mode" outside [0, m)
    std::list<Annotation> result;
    const auto& t = annotations();
    if (const auto entry = t.find(mode); entry != t.end()) {
        // Each group expands to groupCount copies of its annotation, in list order.
        for (const auto& [groupCount, annotation] : entry->second) result.insert(result.end(), groupCount, annotation);
    }
    while (static_cast<int>(result.size()) < count) result.emplace_back();
    return result;
}

Annotation AnnotatedFockState::get_photon_annotation(int photon) const {
    if (photon < 0 || photon >= n()) throw std::out_of_range("photon index out of range");
    const int mode = fs_.code()[photon];
    const auto& t = annotations();
    const auto entry = t.find(mode);
    if (entry == t.end()) return Annotation();
    // The offset within the mode walks the groups. With groups (2,a),(1,b), offset 2 gives b; an
    // offset past every group is an unannotated photon.
    int offset = photon - photonRange(fs_, mode).first;
    for (const auto& [count, annotation] : entry->second) {
        if (offset < count) return annotation;
        offset -= count;
    }
    return Annotation();
}

bool AnnotatedFockState::has_polarization() const {
    for (const auto& [mode, groups] : annotations()) {
        for (const auto& group : groups) {
            if (group.second.contains("P")) return true;
        }
    }
    return false;
}

void AnnotatedFockState::set_mode_annotations(int mode, const std::list<Annotation>& annotations) {
    if (mode < 0 || mode >= m()) throw std::invalid_argument("invalid mode index");
    // Grouped by text, in ascending text order; the first annotation of each text stands for its group.
    std::map<std::string, AnnotationGroup> byText;
    for (const Annotation& annotation : annotations) {
        // try_emplace starts each text at count 0 with its first annotation, and the increment
        // counts it. Texts a, b, a give (2,a), (1,b).
        auto [it, inserted] = byText.try_emplace(annotation.str(), 0, annotation);
        ++it->second.first;
    }
    const auto [first, last] = photonRange(fs_, mode);
    // The limit is on the number of annotations, not on the number of groups.
    if (static_cast<std::size_t>(last - first) < annotations.size()) {
        throw std::invalid_argument("invalid mode annotations");
    }
    // Only now, with the argument found sound, are the old groups replaced.
    if (byText.empty()) {
        if (table_) table_->erase(mode);
        return;
    }
    AnnotationGroups groups;
    for (auto& [text, group] : byText) groups.push_back(std::move(group));
    table()[mode] = std::move(groups);
}

void AnnotatedFockState::inject_annotation(const Annotation& annotation) {
    ModeAnnotationMap fresh;
    const std::uint8_t* c = fs_.code();
    // Each mode with photons gets one group of all of them; modes with no photons get no entry.
    photon_code::forEachRun(c, 0, n(), [&](int first, int last) {
        fresh.emplace(c[first], AnnotationGroups{{last - first, annotation}});
    });
    if (fresh.empty()) {
        // With no photons the table is dropped, so no empty table lingers.
        table_.reset();
    } else {
        table() = std::move(fresh);
    }
}

bool AnnotatedFockState::operator==(const AnnotatedFockState& other) const {
    if (fs_ != other.fs_) return false;
    const auto& a = annotations();
    const auto& b = other.annotations();
    // Keys are unique and the sizes match, so finding each mode of a in b is enough.
    if (a.size() != b.size()) return false;
    for (const auto& [mode, groups] : a) {
        const auto match = b.find(mode);
        if (match == b.end() || !sameGroups(groups, match->second)) return false;
    }
    return true;
}

std::uint64_t AnnotatedFockState::hash() const {
    UnorderedHash table;
    for (const auto& [mode, groups] : annotations()) {
        table.add(pairHash(static_cast<std::uint64_t>(mode), groupsHash(groups)));
    }
    // The photons' hash and the table hash are combined in order, so the two roles cannot be
    // swapped.
    return state_hash::combine(state_hash::combine(0, fs_.hash()), table.sum);
}

std::string AnnotatedFockState::str(bool show_annotations) const {
    std::string text;
    if (show_annotations) {
        writeKet(std::back_inserter(text));
    } else {
        state_printer::writeKet(fs_, std::back_inserter(text));
    }
    return text;
}

// ---- Operations -------------------------------------------------------------------------------------------

AnnotatedFockState& AnnotatedFockState::operator*=(const AnnotatedFockState& right) {
    // Reads m before fs_ grows, so the shift is the old width.
    const std::int64_t shift = m();
    // Everything that allocates happens before the photons change: the shifted copy of the right table (which
    // also makes s *= s read an intact right side) and the room for it, so the final splice cannot fail.
    ModeAnnotationMap shifted;
    if (right.has_annotations()) {
        shifted.reserve(right.table_->size());
        for (const auto& [mode, groups] : *right.table_) shifted.emplace(mode + shift, groups);
        ModeAnnotationMap& t = table();
        t.reserve(t.size() + shifted.size());
    }
    fs_ *= right.fs_;
    // Shifted keys are at least the old m, so none collide with existing modes; merge relinks the
    // nodes instead of copying them.
    if (!shifted.empty()) table_->merge(shifted);
    return *this;
}

AnnotatedFockState AnnotatedFockState::pow(std::uint32_t k) const {
    // For k = 0 this is the empty state, which keeps no groups.
    AnnotatedFockState result(fs_.pow(k));
    if (k == 0 || !has_annotations()) return result;
    ModeAnnotationMap& t = result.table();
    t.reserve(table_->size() * k);
    for (const auto& [mode, groups] : *table_) {
        // The groups of mode c go to c, c+m, ..., c+(k-1)m; with m = 3 and k = 2, mode 1 goes to 1
        // and 4.
        for (std::uint32_t i = 0; i < k; ++i) t.emplace(mode + static_cast<std::int64_t>(i) * m(), groups);
    }
    return result;
}

AnnotatedFockState AnnotatedFockState::merge(const AnnotatedFockState& other) const {
    AnnotatedFockState result(fs_.merge(other.fs_));
    if (has_annotations()) result.table_ = std::make_unique<ModeAnnotationMap>(*table_);
    for (const auto& [mode, groups] : other.annotations()) {
        ModeAnnotationMap& t = result.table();
        // A mode only other has takes its whole group list.
        auto [entry, inserted] = t.try_emplace(mode, groups);
        if (inserted) continue;
        AnnotationGroups& mine = entry->second;
        for (const AnnotationGroup& group : groups) {
            // An equal annotation adds its count to the existing group rather than adding a second
            // group.
            auto same = std::find_if(mine.begin(), mine.end(),
                                     [&](const AnnotationGroup& g) { return g.second == group.second; });
            if (same != mine.end()) {
                same->first += group.first;
                continue;
            }
            const std::string text = group.second.str();
            // Inserted before the first greater text, or at the end, so a list already in text
            // order stays in order.
            auto greater =
                std::find_if(mine.begin(), mine.end(), [&](const AnnotationGroup& g) { return g.second.str() > text; });
            mine.insert(greater, group);
        }
    }
    return result;
}

AnnotatedFockState AnnotatedFockState::remove_modes(std::vector<std::uint8_t> modes) const {
    // The modes are taken by value, so sorting and deduplicating do not touch the caller's vector.
    if (modes.empty()) return *this;
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    AnnotatedFockState result(fs_.remove_modes(modes));  // checks the bound and the counts constructor's caps
    if (!has_annotations()) return result;
    for (const auto& [mode, groups] : *table_) {
        if (std::binary_search(modes.begin(), modes.end(), mode)) continue;
        // The new index drops one for each removed mode below. With {1, 3} removed, mode 4 becomes
        // 2.
        const auto below = std::lower_bound(modes.begin(), modes.end(), mode) - modes.begin();
        result.table().emplace(mode - below, groups);
    }
    return result;
}

AnnotatedFockState AnnotatedFockState::slice(int start, int end, int step) const {
    code_ops::checkSliceStep(step);
    const auto [s, e] = code_ops::pythonBounds(start, end, m());
    if (s >= e) return AnnotatedFockState();
    AnnotatedFockState result(fs_.slice(start, end, step));
    if (!has_annotations()) return result;
    for (const auto& [mode, groups] : *table_) {
        // A mode is kept when it lies in [s, e) on the step grid; with s = 1 and step 2, modes 1,
        // 3 and 5 become 0, 1 and 2.
        if (mode >= s && mode < e && (mode - s) % step == 0) result.table().emplace((mode - s) / step, groups);
    }
    return result;
}

AnnotatedFockState AnnotatedFockState::set_slice(const AnnotatedFockState& other, int start, int end) const {
    const auto [s, e] = code_ops::pythonBounds(start, end, m());
    AnnotatedFockState result(fs_.set_slice(other.fs_, start, end));  // checks the width
    // A result with no photons can carry no groups, so none are copied.
    if (result.n() == 0) return result;
    for (const auto& [mode, groups] : annotations()) {
        // This state's groups outside [s, e) keep their modes; other's groups move up by s into
        // the replaced range.
        if (mode < s || mode >= e) result.table().emplace(mode, groups);
    }
    for (const auto& [mode, groups] : other.annotations()) result.table().emplace(mode + s, groups);
    return result;
}

// Delegates to the FockState, so the result carries no annotations.
FockState AnnotatedFockState::threshold_detection() const { return fs_.threshold_detection(); }

FockState AnnotatedFockState::threshold_detection(int threshold) const { return fs_.threshold_detection(threshold); }

double AnnotatedFockState::prodnfact() const { return fs_.prodnfact(); }
