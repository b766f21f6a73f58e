#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/logging.h"

namespace {

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Logging state is process-wide and set once, so the whole life of the loggers is one test.
TEST(Logging, FormatsArgumentsFiltersAndRotatesBySize) {
    using Channel = Logging::Channel;
    namespace level = spdlog::level;

    EXPECT_FALSE(Logging::shouldLog(Channel::General, level::critical));
    Logging::log(Channel::General, level::critical, "before initialize {}", 1);  // does nothing

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvalith_logging_{}", getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Logging::LogConfig config;
    config.file_enabled = true;
    config.file_path = (dir / "run.log").string();
    config.file_pattern = "%N[%L] %v";
    config.max_file_size = 400;
    config.max_files = 2;
    config.level = level::debug;
    config.env_var = "";  // independent of the caller's environment
    Logging::initialize(config);

    EXPECT_TRUE(Logging::shouldLog(Channel::Resources, level::debug));
    EXPECT_FALSE(Logging::shouldLog(Channel::Resources, level::trace));
    EXPECT_FALSE(Logging::shouldLog(static_cast<Channel>(3), level::critical));

    Logging::log(Channel::Resources, level::info, "{} threads, {:.2f} load", 4, 0.5);
    Logging::warn(Channel::User, "a complete message");
    Logging::log(Channel::General, level::info, fmt::runtime("{:d}"), "text");  // reported on stderr, not thrown
    Logging::debug(Channel::General, "{}", std::string("debug"));
    Logging::error(Channel::User, "{}", "error");
    Logging::log(Channel::General, level::trace, "below the level");
    EXPECT_EQ(
        readLines(dir / "run.log"),
        (std::vector<std::string>{"R[I] 4 threads, 0.50 load", "U[W] a complete message", " [D] debug", "U[E] error"}));

    for (int i = 0; i < 40; ++i) Logging::log(Channel::General, level::info, "line {:02} of the rotation test", i);
    EXPECT_TRUE(std::filesystem::exists(dir / "run.1.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "run.2.log"));
    EXPECT_FALSE(std::filesystem::exists(dir / "run.3.log"));
    EXPECT_EQ(readLines(dir / "run.log").back(), " [I] line 39 of the rotation test");
    std::filesystem::remove_all(dir);
}
