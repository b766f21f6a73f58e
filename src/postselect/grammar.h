#pragma once
// The reader of post-selection expression texts.
#include <string>
#include <string_view>

#include "postselect/ast.h"

namespace post_selection {

/// The deepest nesting of brackets and NOT operators, together, that an expression may have.
inline constexpr int kMaxNesting = 256;

/// The tree of `text`, not yet validated. Throws std::runtime_error "Couldn't parse post selection expression: {}"
/// when the text is no expression, when anything but whitespace follows the expression, and when brackets and
/// NOT operators nest deeper than kMaxNesting.
ast::Node parseExpression(std::string_view text);

/// `text` for an error message: bytes that are not part of valid UTF-8, and NUL bytes, are written as \xNN so
/// that the message survives its way into Python whole.
std::string printable(std::string_view text);

}  // namespace post_selection
