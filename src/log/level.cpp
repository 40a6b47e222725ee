/*
 * Turns log levels into words and back through one table, which String indexes and ParseLogLevel
 * searches.
 */
#include "log/level.hpp"

#include "base/text.hpp"

#include <array>

namespace ferrox::log {
namespace {

// The position is the enumerator's value, so the order must follow LogLevel: kWarning is 2 and
// entry 2 is "warning".
constexpr std::array<std::string_view, 5> kLevelTexts = {"debug", "info", "warning", "error", "silent"};

}  // namespace

std::string_view String(LogLevel level) {
  const auto i = static_cast<int32_t>(level);
  if (i < 0 || i >= static_cast<int32_t>(kLevelTexts.size())) return "unknown";
  return kLevelTexts[static_cast<size_t>(i)];
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  for (size_t i = 0; i < kLevelTexts.size(); ++i) {
    if (lower == kLevelTexts[i]) return static_cast<LogLevel>(i);
  }
  return Error::New(std::string(kErrInvalidLevel));
}

}  // namespace ferrox::log
