// python/bind_logging.cpp: the logging class, its level and channel enumerations and its static methods.
#include <string>

#include "python/bindings.h"
#include "runtime/logging.h"

namespace {

using Channel = Logging::Channel;
using Level = Logging::Level;

/// Python messages are the argument of "{}", never a format: braces in them are written as they are.
template <Level level>
void logMessage(const std::string& message, Channel channel) {
    Logging::checkChannel(channel);
    Logging::log(channel, level, "{}", message);
}

}  // namespace

void registerLogging(py::module_& m) {
    py::class_<Logging> logging(m, "logging");

    py::enum_<Level>(logging, "level")
        .value("debug", spdlog::level::debug)
        .value("info", spdlog::level::info)
        .value("warn", spdlog::level::warn)
        .value("err", spdlog::level::err)
        .value("critical", spdlog::level::critical)
        .value("off", spdlog::level::off);

    py::enum_<Channel>(logging, "channel")
        .value("general", Channel::General)
        .value("resources", Channel::Resources)
        .value("user", Channel::User);

    const auto general = py::arg("channel") = Channel::General;

    logging.def_static(
        "initialize",
        // A str only (a bytes path is refused), encoded as the interpreter encodes file names, so that a path
        // holding bytes that are not UTF-8 (read back by Python as lone surrogates) names the same file.
        [](const py::str& log_filepath, Level initial_level) {
            const auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(log_filepath.ptr()));
            if (!encoded) throw py::error_already_set();
            Logging::initialize(encoded.cast<std::string>(), initial_level);
        },
        py::arg("log_filepath") = py::str(""), py::arg("initial_level") = spdlog::level::info,
        "This method must be called prior to any use of the class");
    logging.def_static("enable_file", &Logging::enable_file);
    logging.def_static("disable_file", &Logging::disable_file);
    logging.def_static("enable_console", &Logging::enable_console);
    logging.def_static("disable_console", &Logging::disable_console);
    logging.def_static(
        "set_level", [](Level level, Channel channel) { Logging::set_level(channel, level); }, py::arg("level"),
        general);
    logging.def_static("debug", &logMessage<spdlog::level::debug>, py::arg("message"), general);
    logging.def_static("info", &logMessage<spdlog::level::info>, py::arg("message"), general);
    logging.def_static("warn", &logMessage<spdlog::level::warn>, py::arg("message"), general);
    logging.def_static("error", &logMessage<spdlog::level::err>, py::arg("message"), general);
    logging.def_static("critical", &logMessage<spdlog::level::critical>, py::arg("message"), general);
}
