#pragma once
// AnnotatedFockState: a FockState any of whose photons may carry an Annotation (a wavelength, a polarization, any
// named complex value), the annotations kept per mode as groups of photons that share one.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "states/annotation.h"
#include "states/fock_state.h"
#include "states/photon_code.h"
#include "states/state_printer.h"

class NoisyFockState;
class ParsedBasicState;

/// A photon count and the annotation that this many photons of one mode share.
using AnnotationGroup = std::pair<int, Annotation>;
/// The groups of one mode; their photons come first in the mode, in list order, then the unannotated ones.
using AnnotationGroups = std::list<AnnotationGroup>;
/// Mode index to the groups of that mode. A mode has an entry exactly when one of its photons is annotated,
/// and an entry holds at least one group.
using ModeAnnotationMap = std::unordered_map<std::int64_t, AnnotationGroups>;

/// The photons of a FockState with per-mode annotation groups.
///
/// A value: copies copy the annotation table deeply. The table is held through one owning pointer that is null
/// while the table is empty, so states without annotations (the common case) allocate nothing for it and a
/// moved-from state is simply unannotated. Equality and hash ignore the order of the groups within a mode.
class AnnotatedFockState {
public:
    /// The empty state: no mode, no photon, no annotation.
    AnnotatedFockState() noexcept = default;
    /// The vacuum of m modes. Throws std::runtime_error when m > 256 (m is read as unsigned).
    explicit AnnotatedFockState(std::uint32_t m) : fs_(m) {}
    /// The photons of `fs`, none annotated.
    explicit AnnotatedFockState(const FockState& fs) : fs_(fs) {}
    explicit AnnotatedFockState(FockState&& fs) noexcept : fs_(std::move(fs)) {}
    /// counts[k] photons in mode k, none annotated (the FockState counts constructor and its limits).
    explicit AnnotatedFockState(const std::vector<int>& counts) : fs_(counts) {}
    /// counts[k] photons in mode k; then, in ascending mode order, each mode's texts are read as annotations and
    /// given to set_mode_annotations. Throws what those steps throw.
    AnnotatedFockState(const std::vector<int>& counts, const std::map<int, std::list<std::string>>& annotations);
    /// The photons of `noisy`, each carrying the annotation "_" whose value is its tag, grouped per mode by tag in
    /// ascending tag order.
    explicit AnnotatedFockState(const NoisyFockState& noisy);
    /// The state a read ket text describes. Throws std::runtime_error for counts beyond the FockState limits, and
    /// when a text with photons lists a noise tag or no annotation; then what set_mode_annotations throws.
    explicit AnnotatedFockState(const ParsedBasicState& parsed);

    AnnotatedFockState(const AnnotatedFockState& other);
    AnnotatedFockState(AnnotatedFockState&& other) noexcept = default;
    AnnotatedFockState& operator=(const AnnotatedFockState& other);
    AnnotatedFockState& operator=(AnnotatedFockState&& other) noexcept = default;
    ~AnnotatedFockState() = default;

    int m() const noexcept { return fs_.m(); }
    int n() const noexcept { return fs_.n(); }
    /// Photon count of mode mk. Throws std::out_of_range "invalid mode" outside [0, m).
    int operator[](int mk) const { return fs_[mk]; }
    /// The photon positions without annotations.
    const FockState& fockState() const noexcept { return fs_; }
    /// The annotation table (empty when nothing is annotated).
    const ModeAnnotationMap& annotations() const noexcept;

    /// One annotation per photon of `mode` in photon order: each group's annotation count times, then an empty
    /// annotation per unannotated photon. Throws std::out_of_range "invalid mode" outside [0, m).
    std::list<Annotation> get_mode_annotations(int mode) const;
    /// The annotation of photon `photon` (numbered mode by mode); empty for an unannotated photon. Throws
    /// std::out_of_range "photon index out of range" outside [0, n).
    Annotation get_photon_annotation(int photon) const;
    /// Some mode has an annotation group.
    bool has_annotations() const noexcept { return table_ && !table_->empty(); }
    /// Some group's annotation holds the name "P".
    bool has_polarization() const;
    /// A copy of the photon positions.
    FockState clear_annotations() const { return fs_; }

