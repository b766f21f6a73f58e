#include "serial/message_reader.h"

#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

namespace Serial {

void parseWholeStream(std::istream& in, google::protobuf::Message& message) {
    // protobuf would also print a line on stderr for a string field that is not UTF-8: the caller gets the
    // exception, and a caller reading bytes in a loop gets no console noise.
    const google::protobuf::LogSilencer quiet;
    if (!message.ParseFromIstream(&in)) throw std::runtime_error("Could not parse serialized content");
}

void throwUnsupportedType() { throw std::runtime_error("Component type not supported by serialization"); }

int32_t nonNegative(int32_t value, std::string_view field) {
    if (value < 0) throw std::invalid_argument(fmt::format("{} must not be negative", field));
    return value;
}

}  // namespace Serial
