#pragma once
// The module's three log channels, General, Resources and User.
//
// Core code of any subsystem logs with
//     Logging::log(Logging::Channel::General, spdlog::level::debug, "Using {} threads", n);
//     Logging::warn(Logging::Channel::User, "Unable to normalize an object with only null components");
// The format is checked at compile time; pass a complete message as the format or a format with its arguments.
// Until Logging::initialize has run every call returns after one atomic load, without formatting anything;
// afterwards a message below its channel's level costs one more function call and is never formatted.
// Guard only costly argument preparation with Logging::shouldLog(). Log calls are safe from any thread, but
// never belong in a hot loop: each written message is flushed at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <spdlog/common.h>

/// Static members only: the three channel loggers, their console and rotating-file sinks, and the switches.
struct Logging {
    Logging() = delete;

    /// The channels; each is a logger of its own, with the name of the same index in logger_names.
    enum class Channel : int { General = 0, Resources = 1, User = 2 };

    using Level = spdlog::level::level_enum;

    static constexpr std::array<std::string_view, 3> logger_names{"General", "Resources", "User"};

    /// The settings of one initialisation.
    struct LogConfig {
        bool console_enabled = false;  ///< Console sink level: trace when true, off when false.
        std::string console_pattern = "[%l] %v";
        bool file_enabled = false;  ///< File sink level: trace when true, off when false.
        std::string file_path;      ///< Rotating log file, as the file system names it; empty: none.
        std::string file_pattern = "[%Y-%m-%d %H:%M:%S.%e]%N[%L] %v";  ///< %N: blank for General, else R or U.
        bool rotate_on_open = false;
        uint64_t max_file_size = 1048576;  ///< Bytes per file before the sink rotates.
        uint64_t max_files = 5;            ///< Rotated files kept beside the current one.
        Level level = spdlog::level::info;
        std::string env_var = "SPDLOG_LEVEL";  ///< Names an environment variable holding a level specification.
        std::string default_levels = "=info";  ///< The module's own level specification.
    };

    /// Initialises with the default settings, a log file at `log_filepath` unless it is empty, and `initial_level`.
    static void initialize(const std::string& log_filepath = {}, Level initial_level = spdlog::level::info);

    /// Builds the console sink, the file sink (if `config.file_path` is set) and the three loggers, and publishes
    /// them only once all were built, so a failure leaves logging uninitialised and a later call may succeed.
    /// Channel levels: `default_levels` first, then `level` on every channel, then the level string in the
    /// environment variable `env_var` (if set) for the channels it names, or all of them for a bare level.
    /// A level specification is "name=level,..." in spdlog's text form; unknown level names are skipped.
    /// Once initialised, a further call only logs "initialize was already called before, ignoring this call"
    /// at level err on General. Throws std::invalid_argument for a level outside trace..off or a path holding a
    /// NUL character, and spdlog's exception (a std::exception naming the file) when the file cannot be opened,
    /// std::bad_alloc when that is for want of memory.
    static void initialize(const LogConfig& config);

    /// Output switches: the sink's level becomes trace (enable) or off (disable). No effect without the sink.
    static void enable_console();
    static void disable_console();
    static void enable_file();
    static void disable_file();

    /// Sets the level of one channel; no effect before initialize.
    /// Throws std::invalid_argument for a channel or level outside its enumeration.
    static void set_level(Channel channel, Level level);

    /// Throws std::invalid_argument unless `channel` is one of the three channels.
    static void checkChannel(Channel channel);

    /// True when a message on `channel` at `level` would reach the channel's sinks' filters.
    static bool shouldLog(Channel channel, Level level) noexcept;

    /// Writes a message on a channel at a level. A format error is reported on standard error, never thrown.
    template <typename... Args>
    static void log(Channel channel, Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (!active.load(std::memory_order_acquire)) return;
        write(channel, level, format, fmt::make_format_args(args...));
    }

    template <typename... Args>
    static void debug(Channel channel, fmt::format_string<Args...> format, Args&&... args) {
        log(channel, spdlog::level::debug, format, std::forward<Args>(args)...);
    }

    template <typename... Args>
    static void warn(Channel channel, fmt::format_string<Args...> format, Args&&... args) {
        log(channel, spdlog::level::warn, format, std::forward<Args>(args)...);
    }

    template <typename... Args>
    static void error(Channel channel, fmt::format_string<Args...> format, Args&&... args) {
        log(channel, spdlog::level::err, format, std::forward<Args>(args)...);
    }

private:
    /// Set, once and for good, after the sinks and loggers were published.
    static inline std::atomic<bool> active{false};

    static void write(Channel channel, Level level, fmt::string_view format, fmt::format_args args);
};
