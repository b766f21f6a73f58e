/*
 * Out-of-line pieces of the ket text: the format-error thrower, and str(), which writes the ket
 * into a string; operator<< prints that string.
 */
#include "states/state_printer.h"

#include <iterator>
#include <string>

namespace state_printer {

void badSpecification(const char* type, const char* spec, const char* end) {
    throw fmt::format_error(std::string("invalid format for ") + type + " " + std::string(spec, end));
}

}  // namespace state_printer

std::string FockState::str() const {
    std::string text;
    // Room for one digit and one comma per mode plus the brackets; counts of 10 or more just grow
    // the string.
    text.reserve(2 * static_cast<std::size_t>(m()) + 2);
    state_printer::writeKet(*this, std::back_inserter(text));
    return text;
}

std::ostream& operator<<(std::ostream& os, const FockState& s) { return os << s.str(); }
