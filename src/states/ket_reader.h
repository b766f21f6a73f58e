#pragma once
// The ket text reader: "|1,0,2>", with noise tags ("|{0},0,2{1}>") or annotations ("|{lambda:625.2}>")
// in braces, read into a record of per-mode photon counts, noise tags and annotations.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "states/annotation.h"

/// The largest photon count a block multiplier, a mode with blocks, or all blocks of one text may give: the
/// photon code's limit. Plain counts without blocks are left to the state constructors' own checks.
inline constexpr int ket_photon_limit = 8191;

/// The record of one read ket text. The state types are built from it (the counts go through the counts
/// constructor, so the count limits apply after reading); the record itself checks only the syntax.
class ParsedBasicState {
public:
    /// Reads the whole NUL-terminated `text`. Throws std::invalid_argument on the first error; the message is
    /// three lines: what is wrong, the text from the error's start, and a caret under the character at fault.
    explicit ParsedBasicState(const char* text);
    /// Reads `text`, which must hold no NUL character: one is the error "Invalid character NUL." at its place.
    explicit ParsedBasicState(std::string_view text);

    /// The photon count of each mode.
    const std::vector<int>& get_fs_vect() const { return fs_vect_; }
    /// Per mode index, the noise tags of its tagged photons in reading order (each 0 to 255).
    const std::map<int, std::vector<int>>& get_noisy_modes() const { return noisy_modes_; }
    /// Per mode index, the annotations of its annotated photons in reading order.
    const std::map<int, std::vector<Annotation>>& get_annotated_modes() const { return annotated_modes_; }
    /// A mode lists noise tags (an empty list counts: "|0{1}>" is noisy).
    bool is_noisy() const { return !noisy_modes_.empty(); }
    /// A mode lists annotations (an empty list counts).
    bool is_annotated() const { return !annotated_modes_.empty(); }

    /// For a plain state: throws std::runtime_error "Cannot initialise simple FockState from noisy or annotated
    /// Fock state." when any mode lists a tag or an annotation.
    void requirePlain() const;

    /// For a noisy state, once the counts constructor has accepted get_fs_vect(): the tag of every photon in
    /// mode order. Within a mode, photons without a listed tag come first with tag 0, then the listed tags
    /// ascending. Throws std::runtime_error "Cannot initialise noisy FockState from simple or annotated Fock
    /// state." when there are photons and no mode lists tags, or a mode lists annotations.
    std::vector<std::uint8_t> noisyPhotonTags() const;

    /// For an annotated state, once the counts constructor has accepted get_fs_vect(): throws
    /// std::runtime_error "Cannot initialise annotated FockState from simple or noisy Fock state." when there are
    /// photons and a mode lists tags or no mode lists annotations. The caller then gives each annotated mode's
    /// list to the state.
    void requireAnnotated() const;

private:
    enum class Where { Before, Body, After, Braces };

    [[noreturn]] void raiseError(const std::string& message, const char* start, const char* position) const;
    int parseInteger(const char* begin, const char* end) const;
    /// parseInteger() of a photon count, refusing a number beyond the 32-bit range by its own text.
    int parseCount(const char* begin, const char* end) const;
    void skipBlanks();
    void openBrace();
    void closeBrace();
    void endMode(bool at_end);
    void requireWithinLimit(long long photons, const char* position) const;

    // Scratch of the reading; the pointers refer into the text and mean nothing after construction.
    Where state_ = Where::Before;
    const char* token_start_ = nullptr;
    const char* text_start_ = nullptr;
    const char* cursor_ = nullptr;
    const char* blank_start_ = nullptr;
    int multiplier_ = 1;
    bool annotation_flag_ = false;
    std::string label_;
    int braced_photons_ = -1;
    int number_ = -1;
    int text_braced_photons_ = 0;

    // The result.
    std::vector<int> fs_vect_;
    std::map<int, std::vector<int>> noisy_modes_;
    std::map<int, std::vector<Annotation>> annotated_modes_;
};
