#pragma once
// The failure rules that every reader of serialized bytes shares: one whole message per stream, refused oneof
// members, and counts that must not be negative.
#include <cstdint>
#include <istream>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace Serial {

/// Parses the whole of `in` into `message` (cleared first). Throws std::runtime_error "Could not parse serialized
/// content" on malformed wire data, invalid UTF-8 in a string field, or bytes left over. protobuf before 22 logs
/// nothing meanwhile; later releases may log the UTF-8 fault through Abseil.
void parseWholeStream(std::istream& in, google::protobuf::Message& message);

/// Throws std::runtime_error "Component type not supported by serialization", for a oneof member the reader does
/// not build or for no member at all.
[[noreturn]] void throwUnsupportedType();

/// `value`, or std::invalid_argument "{field} must not be negative" when it is.
int32_t nonNegative(int32_t value, std::string_view field);

}  // namespace Serial
