// Loggers handed to the protocol components (multiplexing, TUN stack, Shadowsocks, Hysteria2,
// WireGuard, ShadowTLS, TrustTunnel). They join their operands the way a default print does and log
// the result as it stands: a '%' or '{' in a component's text is never read as a placeholder.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "log/log.hpp"

namespace ferrox::log {

// Operands in their default form, with a blank between two operands when neither is text.
template <typename... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  bool prev_text = false;
  auto append = [&](const auto& arg) {
    constexpr bool is_text = std::is_convertible_v<decltype(arg), std::string_view>;
    if (!first && !is_text && !prev_text) out += ' ';
    if constexpr (is_text) {
      out += std::string_view(arg);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", arg);
    }
    first = false;
    prev_text = is_text;
  };
  (append(args), ...);
  return out;
}

class PlatformLogger {
 public:
  PlatformLogger() = default;

  template <typename... Args>
  void Trace(const Args&... args) const {
    Emit(LogLevel::kDebug, args...);
  }
  template <typename... Args>
  void Debug(const Args&... args) const {
    Emit(LogLevel::kDebug, args...);
  }
  template <typename... Args>
  void Warn(const Args&... args) const {
    Emit(LogLevel::kWarning, args...);
  }
  template <typename... Args>
  void Error(const Args&... args) const {
    Emit(LogLevel::kError, args...);
  }

  // The context forms ignore their context: a record's life does not depend on it.
  template <typename Ctx, typename... Args>
  void InfoContext(const Ctx&, const Args&... args) const {
    Emit(info_level_, args...);
  }
  template <typename Ctx, typename... Args>
  void ErrorContext(const Ctx&, const Args&... args) const {
    Error(args...);
  }

 protected:
  explicit PlatformLogger(LogLevel info_level) : info_level_(info_level) {}

 private:
  // Joins nothing for a record nobody prints or reads.
  template <typename... Args>
  static void Emit(LogLevel level, const Args&... args) {
    if (Enabled(level)) Log(level, JoinOperands(args...));
  }

  LogLevel info_level_ = LogLevel::kInfo;
};

// For the shared inbound handler: its routine (info) messages appear only at debug level.
class PlatformDebugLogger : public PlatformLogger {
 public:
  PlatformDebugLogger() : PlatformLogger(LogLevel::kDebug) {}
};

}  // namespace ferrox::log
