// Engine logging. Every record is published to the event feed first (whatever the level), then
// printed to standard output when its level is at or above the current level. Texts use fmt
// placeholders: Warnln("[CacheFile] can't open cache file: {}", err).
// A log call never waits on the io_context or on a slow subscriber.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/level.hpp"

namespace ferrox::log {

// Publishes and prints one already formatted record.
void Log(LogLevel level, std::string text);
// Prints at the fatal level (whatever the current level, not published) and exits with status 1.
[[noreturn]] void FatalText(std::string text);

template <typename... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> f, Args&&... args) {
  FatalText(fmt::format(f, std::forward<Args>(args)...));
}

void SetLevel(LogLevel level);
LogLevel Level();

}  // namespace ferrox::log
