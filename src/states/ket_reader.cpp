/*
 * Reads ket text such as "|1,0,2>" one character at a time with a four-state machine (before '|',
 * body, inside braces, after '>'). It records one photon count per mode. It also records brace
 * blocks that carry noise tags or annotations, each optionally preceded by a multiplier number.
 * Every syntax or limit failure throws std::invalid_argument whose message quotes the text with a
 * caret under the position. After parsing, requirePlain, noisyPhotonTags and requireAnnotated
 * check which kind of state the text describes, and the FockState constructor at the end builds
 * from the counts and then demands plain text.
 */
#include "states/ket_reader.h"

#include "states/fock_state.h"

#include <cstdlib>
#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <stdexcept>
#include <string_view>

namespace {

// Headers of the raiseError messages, each followed by the quoted text and a caret line.
constexpr const char* start_message = "BasicState should start with the character '|'.";
constexpr const char* invalid_message = "Invalid character.";
constexpr const char* digit_message = "Invalid character. Should be a digit.";
constexpr const char* unauthorised_message = "Unauthorised character in annotation.";
constexpr const char* label_message = "Invalid annotation label.";
constexpr const char* closed_message = "BasicState is already closed by '>'.";
constexpr const char* termination_message = "Wrong termination of BasicState. Reached EOS without catching '>'.";
constexpr const char* parse_digit_message = "Error while parsing digit:";
constexpr const char* photon_limit_message = "Too many photons: a block multiplier, a mode or all blocks exceed 8191.";
constexpr const char* tag_range_message = "Noise tag outside 0 to 255.";
constexpr const char* nul_message = "Invalid character NUL.";
constexpr const char* number_range_message = "Number out of range: ";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence at p (up to end), or 0 when p does not start one.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;        // overlong
        else if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;        // overlong
        else if (b == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // The length is checked before p[1] is read, so a sequence cut off by the end of the text
    // gives 0.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

// Error messages quote the text and reach Python as str: a byte that is not valid UTF-8 is shown as '?', which
// keeps every byte in its column.
std::string printable(std::string text) {
    auto p = reinterpret_cast<unsigned char*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        const std::size_t length = utf8SequenceLength(p, end);
        if (length == 0) *p++ = '?';
        else p += length;
    }
    return text;
}

}  // namespace

ParsedBasicState::ParsedBasicState(std::string_view text) {
    // The copy supplies the terminating NUL that the pointer-based parser stops on. An embedded
    // NUL would end that parse early, so it is refused first.
    const std::string owned(text);
    const auto nul = owned.find('\0');
    // The caret stands right after the text before the NUL, where the NUL is.
    if (nul != std::string::npos) raiseError(nul_message, owned.c_str(), owned.c_str() + nul + 1);
    *this = ParsedBasicState(owned.c_str());
}

