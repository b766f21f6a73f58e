/*
 * Reads annotation text with one PCRE2 pattern built from string pieces, turns each matched
 * name:value pair into a single-precision complex value, and prints the map back in the same
 * syntax. The compiled patterns and the "C" locale are built on first use in function-local
 * statics and then shared by every call, while each parse makes its own match data. Parsing runs
 * in two passes: first the pattern must cover the whole text, then each pair's name and value are
 * checked and stored. A six-entry table links polarization letters to angle pairs in both
 * directions, used when reading one-letter values and when printing the name "P".
 */
#include "states/annotation.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/container_hash/hash.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- The annotation grammar, assembled from its pieces --------------------------------------------------

const std::string word_pattern = R"(\w+)";
const std::string word_value_pattern = "(?P<word_value>" + word_pattern + ")";
// A sign may be doubled, as in "+-2" or "-+2", and foldSigns turns such pairs into one "-" before
// conversion. The number is either a digit run with optional fraction and exponent or a fraction
// starting at the point, so "5.", ".5" and "1e3" all match.
const std::string real_number_pattern = R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
// The lookahead stops a number that runs into word characters, such as "3abc", from matching here;
// that text falls through to the word alternative and is later refused as a value longer than one
// character.
const std::string single_float_pattern = "(?P<single_float_value>" + real_number_pattern + R"((?!\w+)))";
const std::string two_float_pattern =
    "(?P<two_float_value>"
    R"(\((?P<two_floats_real>)" +
    real_number_pattern + "),(?P<two_floats_imaginary>" + real_number_pattern + R"()\)))";
// The real part is optional: for "2j" it first takes "2", finds no real before the suffix,
// backtracks to an empty match, and leaves "2j" as the imaginary group, which keeps its suffix
// letter.
const std::string complex_pattern = "(?P<complex_value>(?P<complex_real>" + real_number_pattern +
                                    ")?(?P<complex_imaginary>(" + real_number_pattern + ")[i|j]))";
const std::string name_pattern = "(?P<name>" + word_pattern + ")";
// Alternatives are tried in this order, so "(1,2)" is a pair and "1+2j" a complex number before
// "1" could match as a single float; only the taken alternative's named groups are set.
const std::string value_pattern = "(?P<value>" + two_float_pattern + "|" + complex_pattern + "|" +
                                  single_float_pattern + "|" + word_value_pattern + ")";
// The trailing comma is optional and belongs to the pair, so each search takes one pair; a leading
// or doubled comma is left uncovered and refused in Annotation::parse.
const std::string annotation_pattern = "(?P<name_value_pair>" + name_pattern + ":" + value_pattern + ",?)";
const std::string sign_fold_pattern = R"(\+-|-\+)";

// The grammar backtracks: its search costs time quadratic in the length of a run of word characters or digits.
// Annotations are a few name:value pairs; longer texts are refused before the search.
constexpr std::size_t annotation_text_limit = 4096;

// ---- The polarization table ---------------------------------------------------------------------------

struct ByLetter {};
struct ByAngles {};

using PolarizationTable = boost::multi_index_container<
    PolarizationEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<ByLetter>,
            boost::multi_index::member<PolarizationEntry, unsigned char, &PolarizationEntry::letter>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<ByAngles>,
            boost::multi_index::composite_key<
                PolarizationEntry, boost::multi_index::member<PolarizationEntry, float, &PolarizationEntry::theta>,
                boost::multi_index::member<PolarizationEntry, float, &PolarizationEntry::phi>>>>>;

constexpr float pi_f = 3.14159265358979323846f;

// Both indexes are unique, so each letter and each (theta, phi) pair appears once; the letter
// index serves polarizationAngles and the angle index polarizationLetter.
const PolarizationTable& polarization_table() {
    static const PolarizationTable table = [] {
        PolarizationTable t;
        t.insert({'H', 0.f, 0.f});
        t.insert({'V', pi_f, 0.f});
        t.insert({'D', pi_f / 2, 0.f});
        t.insert({'A', pi_f / 2, pi_f});
        t.insert({'R', pi_f / 2, 3 * pi_f / 2});
        t.insert({'L', pi_f / 2, pi_f / 2});
        return t;
    }();
    return table;
}

