#include "serial/message_reader.h"

#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>  // GOOGLE_PROTOBUF_VERSION

// protobuf 22 moved its logging to Abseil and dropped LogSilencer with stubs/logging.h. Abseil's controls are
// process-wide thresholds, not scoped to a thread: lowering them here would also hide the host program's own
// messages, and two readers on two threads could restore them in the wrong order. Those releases therefore keep
// their log line; the failure reaches the caller as the exception either way.
#if defined(GOOGLE_PROTOBUF_VERSION) && GOOGLE_PROTOBUF_VERSION < 4022000
#define CORVALITH_PROTOBUF_LOG_SILENCER 1
#include <google/protobuf/stubs/logging.h>
#endif

namespace Serial {

void parseWholeStream(std::istream& in, google::protobuf::Message& message) {
#ifdef CORVALITH_PROTOBUF_LOG_SILENCER
    // protobuf would also print a line on stderr for a string field that is not UTF-8: the caller gets the
    // exception, and a caller reading bytes in a loop gets no console noise.
    const google::protobuf::LogSilencer quiet;
#endif
    if (!message.ParseFromIstream(&in)) throw std::runtime_error("Could not parse serialized content");
}

void throwUnsupportedType() { throw std::runtime_error("Component type not supported by serialization"); }

int32_t nonNegative(int32_t value, std::string_view field) {
    if (value < 0) throw std::invalid_argument(fmt::format("{} must not be negative", field));
    return value;
}

}  // namespace Serial