ParsedBasicState::ParsedBasicState(const char* text) {
    if (!text) throw std::invalid_argument("BasicState text is missing.");
    text_start_ = cursor_ = text;
    while (*cursor_ != '\0') {
        switch (state_) {
            case Where::Before:
                skipBlanks();
                // A blank-only text reaches its NUL here and fails with the start message.
                if (*cursor_ != '|') raiseError(start_message, text_start_, cursor_);
                state_ = Where::Body;
                break;
            case Where::Body:
                skipBlanks();
                switch (*cursor_) {
                    case ',': endMode(false); break;
                    case '>':
                        endMode(true);
                        state_ = Where::After;
                        break;
                    case '{': openBrace(); break;
                    case ':':
                    case '|':
                    // raiseError always throws, so these cases never fall through into default.
                    case '}': raiseError(invalid_message, text_start_, cursor_);
                    default:
                        // Also the NUL that ends the text after blanks.
                        if (!isDigit(*cursor_)) raiseError(digit_message, text_start_, cursor_);
                        token_start_ = cursor_;
                        while (isDigit(cursor_[1])) ++cursor_;
                        number_ = parseCount(token_start_, cursor_ + 1);
                }
                break;
            case Where::After:
                if (!isBlank(*cursor_)) raiseError(closed_message, text_start_, cursor_);
                break;
            case Where::Braces:
                // blank_start_ marks where a run of blanks starts, so that a tag like "{ 3 }" is
                // read as "3": it is cleared again by any non-blank character.
                blank_start_ = isBlank(*cursor_) ? cursor_ : nullptr;
                skipBlanks();
                // Blanks may run up to the end of the text: stop on its NUL rather than step past it.
                if (*cursor_ == '\0') continue;
                switch (*cursor_) {
                    case ':':
                        annotation_flag_ = true;
                        // A ':' before any other character means an empty label.
                        if (!token_start_) raiseError(label_message, text_start_, cursor_);
                        label_.assign(token_start_, cursor_);
                        break;
                    case '>':
                    case '{':
                    case '|': raiseError(unauthorised_message, text_start_, cursor_);
                    case '}':
                        closeBrace();
                        state_ = Where::Body;
                        break;
                    default:
                        // Only the first non-blank character after '{' sets the token start;
                        // cursor_ marks its end.
                        if (!token_start_) token_start_ = cursor_;
                        blank_start_ = nullptr;
                }
                break;
        }
        ++cursor_;
    }
    if (state_ != Where::After) raiseError(termination_message, text_start_, text_start_);
}

void ParsedBasicState::skipBlanks() {
    while (isBlank(*cursor_)) ++cursor_;
}

// A number before '{' becomes the block multiplier, so "2{3}" gives two photons tagged 3.
// Resetting number_ stops endMode from also counting it as plain photons.
void ParsedBasicState::openBrace() {
    if (number_ != -1) {
        requireWithinLimit(number_, cursor_);
        multiplier_ = number_;
        number_ = -1;
    }
    token_start_ = nullptr;
    state_ = Where::Braces;
}

void ParsedBasicState::closeBrace() {
    // Empty braces hold no token and are refused.
    if (!token_start_) raiseError(digit_message, text_start_, cursor_);
    // The record holds one entry per block photon: bound them before any is appended.
    requireWithinLimit(static_cast<long long>(std::max(braced_photons_, 0)) + multiplier_, cursor_);
    requireWithinLimit(static_cast<long long>(text_braced_photons_) + multiplier_, cursor_);
    // Modes are pushed only when they end, so the current mode's index is the vector's size.
    const int mode = static_cast<int>(fs_vect_.size());
    if (annotation_flag_) {
        std::vector<Annotation>& annotations = annotated_modes_[mode];
        // Reading the text once and copying it gives what reading it per photon would.
        if (multiplier_ > 0)
            annotations.insert(annotations.end(), multiplier_,
                               Annotation(std::string_view(token_start_, cursor_ - token_start_)));
        label_.clear();
    } else {
        // The tag ends before any trailing blanks. parseInteger accepts a sign, so "-1" is read
        // and then refused by the range check.
        const char* tag_end = blank_start_ ? blank_start_ : cursor_;
        const int tag = parseInteger(token_start_, tag_end);
        if (tag < 0 || tag > 255) raiseError(tag_range_message, text_start_, tag_end);
        std::vector<int>& tags = noisy_modes_[mode];
        tags.insert(tags.end(), multiplier_, tag);
    }
    // A multiplier of 0 still marks the mode as having a block, so endMode records a count for it.
    braced_photons_ = braced_photons_ == -1 ? multiplier_ : braced_photons_ + multiplier_;
    text_braced_photons_ += multiplier_;
    multiplier_ = 1;
    token_start_ = nullptr;
    annotation_flag_ = false;
}

void ParsedBasicState::endMode(bool at_end) {
    // For "|3{1}2{2}>", mode 0 ends with number_ 0 and braced_photons_ 5, so it records 5 photons.
    if (number_ != -1 || braced_photons_ != -1) {
        const long long total = static_cast<long long>(std::max(number_, 0)) + std::max(braced_photons_, 0);
        // A plain number alone is left to the state constructors' count checks.
        if (braced_photons_ != -1) requireWithinLimit(total, cursor_);
        fs_vect_.push_back(static_cast<int>(total));
        number_ = braced_photons_ = -1;
    } else if (!at_end || !fs_vect_.empty()) {
        raiseError(digit_message, text_start_, cursor_);
    }
}

