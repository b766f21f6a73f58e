#include "runtime/logging.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

/// The pattern flag %N: one character naming the channel, a blank for General.
class formatter_short_name final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        dest.push_back(name.empty() || name == Logging::logger_names[0] ? ' ' : name.front());
    }

    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<formatter_short_name>();
    }
};

/// A caller's format and arguments, formatted only once the logger has let the message through, and inside the
/// logger's own error handling, so a bad format is reported like any other logging error.
struct DeferredMessage {
    fmt::string_view format;
    fmt::format_args args;
};

/// What initialize published. Deliberately never destroyed: a worker thread may still log while the process exits.
struct Published {
    std::shared_ptr<spdlog::sinks::sink> console_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
    std::array<std::shared_ptr<spdlog::logger>, Logging::logger_names.size()> loggers;
};

Published& published() {
    static Published* instance = new Published;
    return *instance;
}

std::mutex& initializeMutex() {
    static std::mutex mutex;
    return mutex;
}

bool validChannel(Logging::Channel channel) {
    const auto index = static_cast<int>(channel);
    return index >= 0 && index < static_cast<int>(Logging::logger_names.size());
}

bool validLevel(Logging::Level level) { return level >= spdlog::level::trace && level <= spdlog::level::off; }

void checkLevel(Logging::Level level) {
    if (!validLevel(level)) throw std::invalid_argument(fmt::format("Invalid log level: {}", static_cast<int>(level)));
}

spdlog::level::level_enum sinkLevel(bool enabled) { return enabled ? spdlog::level::trace : spdlog::level::off; }

/// The rotating file sink of `config`, its file opened (and created) at once. spdlog reports a file it could not
/// open, or rename when rotating, in an exception of its own, with the errno of the failed call: the C library
/// finding no memory for the stream is std::bad_alloc.
std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> openFileSink(const Logging::LogConfig& config) {
    // Cleared so that a failure spdlog finds without a call of the C library is not taken for the last one's.
    errno = 0;
    try {
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(config.file_path, config.max_file_size,
                                                                      config.max_files, config.rotate_on_open);
    } catch (const spdlog::spdlog_ex&) {
        if (errno == ENOMEM) throw std::bad_alloc();
        throw;
    }
}

}  // namespace

template <>
struct fmt::formatter<DeferredMessage> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const DeferredMessage& message, FormatContext& ctx) const {
        return fmt::vformat_to(ctx.out(), message.format, message.args);
    }
};

void Logging::initialize(const std::string& log_filepath, Level initial_level) {
    LogConfig config;
    config.file_path = log_filepath;
    config.level = initial_level;
    initialize(config);
}

void Logging::initialize(const LogConfig& config) {
    std::lock_guard lock(initializeMutex());
    if (active.load(std::memory_order_acquire)) {
        published().loggers[0]->log(spdlog::level::err, "initialize was already called before, ignoring this call");
        return;
    }
    checkLevel(config.level);
    // The file is opened through a C string: a NUL would silently name another file.
    if (config.file_path.find('\0') != std::string::npos)
        throw std::invalid_argument("Log file path contains a NUL character");

    // Everything is built into locals first; nothing is published unless all of it succeeded.
    auto console_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console_sink->set_pattern(config.console_pattern);

    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
    if (!config.file_path.empty()) {
        file_sink = openFileSink(config);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                                     spdlog::details::os::default_eol);
        formatter->add_flag<formatter_short_name>('N').set_pattern(config.file_pattern);
        file_sink->set_formatter(std::move(formatter));
    }

    std::array<std::shared_ptr<spdlog::logger>, logger_names.size()> loggers;
    for (size_t i = 0; i < loggers.size(); ++i) {
        auto logger = std::make_shared<spdlog::logger>(std::string(logger_names[i]));
        logger->sinks().push_back(console_sink);
        if (file_sink) logger->sinks().push_back(file_sink);
        logger->flush_on(spdlog::level::trace);
        loggers[i] = std::move(logger);
    }

    // The level specifications act on registered loggers, so registration comes first; on any failure the
    // registry is left as it was, so that a later initialize can register the same names.
    size_t registered = 0;
    try {
        for (; registered < loggers.size(); ++registered) spdlog::register_logger(loggers[registered]);
        spdlog::cfg::helpers::load_levels(config.default_levels);
        for (auto& logger : loggers) logger->set_level(config.level);
        const char* from_environment = config.env_var.empty() ? nullptr : std::getenv(config.env_var.c_str());
        if (from_environment != nullptr && *from_environment != '\0')
            spdlog::cfg::helpers::load_levels(from_environment);
    } catch (...) {
        for (size_t i = 0; i < registered; ++i) spdlog::drop(std::string(logger_names[i]));
        throw;
    }

    console_sink->set_level(sinkLevel(config.console_enabled));
    if (file_sink) file_sink->set_level(sinkLevel(config.file_enabled));

    auto& target = published();
    target.console_sink = std::move(console_sink);
    target.file_sink = std::move(file_sink);
    target.loggers = std::move(loggers);
    active.store(true, std::memory_order_release);
}

void Logging::enable_console() {
    if (active.load(std::memory_order_acquire)) published().console_sink->set_level(spdlog::level::trace);
}

void Logging::disable_console() {
    if (active.load(std::memory_order_acquire)) published().console_sink->set_level(spdlog::level::off);
}

void Logging::enable_file() {
    if (active.load(std::memory_order_acquire) && published().file_sink)
        published().file_sink->set_level(spdlog::level::trace);
}

void Logging::disable_file() {
    if (active.load(std::memory_order_acquire) && published().file_sink)
        published().file_sink->set_level(spdlog::level::off);
}

void Logging::checkChannel(Channel channel) {
    if (!validChannel(channel))
        throw std::invalid_argument(fmt::format("Invalid log channel: {}", static_cast<int>(channel)));
}

void Logging::set_level(Channel channel, Level level) {
    checkChannel(channel);
    checkLevel(level);
    if (active.load(std::memory_order_acquire)) published().loggers[static_cast<int>(channel)]->set_level(level);
}

bool Logging::shouldLog(Channel channel, Level level) noexcept {
    return active.load(std::memory_order_acquire) && validChannel(channel) && validLevel(level) &&
           published().loggers[static_cast<int>(channel)]->should_log(level);
}

void Logging::write(Channel channel, Level level, fmt::string_view format, fmt::format_args args) {
    // Out-of-range values would index spdlog's level names out of bounds; such a message is dropped.
    if (!validChannel(channel) || !validLevel(level) || level == spdlog::level::off) return;
    published().loggers[static_cast<int>(channel)]->log(level, "{}", DeferredMessage{format, args});
}
