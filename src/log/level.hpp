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

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view String(LogLevel level);
// Case-insensitive; anything else fails with "invalid log-level".
Result<LogLevel> ParseLogLevel(std::string_view text);

}  // namespace ferrox::log