void ParsedBasicState::requireWithinLimit(long long photons, const char* position) const {
    // `position` is where the caret of the message points.
    if (photons > ket_photon_limit) raiseError(photon_limit_message, text_start_, position);
}

int ParsedBasicState::parseCount(const char* begin, const char* end) const {
    const int value = parseInteger(begin, end);
    // The saturated bound would name a count that the text does not hold.
    if (value == INT_MAX || value == INT_MIN) {
        const long long exact = std::strtoll(std::string(begin, end).c_str(), nullptr, 10);
        if (exact != value)
            raiseError(fmt::format("{}{}", number_range_message, std::string_view(begin, end - begin)), text_start_,
                       end);
    }
    return value;
}

int ParsedBasicState::parseInteger(const char* begin, const char* end) const {
    const char* p = begin;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    long long value = 0;
    for (; p < end && isDigit(*p); ++p)
        if (value <= INT_MAX) value = value * 10 + (*p - '0');  // saturates below
    // At least one digit is required, and nothing may follow the digits: "", "+" and "3a" all
    // raise.
    if (p == digits || p != end)
        raiseError(fmt::format("{}{}", parse_digit_message, std::string_view(begin, end - begin)), begin, end);
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void ParsedBasicState::raiseError(const std::string& message, const char* start, const char* position) const {
    // The text is printed from start to its NUL. The caret is right-aligned in position − start
    // columns, so it sits under the character just before position, or under the first one when
    // the two are equal.
    throw std::invalid_argument(printable(fmt::format("{}\n{}\n{: >{}}", message, start, "^", position - start)));
}

void ParsedBasicState::requirePlain() const {
    if (is_noisy() || is_annotated())
        throw std::runtime_error("Cannot initialise simple FockState from noisy or annotated Fock state.");
}

namespace {

// Negative entries add nothing.
long long photonTotal(const std::vector<int>& counts) {
    long long total = 0;
    for (const int count : counts) total += std::max(count, 0);
    return total;
}

}  // namespace

// One tag per photon, in mode order. Within a mode, untagged photons come first with tag 0,
// followed by the listed tags in ascending order: count 5 with tags [3,1] gives 0,0,0,1,3.
// Photonless text passes the kind check.
std::vector<std::uint8_t> ParsedBasicState::noisyPhotonTags() const {
    const long long photons = photonTotal(fs_vect_);
    if (photons > 0 && (!is_noisy() || is_annotated()))
        throw std::runtime_error("Cannot initialise noisy FockState from simple or annotated Fock state.");
    std::vector<std::uint8_t> tags;
    tags.reserve(static_cast<std::size_t>(photons));
    for (int mode = 0; mode < static_cast<int>(fs_vect_.size()); ++mode) {
        const int count = fs_vect_[mode];
        if (count <= 0) continue;
        const auto listed = noisy_modes_.find(mode);
        if (listed == noisy_modes_.end()) {
            tags.insert(tags.end(), count, 0);
            continue;
        }
        std::vector<int> sorted = listed->second;
        std::sort(sorted.begin(), sorted.end());
        // The reader counts every tagged photon in its mode, so the listed tags never outnumber the photons.
        tags.insert(tags.end(), std::max<long long>(count - static_cast<long long>(sorted.size()), 0), 0);
        for (const int tag : sorted) tags.push_back(static_cast<std::uint8_t>(tag));
    }
    return tags;
}

void ParsedBasicState::requireAnnotated() const {
    if (photonTotal(fs_vect_) > 0 && (is_noisy() || !is_annotated()))
        throw std::runtime_error("Cannot initialise annotated FockState from simple or noisy Fock state.");
}

FockState::FockState(const ParsedBasicState& parsed) : FockState(parsed.get_fs_vect()) { parsed.requirePlain(); }