// ---- Compiled patterns -------------------------------------------------------------------------------

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// pcre2_get_error_message returns a negative code when the message is unknown or does not fit the
// 256 units; the bare number is used then.
std::string pcre2ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? fmt::format("error {}", code) : std::string(reinterpret_cast<const char*>(buffer), length);
}

// No compile options are passed, so \w and \d follow the library's character tables rather than
// Unicode properties.
CodePtr compilePattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr);
    if (!code) {
        if (error == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
        throw std::invalid_argument(fmt::format("Fail to compile regex for annotation: {}", pcre2ErrorText(error)));
    }
    return CodePtr(code);
}

// Indexes into group_names and Groups; each enumerator must stay at the same position as its name
// in group_names.
enum Group {
    NameValuePair,
    Name,
    TwoFloatValue,
    TwoFloatsReal,
    TwoFloatsImaginary,
    ComplexValue,
    ComplexReal,
    ComplexImaginary,
    SingleFloatValue,
    WordValue,
    GroupCount
};

constexpr const char* group_names[GroupCount] = {
    "name_value_pair", "name",         "two_float_value",   "two_floats_real",    "two_floats_imaginary",
    "complex_value",   "complex_real", "complex_imaginary", "single_float_value", "word_value"};

struct AnnotationPattern {
    CodePtr code;
    int group_numbers[GroupCount];
};

// Compiled on first use; a failed compilation throws out of the initialiser, so the next parse tries again.
const AnnotationPattern& annotationPattern() {
    static const AnnotationPattern pattern = [] {
        AnnotationPattern p{compilePattern(annotation_pattern), {}};
        // Each Group is looked up by name once, so the parse loop can read the ovector by group
        // number directly.
        for (int g = 0; g < GroupCount; ++g)
            p.group_numbers[g] =
                pcre2_substring_number_from_name(p.code.get(), reinterpret_cast<PCRE2_SPTR>(group_names[g]));
        return p;
    }();
    return pattern;
}

const pcre2_code* signFoldPattern() {
    // Built on first call like the annotation pattern; a compile failure propagates and the next
    // call tries again.
    static const CodePtr code = compilePattern(sign_fold_pattern);
    return code.get();
}

// ---- Value conversion --------------------------------------------------------------------------------

