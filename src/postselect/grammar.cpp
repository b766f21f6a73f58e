// A hand-written descent parser of the expression grammar. The grammar's ordered choices all begin with the
// same first operand, and whatever follows it picks the alternative: a NOT takes the whole group after it,
// otherwise the separator after the first operand (OR, AND or XOR spelling) fixes the group's operator and
// its absence leaves the operand alone. Every position is therefore read once, whatever the nesting, and a
// separator whose operand does not follow can never be consumed by anything else: the parse fails at once.
#include "postselect/grammar.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace post_selection {

namespace {

using namespace ast;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Separator { None, Or, And, Xor };

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

    Node parse() {
        Node root = abstractNode(0);
        skip();
        if (p_ != end_) fail();
        return root;
    }

private:
    [[noreturn]] void fail() const {
        throw std::runtime_error(fmt::format("Couldn't parse post selection expression: {}", printable(text_)));
    }

    void skip() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    /// Consumes `word` at the current position (after whitespace) when it is there.
    bool take(std::string_view word) {
        skip();
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool takeNot() { return take("NOT") || take("!"); }

    /// The operator of the separator at the current position, without consuming it.
    Separator separatorAhead() {
        skip();
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        if (rest.starts_with("|") || rest.starts_with("OR") || rest.starts_with("or")) return Separator::Or;
        if (rest.starts_with("&") || rest.starts_with("AND") || rest.starts_with("and")) return Separator::And;
        if (rest.starts_with("XOR") || rest.starts_with("xor") || rest.starts_with("^")) return Separator::Xor;
        return Separator::None;
    }

    bool takeSeparator(Separator kind) {
        switch (kind) {
            case Separator::Or: return take("|") || take("OR") || take("or");
            case Separator::And: return take("&") || take("AND") || take("and");
            case Separator::Xor: return take("XOR") || take("xor") || take("^");
            default: return false;
        }
    }

    int deeper(int depth) const {
        if (depth >= kMaxNesting) fail();
        return depth + 1;
    }

    /// A NOT and the whole group after it, a bracketed group, a condition, or a group of one operator.
    Node abstractNode(int depth) {
        if (takeNot()) return OperatorNodes::Not(abstractNode(deeper(depth)));
        Node first = primary(depth);
        const Separator kind = separatorAhead();
        if (kind == Separator::None) return first;
        std::vector<Node> children;
        children.push_back(std::move(first));
        while (takeSeparator(kind)) children.push_back(operand(depth));
        switch (kind) {
            case Separator::Or: return OperatorNodes::Or(std::move(children));
            case Separator::And: return OperatorNodes::And(std::move(children));
            default: return OperatorNodes::Xor(std::move(children));
        }
    }

    /// An operand after a separator: a condition, a NOT with the group after it, or a bracketed group.
    Node operand(int depth) {
        if (takeNot()) return OperatorNodes::Not(abstractNode(deeper(depth)));
        return primary(depth);
    }

    Node primary(int depth) {
        skip();
        if (p_ != end_ && *p_ == '(') {
            ++p_;
            Node inner = abstractNode(deeper(depth));
            if (!take(")")) fail();
            return inner;
        }
        return condition();
    }

    Node condition() {
        if (!take("[")) fail();
        std::vector<int> modes{number()};
        while (take(",")) modes.push_back(number());
        if (!take("]")) fail();
        // Longest operator first: a shorter one would leave "=" where its number must start.
        if (take("==")) return LeafNodes::Equal(std::move(modes), number());
        if (take("!=")) return LeafNodes::NotEqual(std::move(modes), number());
        if (take(">=")) return LeafNodes::GreaterOrEqual(std::move(modes), number());
        if (take(">")) return LeafNodes::GreaterThan(std::move(modes), number());
        if (take("<=")) return LeafNodes::LessOrEqual(std::move(modes), number());
        if (take("<")) return LeafNodes::LessThan(std::move(modes), number());
        fail();
    }

    /// Decimal digits whose value fits in 32 unsigned bits, kept as the signed int of the same bits.
    int number() {
        skip();
        if (p_ == end_ || *p_ < '0' || *p_ > '9') fail();
        std::uint64_t value = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(*p_ - '0');
            if (value > UINT32_MAX) fail();
            ++p_;
        }
        return static_cast<int>(static_cast<std::uint32_t>(value));
    }

    std::string_view text_;
    const char* p_;
    const char* end_;
};

/// Length of the valid UTF-8 sequence starting at s[i], 0 when there is none (overlong forms, surrogates and
/// code points beyond U+10FFFF are not valid).
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

ast::Node parseExpression(std::string_view text) { return Parser(text).parse(); }

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = text[i] == '\0' ? 0 : utf8Length(text, i);
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace post_selection
