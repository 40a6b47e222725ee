// LogLevel: the level of a record and the process-wide printing threshold.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::log {

enum class LogLevel : int32_t {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kSilent = 4,  // suppresses every printed record
};

inline constexpr std::string_view kErrInvalidLevel = "invalid log-level";

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value. Also the text form
// that YAML and JSON writers emit.
std::string_view String(LogLevel level);
// Case-insensitive; anything else fails with "invalid log-level".
Result<LogLevel> ParseLogLevel(std::string_view text);
// The reader every enumeration offers (see constant/enum_text.hpp): what the configuration decoder
// calls for a log-level field; `out` stays as it was on failure.
inline Error UnmarshalText(LogLevel& out, std::string_view text) {
  auto parsed = ParseLogLevel(text);
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}
constexpr std::string_view TypeNameOf(const LogLevel*) { return "LogLevel"; }

}  // namespace ferrox::log

template <>
struct fmt::formatter<ferrox::log::LogLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(ferrox::log::LogLevel level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ferrox::log::String(level), ctx);
  }
};