    /// Replaces the groups of `mode` by the given annotations (one per annotated photon), grouped by equal
    /// text in ascending text order. The old groups stay untouched when it throws: std::invalid_argument
    /// "invalid mode index" outside [0, m), "invalid mode annotations" for more annotations than photons.
    void set_mode_annotations(int mode, const std::list<Annotation>& annotations);
    /// Drops every annotation, then annotates every photon with `annotation`.
    void inject_annotation(const Annotation& annotation);

    /// Same photons, and the same groups per mode in any order (compared by annotation text).
    bool operator==(const AnnotatedFockState& other) const;
    bool operator!=(const AnnotatedFockState& other) const { return !(*this == other); }
    /// Combines the hash of the photons with an order-independent hash of the table; equal states hash alike.
    std::uint64_t hash() const;

    /// The ket text: annotated ("|2{a:1}1>") or, when `show_annotations` is false, the plain ket of the photons.
    std::string str(bool show_annotations = true) const;
    /// Writes the annotated ket: per mode its groups (count when above 1, the annotation text in braces), then
    /// the count of its unannotated photons when above 0; a mode without groups as its photon count.
    template <typename Out>
    Out writeKet(Out out) const;

    // Operations; the photon positions follow the FockState operations and fail as they do. Every check runs
    // before anything changes: a failed operation leaves its operands as they were.

    /// Tensor product in place, `right`'s modes and annotated modes shifted up by this state's m; `s *= s` works.
    AnnotatedFockState& operator*=(const AnnotatedFockState& right);
    /// k-fold tensor power; the groups of mode c are copied to the modes c + i*m. k = 0 gives the empty state.
    AnnotatedFockState pow(std::uint32_t k) const;
    /// Photon-wise sum of two states of equal m; groups with equal annotations add their counts, new ones are
    /// inserted before the first group of greater text.
    AnnotatedFockState merge(const AnnotatedFockState& other) const;
    /// This state without the listed modes (duplicates count once); groups move with their modes. The photons
    /// are rebuilt from counts, with the limits of the FockState counts constructor.
    AnnotatedFockState remove_modes(std::vector<std::uint8_t> modes) const;
    /// Modes start, start+step, ... below end, with Python bounds; groups move with their modes. An empty range
    /// gives the empty state whatever the step; otherwise throws std::invalid_argument when step < 1.
    AnnotatedFockState slice(int start, int end, int step) const;
    /// This state with the modes [start, end) replaced by `other`'s, groups included. Throws
    /// std::invalid_argument "invalid FockState to replace in slice" when other's m is not the range's width.
    AnnotatedFockState set_slice(const AnnotatedFockState& other, int start, int end) const;

    /// The threshold images of the photons; annotations are dropped.
    FockState threshold_detection() const;
    FockState threshold_detection(int threshold) const;
    double prodnfact() const;

private:
    ModeAnnotationMap& table();  // creates the table on first use

    FockState fs_;
    std::unique_ptr<ModeAnnotationMap> table_;
};

/// Tensor product: `left`'s modes, then `right`'s shifted up by left's m.
inline AnnotatedFockState operator*(AnnotatedFockState left, const AnnotatedFockState& right) {
    left *= right;
    return left;
}

template <>
struct std::hash<AnnotatedFockState> {
    std::size_t operator()(const AnnotatedFockState& s) const { return s.hash(); }
};

template <typename Out>
Out AnnotatedFockState::writeKet(Out out) const {
    *out++ = '|';
    const ModeAnnotationMap& t = annotations();
    photon_code::forEachMode(fs_.code(), n(), m(), [&out, &t](int mode, int first, int last) {
        if (mode > 0) *out++ = ',';
        int left = last - first;
        const auto entry = left > 0 ? t.find(mode) : t.end();
        if (entry == t.end()) {
            out = fmt::format_to(out, "{}", left);
            return;
        }
        for (const auto& [count, annotation] : entry->second) {
            if (count > 1) out = fmt::format_to(out, "{}", count);
            out = fmt::format_to(out, "{{{}}}", annotation.str());
            left -= count;
        }
        if (left > 0) out = fmt::format_to(out, "{}", left);
    });
    *out++ = '>';
    return out;
}

/// "{}" prints the annotated ket; "{:h}" the plain ket of the photons; anything else is a fmt::format_error.
template <>
struct fmt::formatter<AnnotatedFockState> : state_printer::PlainSpecification {
    template <typename FormatContext>
    auto format(const AnnotatedFockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
        return plain ? state_printer::writeKet(s.fockState(), ctx.out()) : s.writeKet(ctx.out());
    }
};