// Replaces every "+-" and "-+" by "-", left to right, without overlap.
std::string foldSigns(std::string_view text) {
    // A default-constructed string_view, which an unset group leaves behind, has no data pointer;
    // returning early keeps it away from pcre2_substitute and gives an absent complex real part
    // its empty text.
    if (text.empty()) return {};
    // The extra unit is room for the terminating zero pcre2_substitute writes; out_length comes
    // back without it. Example: "+-2.5" (5 units) becomes "-2.5" (4 units).
    std::string out(text.size() + 1, '\0');
    PCRE2_SIZE out_length = out.size();
    const int rc = pcre2_substitute(signFoldPattern(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>("-"), 1,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_length);
    // The output never outgrows the text, so the buffer always suffices: no memory means the heap ran out.
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    if (rc < 0) throw std::invalid_argument(fmt::format("invalid annotation (cannot parse value)"));
    out.resize(out_length);
    return out;
}

// With these arguments newlocale fails only for want of memory; the throw leaves the initialiser, so the next
// conversion asks again.
locale_t cLocale() {
    static const locale_t locale = [] {
        const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (made == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
        return made;
    }();
    return locale;
}

// The C library's float conversion over the longest numeric prefix, in the "C" locale whatever the process's.
float toFloat(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof_l only sets errno on failure and never clears it, so a stale ERANGE must be wiped
    // first.
    errno = 0;
    // With the "C" locale '.' is always the decimal point. Conversion stops at the first character
    // that cannot extend the number, which lets "+2j" yield 2 and ignore the suffix.
    const float value = strtof_l(begin, &end, cLocale());
    if (end == begin) throw std::invalid_argument("invalid stof argument");
    // ERANGE is set for a value too large for a float, such as "1e39"; the C standard also lets it
    // be set on underflow.
    if (errno == ERANGE)
        throw std::invalid_argument(fmt::format("invalid annotation (value out of single-precision range: {})", text));
    return value;
}

float foldedFloat(std::string_view text) { return toFloat(foldSigns(text)); }

using Groups = std::array<std::string_view, GroupCount>;

// Only one value alternative matched and each needs at least one character, so the first non-empty
// group names the form. Examples: "(1,+-2)" gives (1, -2) after sign folding, "1+2j" gives (1, 2),
// "2j" gives (0, 2), "3" gives (3, 0).
std::complex<float> parseAnnotationValue(const Groups& groups) {
    if (!groups[TwoFloatValue].empty()) {
        const float real = foldedFloat(groups[TwoFloatsReal]);
        return {real, foldedFloat(groups[TwoFloatsImaginary])};
    }
    if (!groups[ComplexValue].empty()) {
        const std::string real_text = foldSigns(groups[ComplexReal]);
        const float real = real_text.empty() ? 0.f : toFloat(real_text);
        return {real, foldedFloat(groups[ComplexImaginary])};
    }
    if (!groups[SingleFloatValue].empty()) return {foldedFloat(groups[SingleFloatValue]), 0.f};
    // A word is accepted only as a one-character polarization letter, whatever the name: "x:H"
    // stores (0, 0) and "x:V" stores (pi, 0), while "x:ab" and "x:Q" are refused.
    const std::string_view word = groups[WordValue];
    if (word.size() != 1)
        throw std::invalid_argument(fmt::format("invalid annotation (the value is invalid: {})", word));
    const auto angles = polarizationAngles(static_cast<unsigned char>(word[0]));
    if (!angles) throw std::invalid_argument(fmt::format("invalid annotation (unknown polarization value: {})", word));
    return *angles;
}

// \w+ guarantees a non-empty name; a digit-only one such as "12" is refused, while "a1" or "_1"
// passes.
void parseAnnotationPair(std::string_view name) {
    if (name.find_first_not_of("0123456789") == std::string_view::npos)
        throw std::invalid_argument(fmt::format("invalid annotation (digit only name is forbidden: {})", name));
}

// The text of one value: a polarization letter for "P" when the value is one of the table's pairs, the
// pair "(re,im)" when the imaginary part is not 0 (or is NaN), else the real part alone.
std::string valueText(const std::string& name, std::complex<float> v) {
    // Only the name "P" is printed as a letter: a P value of (pi_f/2, pi_f) prints "A", while any
    // other name holding the same value prints as the numeric pair.
    if (name == "P") {
        if (const auto letter = polarizationLetter(v.real(), v.imag()))
            return std::string(1, static_cast<char>(*letter));
    }
    // -0 equals 0, so (2, -0) prints "2". fmt's default float output is the shortest text that
    // reads back to the same float, so (0.5, -1) prints "(0.5,-1)", which this grammar reads
    // again.
    if (v.imag() != 0.f) return fmt::format("({},{})", v.real(), v.imag());
    return fmt::format("{}", v.real());
}

}  // namespace

// The letter is the key as given, so lowercase letters find nothing; theta comes back as the real
// part and phi as the imaginary part.
std::optional<std::complex<float>> polarizationAngles(unsigned char letter) {
    const auto& index = polarization_table().get<ByLetter>();
    const auto it = index.find(letter);
    if (it == index.end()) return std::nullopt;
    return std::complex<float>(it->theta, it->phi);
}

std::optional<unsigned char> polarizationLetter(float theta, float phi) {
    const auto& index = polarization_table().get<ByAngles>();
    const auto it = index.find(std::make_tuple(theta, phi));
    // An ordered search treats NaN as equivalent to any key: confirm with float equality.
    if (it == index.end() || !(it->theta == theta && it->phi == phi)) return std::nullopt;
    return it->letter;
}

Annotation::Annotation(std::string_view text) { parse(text); }

void Annotation::parse(std::string_view text) {
    // Empty text leaves the map empty instead of failing the match below.
    if (text.empty()) return;
    // Example: "a:1\0" reports position 3.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw std::invalid_argument(fmt::format("invalid annotation (NUL character at position {})", nul));
    if (text.size() > annotation_text_limit)
        throw std::invalid_argument(
            fmt::format("invalid annotation (text longer than {} characters)", annotation_text_limit));
    const AnnotationPattern& pattern = annotationPattern();
    // Match data sized from the pattern holds an ovector pair for every group; it is made per
    // call, so concurrent parses share only the compiled pattern.
    const MatchDataPtr match_data(pcre2_match_data_create_from_pattern(pattern.code.get(), nullptr));
    if (!match_data) throw std::bad_alloc();

    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::vector<Groups> matches;
    PCRE2_SIZE offset = 0;
    std::size_t covered = 0;
    // Each search is unanchored and may start past offset, skipping characters no pair matches;
    // covered counts only matched characters, which is how skipped text is found after the loop.
    while (offset < text.size()) {
        const int rc = pcre2_match(pattern.code.get(), subject, text.size(), offset, 0, match_data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // The search takes its backtracking frames from the heap.
        if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        if (rc < 0)
            throw std::invalid_argument(fmt::format("invalid annotation (cannot parse value: {})", pcre2ErrorText(rc)));
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data.get());
        Groups& groups = matches.emplace_back();
        for (int g = 0; g < GroupCount; ++g) {
            const int number = pattern.group_numbers[g];
            const PCRE2_SIZE begin = ovector[2 * number], end = ovector[2 * number + 1];
            // Groups of alternatives not taken stay as empty string_views, which
            // parseAnnotationValue relies on.
            if (number > 0 && begin != PCRE2_UNSET) groups[g] = text.substr(begin, end - begin);
        }
        covered += groups[NameValuePair].size();
        // Every match holds at least "n:v", so the search always moves on.
        offset = ovector[1];
    }
    if (matches.empty()) throw std::invalid_argument("invalid annotation (cannot parse value)");
    if (covered != text.size()) {
        std::string pairs;
        for (const Groups& groups : matches) {
            if (!pairs.empty()) pairs += ',';
            pairs += groups[NameValuePair];
        }
        throw std::invalid_argument(
            fmt::format("invalid annotation (a part of the string is not detected as [name:value]. {})", pairs));
    }
    // Names and values are checked only after the whole text has matched, so a syntax error is
    // reported before any value error. A throw here leaves values_ partly filled, but parse is
    // private and called only from the constructor, so no object results.
    for (const Groups& groups : matches) {
        parseAnnotationPair(groups[Name]);
        const std::complex<float> value = parseAnnotationValue(groups);
        // std::map keys compare exactly, so "a:1,a:2" throws while "a:1,A:2" holds two names.
        if (!values_.emplace(std::string(groups[Name]), value).second)
            throw std::invalid_argument("invalid annotation (duplicate tag)");
    }
}

std::optional<std::complex<float>> Annotation::find(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::complex<float> Annotation::get(const std::string& name, std::complex<float> fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::string Annotation::str_value(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) throw std::out_of_range(fmt::format("no annotation named '{}'", name));
    return valueText(name, it->second);
}

std::string Annotation::str() const {
    std::string text;
    // std::map iterates in ascending name order, so {b:2, a:(0,1)} prints "a:(0,1),b:2".
    for (const auto& [name, value] : values_) {
        if (!text.empty()) text += ',';
        text += name;
        text += ':';
        text += valueText(name, value);
    }
    return text;
}

// Values compare by float equality of each part, so -0 equals 0 and an annotation holding a NaN is
// unequal even to itself.
bool Annotation::operator==(const Annotation& other) const {
    if (values_.size() != other.values_.size()) return false;
    for (const auto& [name, value] : values_) {
        const auto it = other.values_.find(name);
        if (it == other.values_.end() || !(it->second.real() == value.real() && it->second.imag() == value.imag()))
            return false;
    }
    return true;
}

std::uint64_t Annotation::hash() const { return boost::hash_range(values_.begin(), values_.end()); }
